// The four parts of a key watch, each on its own against a real redis-server, with an owner
// of the test's that records what the part tells it.

#include "RedisServer.h"
#include "Watching.h"
#include "dictionary/KeyLister.h"
#include "dictionary/MirrorAuditor.h"
#include "dictionary/ReadPipeline.h"
#include "dictionary/WatchConnections.h"

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <QMap>
#include <QSet>

#include <memory>

namespace kavlet::dictionary::testing {
namespace {

// ---- the connections ----

struct ConnectionsOwner : WatchConnections::Owner {
    void connectionsUp() override { ++ups; }
    void connectionsDown() override { ++downs; }
    void messageHeard(const redisReply& message) override {
        // A pub/sub message is an array whose third element is the payload. Only a payload that is
        // itself an array, the list of keys, counts here; a subscribe confirmation carries a
        // number there, and a flush of the database carries null.
        if (message.element[2]->type == REDIS_REPLY_ARRAY)
            ++invalidations;
    }
    void connectionsFailed(const QString& description, int) override { failure = description; }
    int ups = 0;
    int downs = 0;
    int invalidations = 0;
    QString failure;
};

// The owner and the states are declared before the set that is built on them, so they exist when
// its constructor runs and are destroyed only after it. Keep this order.
struct Connections {
    explicit Connections(quint16 port)
        : set(owner, states, QStringLiteral("127.0.0.1"), port, 0, {}) {
        // What comes of the start is told to the owner, so a test waits on the owner's counts
        // after building this.
        set.start();
    }
    ConnectionsOwner owner;
    WatchStates states{{}};
    WatchConnections set;
};

TEST(WatchConnectionsTest, ComeUpTogetherTrackingAndComeBackAfterALoss) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    Connections c(server.port());
    // An exact count: the owner is told once for the whole set, not once for each connection.
    ASSERT_TRUE(waitUntil([&] { return c.owner.ups == 1; }, 5000));
    ASSERT_TRUE(c.set.isUp());
    ASSERT_EQ(c.set.readers().size(), 2u);
    // The data connection serves as the first reader too, so the two readers are that one and one
    // more.
    EXPECT_EQ(c.set.readers()[0], &c.set.data());
    EXPECT_EQ(c.states.of(WatchRole::Reader).state, WatchState::LoggingIn)
        << "the owner moves the states on from here";

    // Tracking is on and redirected to the subscriber.
    server.client()->command({"SET", "k", "v"});
    // The test itself asks for no read of k beforehand. The SET comes from another client, so word
    // of it can only have come through the set's subscriber.
    ASSERT_TRUE(waitUntil([&] { return c.owner.invalidations > 0; }, 5000));

    // The count is taken before the server stops and compared with "greater than", as earlier
    // attempts may have counted already and a loss may be told more than once.
    const int downs = c.owner.downs;
    server.stop();
    ASSERT_TRUE(waitUntil([&] { return !c.set.isUp(); }, 5000));
    EXPECT_GT(c.owner.downs, downs);
    // A lost server leaves the role retrying, unlike a refused login, which ends in
    // connectionsFailed().
    EXPECT_EQ(c.states.of(WatchRole::Watch).state, WatchState::Retrying);
    // The set was given its port once, so coming back depends on the restarted server listening on
    // the same one.
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitUntil([&] { return c.owner.ups == 2; }, 5000));
    // The loss and the return went by without connectionsFailed(): that call is kept for an end
    // without further tries.
    EXPECT_TRUE(c.owner.failure.isEmpty());
}

TEST(WatchConnectionsTest, ARefusalEndsThemForGood) {
    // The server wants a password, and Connections passes an empty login, so the refusal comes
    // from the server and not from a failed connect.
    RedisServer server({"--requirepass", "s3cret"});
    ASSERT_TRUE(server.start());
    Connections c(server.port());
    ASSERT_TRUE(waitUntil([&] { return !c.owner.failure.isEmpty(); }, 5000));
    EXPECT_TRUE(c.set.hasFailed());
    EXPECT_TRUE(c.owner.failure.contains("password")) << c.owner.failure.toStdString();
    // An absence can only be seen by letting time pass: another attempt that came up after the
    // refusal would show in ups.
    runFor(300);
    EXPECT_EQ(c.owner.ups, 0);
}

// ---- the listing ----

struct ListerOwner : KeyLister::Owner {
    void pageListed() override { ++pages; }
    // The flag is never cleared, so a ListerOwner follows one listing to its end and no second
    // one.
    void listingDone(bool paced) override {
        done = true;
        donePaced = paced;
    }
    void listingHeld(const QString& why) override { held = why; }
    void listingResumed() override { resumed = true; }
    void listingRefused(const redisReply&) override { refused = true; }
    void listingFault(const QString& what) override { fault = what; }
    int pages = 0;
    bool done = false;
    bool donePaced = false;
    QString held;
    bool resumed = false;
    bool refused = false;
    QString fault;
};

// A lister with all it depends on. It is declared last and so destroyed first, while the owner,
// the mirror and the connection it points to are still there.
struct Lister {
    Lister(quint16 port, const QString& pattern)
        : data(openConnection(port))
        , lister(owner, mirror, KeyPattern(pattern)) {
        // The lister gets a bare pointer and the struct keeps the ownership. The pointer is null
        // if the connection could not be opened, so each test asserts data before it uses the
        // lister.
        lister.setConnection(data.get());
    }
    // Lists to the end, taking every key queued: the keys in the order they were taken.
    QList<QByteArray> listAll() {
        QList<QByteArray> taken;
        lister.startGeneration(false);
        // The end of the listing may be told while keys still wait in the queue, so both
        // conditions are needed: stopping at done alone would lose the last keys.
        while (!owner.done || !lister.isQueueEmpty()) {
            while (!lister.isQueueEmpty())
                taken.append(lister.take());
            // The queue is emptied first, and a page is asked only when the lister wants one, so
            // no second page is asked while it is busy with the first.
            if (lister.wantsPage())
                lister.askPage();
            // The lambda compares with this copy, so the wait ends at the next page told and not
            // at one counted in an earlier round.
            const int pages = owner.pages;
            // After 5 s without a page the loop gives up and returns what it has. A short list is
            // therefore possible, which is why a caller checks owner.done or the keys themselves.
            if (!owner.done && !waitUntil([&] { return owner.pages > pages; }, 5000))
                break;
        }
        return taken;
    }
    ListerOwner owner;
    KeyMirror mirror;
    std::unique_ptr<RedisConnection> data;
    KeyLister lister;
};

TEST(KeyListerTest, ListsEveryMatchingKeyOnceOverManyPages) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto client = server.client();
    // The commands are gathered and sent together by flush(), sparing a round trip for each of the
    // 2600 keys.
    for (int i = 0; i < 2500; ++i)
        client->append({"SET", "a:" + QByteArray::number(i), "v"});
    for (int i = 0; i < 100; ++i)
        client->append({"SET", "b:" + QByteArray::number(i), "v"});
    client->flush();

    Lister l(server.port(), QStringLiteral("a:.*"));
    ASSERT_TRUE(l.data);
    const QList<QByteArray> taken = l.listAll();
    EXPECT_TRUE(l.owner.done);
    EXPECT_FALSE(l.owner.donePaced);
    // Several pages mean that the listing went on from one cursor to the next; a single page would
    // prove nothing about that.
    EXPECT_GE(l.owner.pages, 3);
    const QSet<QByteArray> unique(taken.begin(), taken.end());
    // The two sizes work together. 2500 taken and 2500 different means that none is missing and
    // none came twice, though SCAN itself may return a key more than once.
    EXPECT_EQ(taken.size(), 2500);
    EXPECT_EQ(unique.size(), 2500);
    for (const QByteArray& key : unique)
        EXPECT_TRUE(key.startsWith("a:")) << key.toStdString();
}

TEST(KeyListerTest, AKeyNamedAgainWaitsOnceAndHeldKeysNotListedAreQueuedAtTheEnd) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    server.client()->command({"SET", "here", "1"});
    Lister l(server.port(), QStringLiteral(".*"));
    ASSERT_TRUE(l.data);
    l.mirror.update("gone", "old", 0); // held, and on the server no more
    l.lister.enqueue("new");
    l.lister.enqueue("new");
    l.lister.enqueue("gone");
    l.lister.enqueue("gone");
    // Four calls leave two keys, in the order they were first named: the second naming of a
    // waiting key adds nothing.
    EXPECT_EQ(l.lister.take(), "new");
    EXPECT_EQ(l.lister.take(), "gone");
    EXPECT_TRUE(l.lister.isQueueEmpty());

    const QList<QByteArray> taken = l.listAll();
    // "here" comes from the server. "gone" is not listed there but is held by the mirror, so the
    // end of the listing queues it once more, although it was taken above, and a read can then
    // find it absent.
    EXPECT_EQ(QSet<QByteArray>(taken.begin(), taken.end()), (QSet<QByteArray>{"here", "gone"}));
}

TEST(KeyListerTest, APageRefusedForNowIsAskedAgainAfterAPause) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto client = server.client();
    client->command({"SET", "k", "v"});
    // The threshold is in milliseconds. Once a script has run for 100 ms, the server answers other
    // clients' commands with BUSY instead of leaving them to wait.
    client->command({"CONFIG", "SET", "busy-reply-threshold", "100"});
    Lister l(server.port(), QStringLiteral(".*"));
    ASSERT_TRUE(l.data);
    auto busy = openConnection(server.port());
    ASSERT_TRUE(busy);
    // The script needs a connection of its own, as its reply comes only when the 1.5 s are over.
    busy->send({"EVAL", busyScript(1.5), "0"}, {});
    // 300 ms puts the script well past the 100 ms threshold and still leaves it more than a second
    // to run, so the page asked next meets BUSY.
    runFor(300);
    l.lister.startGeneration(false);
    l.lister.askPage();
    ASSERT_TRUE(waitUntil([&] { return !l.owner.held.isEmpty(); }, 3000));
    EXPECT_TRUE(l.owner.held.contains("BUSY")) << l.owner.held.toStdString();
    EXPECT_TRUE(l.lister.isPageInFlight()) << "the page waits to be asked again";
    // The test asks for the page only once. Reaching the end shows that the lister itself sent it
    // again after the script was over.
    ASSERT_TRUE(waitUntil([&] { return l.owner.done; }, 6000));
    EXPECT_TRUE(l.owner.resumed);
    // BUSY passes by itself, so it is told as held and then resumed, never as a refusal.
    EXPECT_FALSE(l.owner.refused);
    EXPECT_EQ(l.lister.take(), "k");
}

// ---- the reads ----

struct PipelineOwner : ReadPipeline::Owner {
    void readDone(const QByteArray& key, quint32, std::optional<QByteArrayView> shown) override {
        // The view does not own its bytes, so the value is copied. An empty optional stands for an
        // absent key, which keeps it apart from an empty string. The map holds one entry a key, so
        // its size counts keys and not calls.
        done.insert(key, shown ? std::optional<QByteArray>(shown->toByteArray()) : std::nullopt);
    }
    void readRefused(const QByteArray& key, quint32, const QString& why) override {
        refused.insert(key, why);
    }
    void readsForbidden(const QString& why) override { forbidden = why; }
    void readAgain(const QByteArray& key, quint32) override {
        // The key is recorded even when no pipeline is set; it is then simply not read again. The
        // 1 is the generation that the tests of this owner use for their reads.
        again.append(key);
        if (pipeline)
            pipeline->read(key, 1);
    }
    bool takesRedirects() const override { return false; }
    void readRedirected(const QByteArray&, const QByteArray&) override {}
    void readsHeld(const QString& why) override { held = why; }
    void readsBack() override { back = true; }
    // Read again at once, as the watch does.
    void readsDue(const std::vector<std::pair<QByteArray, quint32>>& keys) override {
        for (const auto& [key, generation] : keys) {
            due.append(key);
            if (pipeline)
                pipeline->read(key, generation);
        }
    }
    void readFault(const QString& what) override { fault = what; }
    QMap<QByteArray, std::optional<QByteArray>> done;
    QMap<QByteArray, QString> refused;
    QString forbidden;
    QList<QByteArray> again;
    QString held;
    bool back = false;
    QList<QByteArray> due;
    QString fault;
    // Set by a test that wants reads repeated. While it is null, the owner only records what it is
    // told.
    ReadPipeline* pipeline = nullptr;
};

TEST(ReadPipelineTest, EveryReadEndsWithTheKeysShownValueOrItsAbsence) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto client = server.client();
    client->command({"SET", "s", "text"});
    client->command({"SET", "e", ""});
    client->command({"RPUSH", "l", "x", "y"});
    // The length is given, so the newline is plainly one of three bytes. The value is expected
    // back in its display form, not raw.
    client->command({"SET", "bin", QByteArray("a\nb", 3)});
    auto first = openConnection(server.port());
    auto second = openConnection(server.port());
    ASSERT_TRUE(first && second);
    PipelineOwner owner;
    KeyMirror mirror;
    ReadPipeline pipeline(owner, mirror);
    pipeline.setConnections({first.get(), second.get()});
    for (const QByteArray key : {"s", "e", "l", "bin", "none"})
        pipeline.read(key, 1);
    // The reads count as in flight from the moment they are asked, before any reply has been
    // handled.
    EXPECT_EQ(pipeline.inFlight(), 5);
    ASSERT_TRUE(waitUntil([&] { return owner.done.size() == 5; }, 5000));
    EXPECT_EQ(pipeline.inFlight(), 0);
    EXPECT_EQ(owner.done["s"], QByteArray("text"));
    // An empty string is a value: the optional is set and holds no bytes. Compare "none", where
    // the optional itself is empty.
    EXPECT_EQ(owner.done["e"], QByteArray(""));
    EXPECT_EQ(owner.done["l"], collectionText(QStringLiteral("list"), 2, {"x", "y"}).toUtf8());
    EXPECT_EQ(owner.done["bin"], displayText(QByteArray("a\nb", 3)).toUtf8());
    EXPECT_EQ(owner.done["none"], std::nullopt);
    EXPECT_TRUE(owner.fault.isEmpty());
}

TEST(ReadPipelineTest, AReadRefusedForNowIsHeldAndDueAfterAPause) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto client = server.client();
    client->command({"SET", "k", "v"});
    client->command({"CONFIG", "SET", "busy-reply-threshold", "100"});
    auto data = openConnection(server.port());
    ASSERT_TRUE(data);
    PipelineOwner owner;
    KeyMirror mirror;
    ReadPipeline pipeline(owner, mirror);
    pipeline.setConnections({data.get()});
    auto busy = openConnection(server.port());
    ASSERT_TRUE(busy);
    busy->send({"EVAL", busyScript(1), "0"}, {});
    runFor(300);
    pipeline.read("k", 1);
    ASSERT_TRUE(waitUntil([&] { return !owner.held.isEmpty(); }, 3000));
    EXPECT_TRUE(owner.held.contains("BUSY")) << owner.held.toStdString();
    EXPECT_FALSE(pipeline.hasRoom()) << "no reads while the pause runs";
    // A read refused for now has left the pipeline. It comes back through readsDue(), and it is
    // for the owner to ask for it again.
    EXPECT_EQ(pipeline.inFlight(), 0);
    // Set only now, so that the checks above see the pause with no repeated read in the way. From
    // here on readsDue() sends the key back into the pipeline.
    owner.pipeline = &pipeline;
    // Read again after each pause until the script is over; then it ends, and the server is
    // said to be back.
    ASSERT_TRUE(waitUntil([&] { return owner.done.contains("k"); }, 5000));
    // Only the first entry is looked at, as the key falls due again after each try that still
    // meets the running script.
    EXPECT_EQ(owner.due.first(), "k");
    EXPECT_EQ(owner.done["k"], QByteArray("v"));
    EXPECT_TRUE(owner.back);
}

// A key the login may not read (an ACL's key patterns) is refused with the server's words,
// not shown; a login that may not run GETRANGE reads the same bounded head with SUBSTR (a long
// string, a key gone and a key refused included); one that may run neither reads no value.
TEST(ReadPipelineTest, AKeyRefusedIsToldAndAValueReadRefusedFallsBackToSubstr) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto client = server.client();
    // Five bytes more than the preview takes, so the bounded read cannot return the whole value
    // and the text shown must allow for the cut.
    const QByteArray longer(kStringPreviewBytes + 5, 'x');
    client->command({"SET", "app:s", "text"});
    client->command({"SET", "app:long", longer});
    client->command({"SET", "other:o", "o"});
    // This login may run the read commands except GETRANGE, and only on keys that begin with
    // "app:". It meets both refusals, of a command and of a key.
    ASSERT_EQ(client->text({"ACL", "SETUSER", "app", "on", ">pw", "~app:*", "+@read", "-getrange"}),
              "OK");
    ASSERT_EQ(client->text(
                  {"ACL", "SETUSER", "blind", "on", ">pw", "~*", "+@read", "-getrange", "-substr"}),
              "OK");
    ServerLogin login;
    login.password = QStringLiteral("pw");
    {
        login.user = QStringLiteral("app");
        auto data = openConnection(server.port(), login);
        ASSERT_TRUE(data);
        PipelineOwner owner;
        KeyMirror mirror;
        ReadPipeline pipeline(owner, mirror);
        // Set before the first read, because readAgain() must find the pipeline to send each key a
        // second time.
        owner.pipeline = &pipeline;
        pipeline.setConnections({data.get()});
        for (const QByteArray key : {"app:s", "app:long", "app:gone", "other:o"})
            pipeline.read(key, 1);
        ASSERT_TRUE(
            waitUntil([&] { return owner.done.size() == 3 && owner.refused.size() == 1; }, 5000));
        EXPECT_EQ(owner.done["app:s"], QByteArray("text"));
        EXPECT_EQ(owner.done["app:long"], stringText(longer).toUtf8());
        // SUBSTR answers an absent key with an empty string, just as it does an empty value, yet
        // the key must still be told as absent.
        EXPECT_EQ(owner.done["app:gone"], std::nullopt);
        EXPECT_TRUE(owner.refused["other:o"].startsWith("NOPERM"))
            << owner.refused["other:o"].toStdString();
        // Redis checks the right to the command before the right to the key. So "other:o" is first
        // turned down for GETRANGE like the other three, which makes four, and only its SUBSTR
        // meets the refusal of the key.
        EXPECT_EQ(owner.again.size(), 4) << "each GETRANGE refused is read again with SUBSTR";
        EXPECT_EQ(pipeline.inFlight(), 0);
        EXPECT_TRUE(owner.forbidden.isEmpty()) << owner.forbidden.toStdString();
        EXPECT_TRUE(owner.fault.isEmpty()) << owner.fault.toStdString();
        const QByteArray stats = client->text({"INFO", "commandstats"});
        EXPECT_TRUE(stats.contains("cmdstat_substr:")) << stats.constData();
        // The colon matters: without it the search would also match the entry for GETRANGE, whose
        // refused calls the server counts as well.
        EXPECT_FALSE(stats.contains("cmdstat_get:")) << "no unbounded read";
    }
    login.user = QStringLiteral("blind");
    auto data = openConnection(server.port(), login);
    ASSERT_TRUE(data);
    PipelineOwner owner;
    KeyMirror mirror;
    ReadPipeline pipeline(owner, mirror);
    owner.pipeline = &pipeline;
    pipeline.setConnections({data.get()});
    // The "blind" login may read this key by its pattern, so the refusal can only be about the
    // commands.
    pipeline.read("app:s", 1);
    ASSERT_TRUE(waitUntil([&] { return !owner.forbidden.isEmpty(); }, 5000));
    EXPECT_TRUE(owner.forbidden.contains("NOPERM")) << owner.forbidden.toStdString();
    // The reason given names SUBSTR, the command tried last: reads are forbidden only once the
    // fallback has been refused too.
    EXPECT_TRUE(owner.forbidden.contains("substr")) << owner.forbidden.toStdString();
    EXPECT_TRUE(owner.done.isEmpty());
}

// ---- the checks ----

struct AuditorOwner : MirrorAuditor::Owner {
    // Fixed answers that hold nothing back: the watch is idle, no key is waiting and each key
    // matches. What the auditor does then depends on the mirror, the server and the fields a test
    // sets.
    bool isIdle() const override { return true; }
    quint32 generation() const override { return 1; }
    bool isWaiting(const QByteArray&) const override { return false; }
    bool matches(const QByteArray&) const override { return true; }
    bool holdsWholeDatabase() const override { return whole; }
    bool isLeftOut(const QByteArray& key) const override { return leftOut.contains(key); }
    qsizetype keysLeftOut() const override { return leftOut.size(); }
    // Only recorded, not read: a test plays the watch's part and gives the outcome itself through
    // keyRead().
    void readSample(const QByteArray& key) override { samples.append(key); }
    void relist(const QString& why) override { relists.append(why); }
    void startAudit() override { ++audits; }
    void askAuditPage() override { ++auditPages; }
    // True from the first startAudit() on, and never false again: a slow listing does not end for
    // this owner.
    bool isAuditing() const override { return audits > 0; }
    quint64 commandsSent() const override { return commands; }
    void auditFault(const QString& what) override { fault = what; }
    QList<QByteArray> samples;
    QStringList relists;
    int audits = 0;
    int auditPages = 0;
    quint64 commands = 0;
    bool whole = false;
    QSet<QByteArray> leftOut;
    QString fault;
};

// The constructor hands over no connections, so a test can fill the mirror and the owner's answers
// before setConnections() lets the checks begin. The auditor is destroyed first, ahead of the
// connections it points to.
struct Auditor {
    explicit Auditor(quint16 port)
        : data(openConnection(port))
        , subscriber(openConnection(port))
        , auditor(owner, mirror) {}
    AuditorOwner owner;
    KeyMirror mirror;
    std::unique_ptr<RedisConnection> data;
    std::unique_ptr<RedisConnection> subscriber;
    MirrorAuditor auditor;
};

TEST(MirrorAuditorTest, AKeyTheMirrorHoldsIsReadAndAKeyItLacksListsAfresh) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    server.client()->command({"SET", "k", "v"});
    {
        Auditor a(server.port());
        ASSERT_TRUE(a.data && a.subscriber);
        a.mirror.update("k", "v", 1);
        a.auditor.setConnections(a.data.get(), a.subscriber.get());
        ASSERT_TRUE(waitUntil([&] { return !a.owner.samples.isEmpty(); }, 3000));
        EXPECT_EQ(a.owner.samples.first(), "k");
        // False says that the read found no change. The auditor then needs no further word on the
        // key and no listing.
        EXPECT_FALSE(a.auditor.keyRead("k", false)) << "as the mirror had it: nothing more";
        EXPECT_TRUE(a.owner.relists.isEmpty());
    }
    Auditor a(server.port());
    ASSERT_TRUE(a.data && a.subscriber);
    // The mirror is empty this time. The server's only key is k, so whichever key is sampled is
    // one the mirror lacks.
    a.auditor.setConnections(a.data.get(), a.subscriber.get());
    ASSERT_TRUE(waitUntil([&] { return !a.owner.relists.isEmpty(); }, 3000));
    EXPECT_TRUE(a.owner.samples.isEmpty());
    EXPECT_TRUE(a.owner.relists.first().contains("sampled key"))
        << a.owner.relists.first().toStdString();
}

TEST(MirrorAuditorTest, AKeyTheFeedNamesMeanwhileIsNoReasonToListAfresh) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    server.client()->command({"SET", "k", "v"});
    Auditor a(server.port());
    ASSERT_TRUE(a.data && a.subscriber);
    // The mirror holds another value than the server, so that a read of the sample would find a
    // change.
    a.mirror.update("k", "old", 1);
    a.auditor.setConnections(a.data.get(), a.subscriber.get());
    ASSERT_TRUE(waitUntil([&] { return !a.owner.samples.isEmpty(); }, 3000));
    // The read found it changed, and the feed named it before the PING came back.
    redisReply name{};
    // A reply built by hand in the form the feed gives its names: an array of one string. The
    // braces zero the other fields, and the cast is there only because the field is a char
    // pointer.
    name.type = REDIS_REPLY_STRING;
    name.str = const_cast<char*>("k");
    name.len = 1;
    redisReply* names[] = {&name};
    redisReply keys{};
    keys.type = REDIS_REPLY_ARRAY;
    keys.elements = 1;
    keys.element = names;
    // True: the key changed without the feed having named it so far, so the matter stays open
    // until the PING is answered. No events are run between this call and named(), which fixes the
    // order of the two.
    EXPECT_TRUE(a.auditor.keyRead("k", true));
    a.auditor.named(keys);
    // Time for the PING to come back. Had the name not arrived before it, this is when a listing
    // would be asked for.
    runFor(300);
    EXPECT_TRUE(a.owner.relists.isEmpty());
}

TEST(MirrorAuditorTest, TheSlowListingStartsAfterAListingAndPausesAfterEachPage) {
    // Named so that it lasts to the end of the test, and declared ahead of the auditor so that it
    // also outlasts it.
    const AuditPaceFor fast;
    RedisServer server;
    ASSERT_TRUE(server.start());
    Auditor a(server.port());
    ASSERT_TRUE(a.data && a.subscriber);
    a.auditor.setConnections(a.data.get(), a.subscriber.get());
    a.auditor.listingDone(false);
    ASSERT_TRUE(waitUntil([&] { return a.owner.auditPages == 1; }, 3000));
    EXPECT_EQ(a.owner.audits, 1);
    // Tells the auditor that the page and its reads are over. The next page is asked only after
    // this call.
    a.auditor.pageRead();
    ASSERT_TRUE(waitUntil([&] { return a.owner.auditPages == 2; }, 3000))
        << "the next page follows the pause";
    EXPECT_EQ(a.owner.audits, 1) << "the same slow listing goes on";
}

// Keys the mirror holds and the server no longer has are never sampled: where the mirror is
// to hold the whole database, its size against the server's count tells.
TEST(MirrorAuditorTest, AMirrorOfTheWholeDatabaseWithKeysTooManyListsAfresh) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    server.client()->command({"SET", "k", "v"});
    // Both rounds have the same server and the same two keys in the mirror; only the owner's
    // answer about the whole database differs.
    for (const bool whole : {false, true}) {
        Auditor a(server.port());
        ASSERT_TRUE(a.data && a.subscriber);
        a.owner.whole = whole;
        a.mirror.update("k", "v", 1);
        a.mirror.update("gone", "v", 1);
        a.auditor.setConnections(a.data.get(), a.subscriber.get());
        // A fixed time rather than a wait, since the first round must show that nothing happens.
        runFor(2300);
        if (!whole) {
            EXPECT_TRUE(a.owner.relists.isEmpty()) << "a pattern's keys are not counted";
            continue;
        }
        ASSERT_FALSE(a.owner.relists.isEmpty());
        // The mirror holds "k" and "gone", the server only "k": 2 against 1 is what makes the
        // auditor ask.
        EXPECT_EQ(a.owner.relists.first(), "the server holds 1 keys, the list 2: listing afresh");
    }
}

// Keys the login may not read are keys of the server all the same: a sample of one is no
// reason to list afresh, and they count with the mirror's against the server's count.
TEST(MirrorAuditorTest, KeysLeftOutAreNeitherAStrangeSampleNorMissingFromTheCount) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    server.client()->command({"SET", "other", "o"});
    Auditor a(server.port());
    ASSERT_TRUE(a.data && a.subscriber);
    a.owner.whole = true;
    // The count comes out even: none in the mirror and 1 left out make the 1 key the server has.
    a.owner.leftOut = {"other"};
    a.auditor.setConnections(a.data.get(), a.subscriber.get());
    runFor(2300);
    EXPECT_TRUE(a.owner.relists.isEmpty()) << a.owner.relists.join("; ").toStdString();
    EXPECT_TRUE(a.owner.samples.isEmpty());
    // One left out is gone from the server: the count tells.
    a.owner.leftOut.insert("gone");
    // Now none in the mirror and 2 left out stand against the server's 1 key, so the same check
    // that was content before asks for a listing.
    ASSERT_TRUE(waitUntil([&] { return !a.owner.relists.isEmpty(); }, 3000));
    EXPECT_EQ(a.owner.relists.first(),
              "the server holds 1 keys, the list 0 (and 2 left out): listing afresh");
}

// The slow listing waits for its pass to be due, and each page's commands keep it to a third of
// the pace: 11 commands at 3 of the 10 a second are a pause of 3.67 s.
TEST(MirrorAuditorTest, TheSlowListingKeepsToItsPace) {
    // Ten commands a second, and 1500 ms from one listing's beginning to the next pass.
    const AuditPaceFor pace({10, 1500});
    RedisServer server;
    ASSERT_TRUE(server.start());
    Auditor a(server.port());
    ASSERT_TRUE(a.data && a.subscriber);
    a.auditor.setConnections(a.data.get(), a.subscriber.get());
    // The 1.5 s are counted from here, not from listingDone(), so this call must come first.
    a.auditor.listingBegun();
    a.auditor.listingDone(false);
    // Shorter than the 1.5 s, so no pass may have begun when the count is checked.
    runFor(1200);
    EXPECT_EQ(a.owner.audits, 0) << "a pass only 1.5 s after the last listing began";
    ASSERT_TRUE(waitUntil([&] { return a.owner.auditPages == 1; }, 2000));

    // Raised before pageRead(), as the pause is worked out from the commands sent since the page
    // was asked: 11 divided by 3 a second is about 3.67 s.
    a.owner.commands += 11; // the page's SCAN and its reads
    QElapsedTimer clock;
    // Started before pageRead() so that the whole pause falls within the time measured.
    clock.start();
    a.auditor.pageRead();
    ASSERT_TRUE(waitUntil([&] { return a.owner.auditPages == 2; }, 6000));
    // A little under the 3.67 s, to leave room for the timer's inaccuracy. A pause reckoned at the
    // full 10 a second would be 1.1 s and fail here.
    EXPECT_GE(clock.elapsed(), 3500);
}

} // namespace
} // namespace kavlet::dictionary::testing
