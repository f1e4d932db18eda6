// The key watch against a peer that answers like a Redis server until it does not: whatever
// it sends, the watch ends with a clear message, or goes on, but never hangs or grows without
// a bound.

#include "FakeRedis.h"
#include "Watching.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <map>

namespace kavlet::dictionary::testing {
namespace {

using Command = QList<QByteArray>;

QByteArray scanPage(const QByteArray& cursor, const QList<QByteArray>& keys) {
    QList<QByteArray> items;
    for (const QByteArray& key : keys)
        items.append(FakeRedis::bulk(key));
    return FakeRedis::array({FakeRedis::bulk(cursor), FakeRedis::array(items)});
}

// A peer whose SCAN replies a case makes; everything else as an empty server answers.
struct BrokenScan {
    const char* name;
    std::function<QByteArray(const Command&, FakeSession&)> scan;
    const char* says; // in the description of the failure
    friend void PrintTo(const BrokenScan& c, std::ostream* os) { *os << c.name; }
};

class HostilePeer : public ::testing::TestWithParam<BrokenScan> {};

TEST_P(HostilePeer, EndsTheWatchWithAClearMessage) {
    FakeRedis peer([scan = GetParam().scan](const Command& command, FakeSession& session) {
        return command.value(0) == "SCAN" ? scan(command, session)
                                          : FakeRedis::answerLikeRedis(command);
    });
    const ShortTimeouts timeouts(2000);
    DirectWatch w(peer.port());
    ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); }, 60000)) << "no message";
    const QString description = w.errors.first();
    EXPECT_TRUE(description.contains(QStringLiteral("127.0.0.1:%1").arg(peer.port())))
        << description.toStdString();
    EXPECT_TRUE(description.contains(QLatin1String(GetParam().says))) << description.toStdString();
    runFor(300);
    EXPECT_EQ(w.errors.size(), 1);
}

const auto kMegabyte = QByteArray(1024 * 1024, 'a');

INSTANTIATE_TEST_SUITE_P(
    Replies, HostilePeer,
    ::testing::Values(
        // A string as large as the peer says, announced before a byte of it has come.
        BrokenScan{"OneHugeString",
                   [](const Command&, FakeSession&) {
                       return QByteArray("*2\r\n$1\r\n0\r\n*1\r\n$1073741824\r\n");
                   },
                   "not valid (a string of 1024 MB)"},
        // A reply that never says how large it is, and goes on and on.
        BrokenScan{"EndlessLine",
                   [](const Command&, FakeSession& session) {
                       auto left = std::make_shared<int>(1024);
                       session.send("+");
                       session.flood([left] { return --*left >= 0 ? kMegabyte : QByteArray(); });
                       return QByteArray();
                   },
                   "not valid (a reply of more than 128 MB)"},
        BrokenScan{"AbsurdElementCount",
                   [](const Command&, FakeSession&) {
                       return QByteArray("*2\r\n$1\r\n0\r\n*2147483648\r\n");
                   },
                   "not valid (an array of 2147483648 elements)"},
        BrokenScan{"CursorThatComesBack",
                   [](const Command&, FakeSession&) { return scanPage("17", {"k"}); },
                   "not valid (SCAN gave the cursor 17 twice in one listing)"},
        BrokenScan{"CursorThatNeverEnds",
                   [](const Command& command, FakeSession&) {
                       return scanPage(QByteArray::number(command.value(1).toULongLong() + 1), {});
                   },
                   "without a key and no end"},
        BrokenScan{"CursorThatIsNoNumber",
                   [](const Command&, FakeSession&) { return scanPage("next", {}); },
                   "not valid (SCAN gave a cursor that is no number)"},
        BrokenScan{"NoAnswer", [](const Command&, FakeSession&) { return QByteArray(); },
                   "stopped answering (no reply within 2 seconds, 3 times in a row)"},
        // A valid reply, a byte at a time, too slowly ever to end.
        BrokenScan{"Trickle",
                   [](const Command&, FakeSession& session) {
                       session.trickle(scanPage("0", {QByteArray(100, 't')}), 200);
                       return QByteArray();
                   },
                   "stopped answering (no reply within 2 seconds, 3 times in a row)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Invalidations naming a thousand keys each, far faster than the watch can read them: the
// backlog is dropped and the keys listed afresh, and afterwards the watch goes on as before.
TEST(InvalidationFlood, IsDroppedForAFreshListingAndTheWatchGoesOn) {
    // Touched in the peer's thread only.
    bool flooding = true;
    // The replies on the connections that list and read, from the first that is no part of
    // their handshake on, let through one a connection at a time while the flood lasts: the
    // watch reads far slower than the keys come, yet sees every reply in time.
    std::map<FakeSession*, QList<QByteArray>> held;
    QTimer* drip = nullptr;
    FakeSession* subscriber = nullptr;
    std::atomic<int> named{0};
    std::atomic<int> listings{0}; // a SCAN from the start with the listing's page size
    const QByteArray invalidate = FakeRedis::bulk("__redis__:invalidate");
    FakeRedis peer([&](const Command& command, FakeSession& session) -> QByteArray {
        const QByteArray reply = FakeRedis::answerLikeRedis(command);
        if (command.value(0) == "SCAN" && command.value(1) == "0" && command.value(3) == "1000")
            ++listings;
        if (command.value(0) == "SUBSCRIBE") {
            subscriber = &session;
            session.send(reply);
            session.flood([&]() -> QByteArray {
                if (!flooding)
                    return {};
                QList<QByteArray> keys;
                for (int i = 0; i < 1000; ++i)
                    keys.append(FakeRedis::bulk("flood:" + QByteArray::number(named++)));
                return FakeRedis::array(
                    {FakeRedis::bulk("message"), invalidate, FakeRedis::array(keys)});
            });
            return {};
        }
        const bool handshake = command.value(0) == "SELECT" || command.value(0) == "CLIENT";
        if (&session == subscriber || !flooding || (handshake && !held.count(&session)))
            return reply;
        held[&session].append(reply);
        if (!drip) {
            drip = new QTimer;
            QObject::connect(drip, &QTimer::timeout, [&] {
                for (auto& [waiting, replies] : held) {
                    if (!replies.isEmpty())
                        waiting->send(replies.takeFirst());
                }
            });
            drip->start(500);
        }
        return {};
    });
    DirectWatch w(peer.port());
    // Far more keys than the backlog takes, with the kernel's and the peer's buffers full.
    waitUntil([&] { return named > 1000000; }, 20000);
    peer.run([&] {
        flooding = false;
        delete drip;
        for (const auto& [waiting, replies] : held) {
            for (const QByteArray& reply : replies)
                waiting->send(reply);
        }
        held.clear();
    });
    ASSERT_TRUE(w.settle(60000));
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join('\n').toStdString();
    // The first listing, and at least one afresh.
    EXPECT_GE(listings, 2) << named << " keys named";
    // The backlog went, not read key by key: a backlog dropped holds 200,000 keys or more that
    // are never read, whatever the watch reads of the keys named once the flood is over.
    EXPECT_LT(peer.count("GETRANGE"), named - 100000) << named << " keys named";

    peer.run([&] {
        subscriber->send(FakeRedis::array(
            {FakeRedis::bulk("message"), invalidate, FakeRedis::array({FakeRedis::bulk("last")})}));
    });
    ASSERT_TRUE(waitUntil([&] { return w.mirror.contains("last"); }));
}

// The reads of one key are answered in the order they were sent, however late the connection
// that carries them answers: a key that changes while its first read waits ends with its last
// value, not with the late answer.
TEST(LateAnswers, AKeyChangedWhileItsReadWaitsEndsWithItsLastValue) {
    // Touched in the peer's thread only, but for released.
    QByteArray value = "first";
    FakeSession* subscriber = nullptr;
    FakeSession* late = nullptr; // the connection of the key's first read
    QList<QByteArray> held;      // its answers, in order, while they wait
    std::atomic<bool> released{false};
    FakeRedis peer([&](const Command& command, FakeSession& session) -> QByteArray {
        const QByteArray& name = command.value(0);
        QByteArray reply;
        if (name == "SCAN")
            reply = scanPage("0", {"k"});
        else if (name == "DBSIZE")
            reply = ":1\r\n";
        else if (name == "RANDOMKEY")
            reply = FakeRedis::bulk("k");
        else if (name == "GETRANGE")
            reply = FakeRedis::bulk(value);
        else
            reply = FakeRedis::answerLikeRedis(command);
        if (name == "SUBSCRIBE")
            subscriber = &session;
        if (name == "GETRANGE" && !late) {
            late = &session;
            value = "last";
            subscriber->send(FakeRedis::array({FakeRedis::bulk("message"),
                                               FakeRedis::bulk("__redis__:invalidate"),
                                               FakeRedis::array({FakeRedis::bulk("k")})}));
            QTimer::singleShot(300, [&] {
                for (const QByteArray& answer : std::as_const(held))
                    late->send(answer);
                held.clear();
                released = true;
            });
        }
        if (&session == late && !released) {
            held.append(reply);
            return {};
        }
        return reply;
    });
    DirectWatch w(peer.port());
    // Before the key sampled each second could repair a wrong value.
    ASSERT_TRUE(waitUntil([&] { return released && w.watch->isSettled(); }));
    EXPECT_EQ(w.mirror.keys(), QStringList{"k"});
    EXPECT_EQ(w.mirror.value("k").toStdString(), "last");
    EXPECT_EQ(w.log.value(w.log.size() - 1).toStdString(), "change k=last")
        << w.log.join(", ").toStdString();
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join('\n').toStdString();
}

// The key sampled every second may reach this side before the invalidation of its change does,
// which comes on the other connection: a change the feed announces by the time it has caught
// up (a PING on the subscriber connection) costs no listing afresh; one it never announces
// (SWAPDB, a mirror gone wrong) does.
struct SampleCase {
    const char* name;
    // After the switch: what RANDOMKEY gives ("" for none), the keys the server holds
    // ("k" and maybe "fresh"), and "k"'s value.
    QByteArray sampled;
    QList<QByteArray> keys;
    QByteArray value;
    bool announced; // the invalidation of the change comes, just before the PING's answer
    friend void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }
};

class SampledKey : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampledKey, ListsAfreshOnlyWhenTheFeedNeverAnnouncesTheChange) {
    const SampleCase& c = GetParam();
    std::atomic<bool> switched{false};
    std::atomic<int> listings{0}; // each begins with the first page
    bool announce = c.announced;  // in the peer's thread only
    // Invalidations go to the subscriber, as a server sends them; the other connections'
    // PINGs (their heartbeats) are only answered.
    const FakeSession* subscriber = nullptr;
    FakeRedis peer([&](const Command& command, FakeSession& session) -> QByteArray {
        const QByteArray& name = command.value(0);
        if (name == "SUBSCRIBE")
            subscriber = &session;
        const QList<QByteArray> keys = switched ? c.keys : QList<QByteArray>{"k"};
        const QByteArray value = switched ? c.value : QByteArray("old");
        if (name == "SCAN") {
            listings += command.value(1) == "0";
            return scanPage("0", keys);
        }
        if (name == "DBSIZE")
            return ":" + QByteArray::number(keys.size()) + "\r\n";
        if (name == "RANDOMKEY")
            return !switched             ? FakeRedis::bulk("k")
                   : c.sampled.isEmpty() ? QByteArray("$-1\r\n")
                                         : FakeRedis::bulk(c.sampled);
        if (name == "GETRANGE")
            return FakeRedis::bulk(command.value(1) == "k" ? value : QByteArray("v"));
        if (name == "EXISTS")
            return keys.contains(command.value(1)) ? ":1\r\n" : ":0\r\n";
        if (name == "PING") {
            if (switched && announce && &session == subscriber) {
                announce = false;
                const QByteArray named = c.sampled.isEmpty() ? QByteArray("k") : c.sampled;
                session.send(FakeRedis::array({FakeRedis::bulk("message"),
                                               FakeRedis::bulk("__redis__:invalidate"),
                                               FakeRedis::array({FakeRedis::bulk(named)})}));
            }
            return FakeRedis::array({FakeRedis::bulk("pong"), FakeRedis::bulk("")});
        }
        return FakeRedis::answerLikeRedis(command);
    });
    DirectWatch w(peer.port());
    ASSERT_TRUE(waitUntil([&] { return w.mirror.value("k") == "old"; }));
    ASSERT_TRUE(w.settle());
    ASSERT_EQ(listings, 1);
    switched = true;

    QMap<QString, QString> server;
    for (const QByteArray& key : c.keys)
        server.insert(QString::fromLatin1(key), key == "k" ? c.value : QStringLiteral("v"));
    // Two samples at least; the slow check repairs anything else meanwhile.
    runFor(2500);
    EXPECT_TRUE(waitUntil([&] { return w.mirror == server; }, 5000))
        << w.mirror.keys().join(' ').toStdString();
    EXPECT_EQ(listings, c.announced ? 1 : 2) << "listings";
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SampledKey,
    ::testing::Values(SampleCase{"ChangedAndAnnounced", "k", {"k"}, "new", true},
                      SampleCase{"ChangedUnannounced", "k", {"k"}, "new", false},
                      SampleCase{"NewAndAnnounced", "fresh", {"k", "fresh"}, "old", true},
                      SampleCase{"NewUnannounced", "fresh", {"k", "fresh"}, "old", false},
                      SampleCase{"GoneAndAnnounced", "", {}, "", true},
                      SampleCase{"GoneUnannounced", "", {}, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavlet::dictionary::testing
