// The key watch against a real redis-server: listing, every kind of change, and values.

#include "CollidingKeys.h"
#include "RedisServer.h"
#include "Watching.h"

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

namespace kavlet::dictionary::testing {
namespace {

// Runs Redis commands through one connection while a watch on another follows the same database,
// then compares what the watch reported with what the commands should have left. The usual path
// is: write starting keys with `set`, open a DirectWatch or Watching, wait for it, change keys,
// wait again, compare. `mirror` holds the rows as they stand and `log` the events in order, so a
// test checks the log when a duplicate or needless report would leave the mirror looking right.
// Reports arrive some time after a command, which is why a wait comes before the comparisons.
// GoogleTest builds the fixture anew for each test, so keys, selected databases and ACL changes do
// not carry over.
class KeyWatch : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use `client`
    // without checking it first.
    void SetUp() override {
        ASSERT_TRUE(server.start()) << "redis-server did not start";
        client = server.client();
        ASSERT_TRUE(client->isConnected());
    }

    // Writes to whichever database `client` selected last, because SELECT lasts for the whole
    // connection. Key and value go as byte arrays with their own length, so they may hold zero
    // bytes or be empty.
    void set(const QByteArray& key, const QByteArray& value) {
        client->command({"SET", key, value});
    }

    // Members are destroyed in reverse order, so the client goes before the server it is connected
    // to. Keep this order.
    RedisServer server;
    std::unique_ptr<RedisClient> client;
};

TEST_F(KeyWatch, ListsEveryExistingKeyOfItsDatabaseWithItsValue) {
    set("alpha", "1");
    set("Alpha", "2");
    set("empty", "");
    // A key in database 1 must not show up in a watch on database 0. The selection goes back to 0
    // afterwards, since later commands on this connection would otherwise land in 1.
    client->command({"SELECT", "1"});
    client->command({"SET", "elsewhere", "x"});
    client->command({"SELECT", "0"});

    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    const QMap<QString, QString> expected{{"alpha", "1"}, {"Alpha", "2"}, {"empty", ""}};
    EXPECT_EQ(w.mirror, expected);
    // The mirror alone would hide a key reported twice. Three log lines for three keys show one
    // report per key.
    EXPECT_EQ(w.log.size(), 3) << w.log.join('\n').toStdString();
    EXPECT_TRUE(w.errors.isEmpty());
}

TEST_F(KeyWatch, ListsTheDatabaseItWasGiven) {
    set("zero", "0");
    // The client stays on database 2, so the wait below is given 2 as well.
    client->command({"SELECT", "2"});
    client->command({"SET", "two", "2"});

    DirectWatch w(server.port(), QStringLiteral(".*"), 2);
    ASSERT_TRUE(w.settleAfter(*client, 2));
    EXPECT_EQ(w.mirror, (QMap<QString, QString>{{"two", "2"}}));
}

TEST_F(KeyWatch, ReportsCreationChangeAndDeletion) {
    set("kept", "k");
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    w.clearLog();

    set("new", "1");
    // Waiting after each step keeps the steps apart. Without it, both writes could be done before
    // the value is read, and the log might show just the second one.
    ASSERT_TRUE(w.settleAfter(*client));
    set("new", "2");
    ASSERT_TRUE(w.settleAfter(*client));
    client->command({"DEL", "new"});
    ASSERT_TRUE(w.settleAfter(*client));
    // Deleting a key that does not exist must add nothing to the log, just like the rewrite with
    // an equal value below.
    client->command({"DEL", "never-there"});
    set("kept", "k"); // written with the same value: nothing to report
    ASSERT_TRUE(w.settleAfter(*client));

    // The whole log is compared, order included, so an extra line from the last two commands would
    // fail here.
    EXPECT_EQ(w.log, (QStringList{"change new=1", "change new=2", "remove new"}));
    EXPECT_EQ(w.mirror, (QMap<QString, QString>{{"kept", "k"}}));
}

TEST_F(KeyWatch, RemovalCarriesTheLastValue) {
    set("k", "last");
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    QString removedValue;
    DictionaryWatch::Events events;
    // The handler gets the value along with the key, although by then the server no longer has it.
    // The value must come from what the watch remembered.
    events.keyRemoved = [&](const QString&, const QString& value) { removedValue = value; };
    w.watch->setEvents(std::move(events));
    client->command({"DEL", "k"});
    // The wait ends when the value is no longer empty, so the key in this test needs a value that
    // is not empty.
    ASSERT_TRUE(waitUntil([&] { return !removedValue.isEmpty(); }));
    EXPECT_EQ(removedValue, "last");
}

TEST_F(KeyWatch, ExpiredKeyIsRemoved) {
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    // The key lives for 150 ms and is written after the watch has settled, so that its creation is
    // reported as well as its end.
    client->command({"SET", "brief", "v", "PX", "150"});
    // No command of the test marks the moment of expiry, so this polls the log instead of waiting
    // for a command to take effect.
    ASSERT_TRUE(waitUntil([&] { return w.hasLogged("remove brief"); }));
    EXPECT_EQ(w.log, (QStringList{"change brief=v", "remove brief"}));
}

TEST_F(KeyWatch, RenameIsARemovalAndAChange) {
    set("old", "v");
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    w.clearLog();
    client->command({"RENAME", "old", "new"});
    ASSERT_TRUE(w.settleAfter(*client));
    // The two halves of the rename are looked up separately, so the test does not depend on which
    // is reported first.
    EXPECT_TRUE(w.log.contains("remove old"));
    EXPECT_TRUE(w.log.contains("change new=v"));
    EXPECT_EQ(w.mirror, (QMap<QString, QString>{{"new", "v"}}));
}

// Adds a parameter to the same fixture: the flush command as text.
class Flush : public KeyWatch, public ::testing::WithParamInterface<const char*> {};

TEST_P(Flush, RemovesEveryListedKey) {
    for (int i = 0; i < 50; ++i)
        set("key" + QByteArray::number(i), "v");
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    ASSERT_EQ(w.mirror.size(), 50);
    w.clearLog();

    // Splitting at spaces makes one argument per word: "FLUSHDB ASYNC" becomes FLUSHDB and ASYNC,
    // while "FLUSHDB" stays a list of one.
    client->command(QByteArray(GetParam()).split(' '));
    ASSERT_TRUE(w.settleAfter(*client));
    EXPECT_TRUE(w.mirror.isEmpty());
    // Fifty lines, none of them a change, together with the empty mirror mean one removal for each
    // of the fifty keys.
    EXPECT_EQ(w.log.size(), 50);
    EXPECT_TRUE(w.log.filter(QStringLiteral("change")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Commands, Flush,
                         ::testing::Values("FLUSHDB", "FLUSHALL", "FLUSHDB ASYNC",
                                           "FLUSHALL SYNC"));

TEST_F(KeyWatch, FlushOfAnotherDatabaseRemovesNothing) {
    set("mine", "1");
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    w.clearLog();
    client->command({"SELECT", "1"});
    // Uses the same key name as database 0, so a flush or write of database 1 that was applied by
    // name alone would show up in the log.
    client->command({"SET", "mine", "other database"});
    client->command({"FLUSHDB"});
    ASSERT_TRUE(w.settleAfter(*client));
    EXPECT_TRUE(w.log.isEmpty()) << w.log.join('\n').toStdString();
    EXPECT_EQ(w.mirror, (QMap<QString, QString>{{"mine", "1"}}));
}

TEST_F(KeyWatch, KeysWrittenAfterAFlushAreReported) {
    set("before", "1");
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    // There is no wait between the flush and the next write, so the watch may handle them close
    // together. The removal must not take the new key with it.
    client->command({"FLUSHALL"});
    set("after", "2");
    ASSERT_TRUE(w.settleAfter(*client));
    EXPECT_EQ(w.mirror, (QMap<QString, QString>{{"after", "2"}}));
}

TEST_F(KeyWatch, OtherTypesShowTypeSizeAndFirstElements) {
    client->command({"HSET", "h", "a", "1", "b", "2", "c", "3"});
    // Seven items against a preview of five: the expected text ends in an ellipsis after the
    // fifth. The list `one` covers the singular "1 item".
    client->command({"RPUSH", "l", "1", "2", "3", "4", "5", "6", "7"});
    client->command({"RPUSH", "one", "only"});
    client->command({"SADD", "s", "3", "1", "2"});
    // Added with b first, but a sorted set is ordered by score, so a=1 comes before b=2.5 in the
    // expected text.
    client->command({"ZADD", "z", "2.5", "b", "1", "a"});
    // The entry IDs are given explicitly. Left to the server they would come from its clock, and
    // the expected text could not be fixed.
    client->command({"XADD", "x", "1-1", "f", "v"});
    client->command({"XADD", "x", "2-1", "f", "v"});

    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    const QMap<QString, QString> expected{
        {"h", "hash, 3 fields: a=1, b=2, c=3"},
        {"l", QStringLiteral("list, 7 items: 1, 2, 3, 4, 5, \u2026")},
        {"one", "list, 1 item: only"},
        {"s", "set, 3 members: 1, 2, 3"},
        {"z", "zset, 2 members: a=1, b=2.5"},
        {"x", "stream, 2 entries: 1-1, 2-1"},
    };
    EXPECT_EQ(w.mirror, expected);
}

TEST_F(KeyWatch, LargeCollectionsAreNeverReadWhole) {
    // The writes are queued and sent together, which spares a round trip for each of the 2000
    // fields.
    for (int i = 0; i < 2000; ++i)
        client->append({"HSET", "big", "field" + QByteArray::number(i), QByteArray(100, 'v')});
    client->flush();

    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    const QString value = w.mirror.value("big");
    // Which fields come first is up to the server's hash order, so just the count and the common
    // start of the names are checked.
    EXPECT_TRUE(value.startsWith("hash, 2000 fields: field")) << value.toStdString();
    EXPECT_TRUE(value.endsWith(QStringLiteral("\u2026")));
    // Five fields in full would take over 500 characters (about 109 each), so staying below 400
    // means that long elements are cut or fewer are shown.
    EXPECT_LT(value.size(), 400);
}

TEST_F(KeyWatch, TypeChangeIsReported) {
    set("shifty", "text");
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    client->command({"DEL", "shifty"});
    client->command({"RPUSH", "shifty", "a"});
    ASSERT_TRUE(w.settleAfter(*client));
    // Just the final row is checked. DEL and RPUSH follow each other without a wait, so whether
    // the key was seen missing in between is left open.
    EXPECT_EQ(w.mirror.value("shifty"), "list, 1 item: a");
}

// Text that is valid UTF-8 is shown as it is, a stray byte as \xFF, and zero bytes, line breaks
// and tabs as escapes. The binary arrays are given their length because a zero byte would end a C
// string, and the literal is split before "a" because that letter would count as another hex
// digit.
TEST_F(KeyWatch, Utf8AndBinaryKeysAndValuesAreShownWithoutLoss) {
    set(QStringLiteral("ключ").toUtf8(), QStringLiteral("значение ✓ 😀").toUtf8());
    set(QByteArray("bin\xff", 4), QByteArray("\x00\x01\xfe"
                                             "a",
                                             4));
    set("lines", "one\ntwo\tthree");

    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    const QMap<QString, QString> expected{
        {QStringLiteral("ключ"), QStringLiteral("значение ✓ 😀")},
        {"bin\\xFF", "\\x00\\x01\\xFEa"},
        {"lines", "one\\ntwo\\tthree"},
    };
    EXPECT_EQ(w.mirror, expected);
}

// Every key is its own row, however its bytes spell out another key's escapes.
TEST_F(KeyWatch, KeysThatSpellOutEachOthersEscapesAreSeparateRows) {
    // The keys come in pairs, at indexes 0 and 1, 2 and 3, and so on. Each value carries its key's
    // index, so a mixed-up row shows which key it came from.
    const QList<QByteArray> keys = collidingKeys();
    for (int i = 0; i < keys.size(); ++i)
        set(keys[i], "v" + QByteArray::number(i));

    Watching w; // as keywatch holds the dictionary and its listener
    ASSERT_TRUE(w.connectAndListen(server.port()));
    ASSERT_TRUE(waitUntil([&] { return w.mirror.size() == keys.size(); }))
        << w.log.join('\n').toStdString();
    for (int i = 0; i < keys.size(); ++i)
        EXPECT_EQ(w.mirror.value(displayText(keys[i])), "v" + QString::number(i)) << i;

    // Taking out one of each pair leaves the other.
    for (int i = 0; i < keys.size(); i += 2)
        client->command({"DEL", keys[i]});
    // Deleting the even indexes leaves the odd ones: of the first pair "v0" goes and "v1" stays.
    QMap<QString, QString> expected;
    for (int i = 1; i < keys.size(); i += 2)
        expected.insert(displayText(keys[i]), "v" + QString::number(i));
    ASSERT_TRUE(waitUntil([&] { return w.mirror == expected; })) << w.log.join('\n').toStdString();
    EXPECT_TRUE(w.errors.isEmpty());
}

// A pattern is matched against the text: it picks the key of exactly that text.
TEST_F(KeyWatch, APatternTellsAByteFromItsSpelledOutEscape) {
    set(QByteArray("a\xff", 2), "raw");
    set("a\\xFF", "spelled");
    // These are raw strings, so the expression is a\\xFF, which matches the text a\xFF: the way
    // the single byte is shown. The second has four backslashes and matches a\\xFF, the way a key
    // with a real backslash is shown, since that backslash is doubled.
    DirectWatch raw(server.port(), QStringLiteral(R"(a\\xFF)"));
    DirectWatch spelled(server.port(), QStringLiteral(R"(a\\\\xFF)"));
    ASSERT_TRUE(raw.settle());
    ASSERT_TRUE(spelled.settle());
    EXPECT_EQ(raw.mirror, (QMap<QString, QString>{{R"(a\xFF)", "raw"}}));
    EXPECT_EQ(spelled.mirror, (QMap<QString, QString>{{R"(a\\xFF)", "spelled"}}));
}

// Key names are data: a 50 MB one is shown by its head, its length and a digest, and two that
// differ only at their ends are two rows.
TEST_F(KeyWatch, VeryLongKeyNamesAreShownShortAndKeptApart) {
    QByteArray first(50 * 1024 * 1024, 'n');
    first.replace(0, 4, "head");
    QByteArray second = first;
    // Both names have the same head and the same length, so the digest is all that can tell the
    // two rows apart.
    second[second.size() - 1] = 'x';
    set(first, "1");
    set(second, "2");
    set("short", "3");

    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle(60000));
    ASSERT_EQ(w.mirror.size(), 3) << w.mirror.keys().join('\n').left(300).toStdString();
    EXPECT_EQ(w.mirror.value(keyText(first)), "1");
    EXPECT_EQ(w.mirror.value(keyText(second)), "2");
    // The names are 52428800 bytes long, but a row's text may exceed the preview by less than 64
    // characters, which has to hold the length and digest.
    for (const QString& key : w.mirror.keys())
        EXPECT_LT(key.size(), kKeyPreviewBytes + 64);

    client->command({"DEL", first});
    set(second, "changed");
    ASSERT_TRUE(w.settleAfter(*client, 0, 60000));
    EXPECT_EQ(w.mirror, (QMap<QString, QString>{{keyText(second), "changed"}, {"short", "3"}}));
    EXPECT_TRUE(w.errors.isEmpty());
}

TEST_F(KeyWatch, HugeStringShowsABoundedHeadAndItsLength) {
    QByteArray huge(20 * 1024 * 1024, 'x');
    huge.replace(0, 3, "abc");
    set("huge", huge);
    huge.clear();

    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    const QString value = w.mirror.value("huge");
    EXPECT_TRUE(value.startsWith("abcxxx"));
    // 20 * 1024 * 1024 is 20971520, the full length on the server and not that of the preview.
    EXPECT_TRUE(value.endsWith(QStringLiteral("\u2026 (20971520 bytes)")))
        << value.right(40).toStdString();
    // The ending "… (20971520 bytes)" takes 18 characters, so an allowance of 40 leaves room for
    // it.
    EXPECT_LE(value.size(), kStringPreviewBytes + 40);

    // The added byte lies far beyond the preview, so the head stays the same and the change shows
    // in the length alone, now 20971521.
    client->command({"APPEND", "huge", "y"});
    ASSERT_TRUE(w.settleAfter(*client));
    EXPECT_TRUE(w.mirror.value("huge").endsWith(QStringLiteral("(20971521 bytes)")));
}

// Checks both sides of the limit: a value of exactly kStringPreviewBytes has no ending, and one
// byte more is cut back to the limit and given its full length.
TEST_F(KeyWatch, StringsJustAtTheLimitAreShownWhole) {
    const QByteArray atLimit(kStringPreviewBytes, 'a');
    const QByteArray overLimit(kStringPreviewBytes + 1, 'b');
    set("at", atLimit);
    set("over", overLimit);
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.mirror.value("at"), QString::fromLatin1(atLimit));
    EXPECT_EQ(w.mirror.value("over"),
              QString(kStringPreviewBytes, 'b') +
                  QStringLiteral("\u2026 (%1 bytes)").arg(kStringPreviewBytes + 1));
}

struct Denied {
    const char* command;
    const char* key;
    // GoogleTest finds this by argument lookup and prints the parameter as "hlen on fields"
    // instead of raw bytes.
    friend void PrintTo(const Denied& d, std::ostream* os) { *os << d.command << " on " << d.key; }
};

class Unreadable : public KeyWatch, public ::testing::WithParamInterface<Denied> {};

// A server that lets this program read a key's value but not run a command a collection's
// read takes (an ACL): the key is shown as unreadable, and the watch still settles instead of
// trying again and again.
TEST_P(Unreadable, KeyIsShownWithTheRefusal) {
    client->command({"SET", "text", "t"});
    client->command({"HSET", "fields", "a", "1"});
    // Gives a rule such as "-hlen", which takes one command from the default user, the one a
    // connection without a login runs as. It is set before the watch connects.
    client->command({"ACL", "SETUSER", "default", QByteArray("-") + GetParam().command});

    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    // Compares just the start, since the server words the rest of its refusal itself.
    EXPECT_TRUE(w.mirror.value(GetParam().key).startsWith("(unreadable: NOPERM"))
        << w.mirror.value(GetParam().key).toStdString();
    // The text key is still listed: a refusal costs a key its value, not its row or that of
    // others.
    EXPECT_EQ(w.mirror.size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Commands, Unreadable,
                         ::testing::Values(Denied{"type", "fields"}, Denied{"hlen", "fields"},
                                           Denied{"hscan", "fields"}),
                         [](const auto& info) { return std::string(info.param.command); });

TEST_F(KeyWatch, PatternMustMatchTheWholeKey) {
    set("user:1", "a");
    set("user:2", "b");
    set("xuser:1", "c");
    set("user", "d");
    // "xuser:1" contains a match and "user" is the start of one, so a search instead of a whole
    // match would let the first in. The keys written later repeat this for changes: "user:3x"
    // fits, "nouser:3" does not.
    DirectWatch w(server.port(), QStringLiteral("user:.*|~sentinel"));
    ASSERT_TRUE(w.settle());
    set("user:3", "e");
    set("user:3x", "f");
    set("nouser:3", "g");
    ASSERT_TRUE(w.settleAfter(*client));
    const QMap<QString, QString> expected{
        {"user:1", "a"}, {"user:2", "b"}, {"user:3", "e"}, {"user:3x", "f"}};
    EXPECT_EQ(w.mirror, expected);
}

TEST_F(KeyWatch, ChangesDuringTheListingAreNotLost) {
    for (int i = 0; i < 20000; ++i)
        client->append({"SET", "k" + QByteArray::number(i), "old"});
    client->flush();

    DirectWatch w(server.port());
    // Let the listing get under way, then change and delete keys while it goes on.
    ASSERT_TRUE(waitUntil([&] { return w.mirror.size() > 100; }));
    // Of the 20000 keys, indexes 0, 3, 6 and so on are rewritten, 1, 4, 7 and so on are deleted,
    // and the rest are left alone. Each kind is spread over the whole range, so some changes hit
    // keys already listed and others keys still to come.
    for (int i = 0; i < 20000; i += 3)
        client->append({"SET", "k" + QByteArray::number(i), "new"});
    for (int i = 1; i < 20000; i += 3)
        client->append({"DEL", "k" + QByteArray::number(i)});
    client->append({"SET", "late", "1"});
    client->flush();

    ASSERT_TRUE(w.settleAfter(*client, 0, 60000));
    // Compared with what the server holds now, so the result counts, whichever way a change and
    // the listing overlapped.
    EXPECT_EQ(w.mirror, serverStrings(*client));
    EXPECT_TRUE(w.errors.isEmpty());
}

// SWAPDB tells no watcher anything; the watch still finds out within seconds.
struct Swap {
    // Also the suffix of the test's name, so it may hold only letters and digits.
    const char* name;
    // What database 1 holds before the swap, key by key (database 0 holds k0..k49 = "old").
    std::function<QByteArray(int)> otherKey;
    std::function<QByteArray(int)> otherValue;
    // With 0 the loop that fills database 1 never runs, so both functions may then be left empty.
    // Calling an empty std::function would throw.
    int otherKeys;
    friend void PrintTo(const Swap& s, std::ostream* os) { *os << s.name; }
};

class SwapDb : public KeyWatch, public ::testing::WithParamInterface<Swap> {};

TEST_P(SwapDb, TheListShowsTheSwappedInDatabaseWithinFiveSeconds) {
    for (int i = 0; i < 50; ++i)
        set("k" + QByteArray::number(i), "old");
    client->command({"SELECT", "1"});
    for (int i = 0; i < GetParam().otherKeys; ++i)
        set(GetParam().otherKey(i), GetParam().otherValue(i));
    client->command({"SELECT", "0"});

    Watching w;
    ASSERT_TRUE(w.connectAndListen(server.port()));
    // The old rows must be in place before the swap. Otherwise the first listing could already
    // read the swapped-in keys and nothing would need noticing.
    ASSERT_TRUE(waitUntil([&] { return w.mirror.size() == 50; }));
    client->command({"SWAPDB", "0", "1"});
    // Read after the swap, so this is the former content of database 1, now found under 0.
    const QMap<QString, QString> swapped = serverStrings(*client, 0);
    EXPECT_TRUE(waitUntil([&] { return w.mirror == swapped; }, 5000))
        << w.mirror.size() << " rows, " << swapped.size() << " keys";

    // And it goes on from there.
    client->command({"SELECT", "0"});
    set("after", "new");
    QMap<QString, QString> expected = swapped;
    expected.insert("after", "new");
    ASSERT_TRUE(waitUntil([&] { return w.mirror == expected; }));
    EXPECT_TRUE(w.errors.isEmpty());
    EXPECT_TRUE(w.dict->IsConnected());
}

// The cases go from plain to subtle: no keys left, 30 other names instead of 50, and the same 50
// names with other values, where neither the names nor their number give the swap away.
INSTANTIATE_TEST_SUITE_P(
    Databases, SwapDb,
    ::testing::Values(Swap{"Empty", {}, {}, 0},
                      Swap{"OtherKeys", [](int i) { return "other" + QByteArray::number(i); },
                           [](int) { return QByteArray("x"); }, 30},
                      Swap{"SameKeysOtherValues", [](int i) { return "k" + QByteArray::number(i); },
                           [](int) { return QByteArray("new"); }, 50}),
    [](const auto& info) { return std::string(info.param.name); });

// A mirror that has gone wrong without the server saying anything is repaired by the checks:
// a key missing, a value that differs, a key the server does not have.
class WrongMirror : public KeyWatch, public ::testing::WithParamInterface<const char*> {};

TEST_P(WrongMirror, IsRepaired) {
    const AuditPaceFor fast; // the slow listing comes every ten minutes by itself
    set("missing", "1");
    set("differs", "2");
    set("kept", "3");
    // Keys outside the pattern, which the sampled key mostly hits: the slow check repairs.
    for (int i = 0; i < 1000; ++i)
        client->append({"SET", "noise:" + QByteArray::number(i), "n"});
    client->flush();

    DirectWatch w(server.port(), QString::fromLatin1(GetParam()));
    ASSERT_TRUE(w.settle());
    // The first listing has already logged "change missing=1" and "change differs=2". Left in the
    // log, they would satisfy the wait below before any repair.
    w.clearLog();
    // These three calls alter what the watch remembers and send nothing to the server, so no
    // notification can lead it to the errors.
    w.watch->setMirrorEntryForTesting("missing", std::nullopt);
    w.watch->setMirrorEntryForTesting("differs", QStringLiteral("wrong"));
    w.watch->setMirrorEntryForTesting("ghost", QStringLiteral("never there"));

    EXPECT_TRUE(waitUntil(
        [&] {
            return w.hasLogged("change missing=1") && w.hasLogged("change differs=2") &&
                   w.hasLogged("remove ghost");
        },
        30000))
        << w.log.join('\n').toStdString();
    // A repair must report just what was wrong. The key that was right all along may not be
    // reported again.
    EXPECT_FALSE(w.log.join('\n').contains("kept")) << w.log.join('\n').toStdString();
    EXPECT_TRUE(w.errors.isEmpty());
}

// With ".*" all 1003 keys on the server belong to the list. With the second pattern 3 of them do,
// so a key picked at random seldom helps.
INSTANTIATE_TEST_SUITE_P(Patterns, WrongMirror,
                         ::testing::Values(".*", "missing|differs|kept|ghost|~sentinel"),
                         [](const auto& info) {
                             // The patterns hold characters that a test name may not, so the names
                             // come from the position in the list. Adding a third pattern needs a
                             // name of its own here.
                             return std::string(info.index == 0 ? "EveryKey" : "SomeKeys");
                         });

} // namespace
} // namespace kavlet::dictionary::testing
