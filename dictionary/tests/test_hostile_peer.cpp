// The key watch against a peer that answers like a Redis server until it does not: whatever
// it sends, the watch ends with a clear message, or goes on, but never hangs or grows without
// a bound.

#include "FakeRedis.h"
#include "Watching.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <atomic>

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
                   "stopped answering (no reply within 5 seconds, 3 times in a row)"},
        // A valid reply, a byte at a time, too slowly ever to end.
        BrokenScan{"Trickle",
                   [](const Command&, FakeSession& session) {
                       session.trickle(scanPage("0", {QByteArray(100, 't')}), 200);
                       return QByteArray();
                   },
                   "stopped answering (no reply within 5 seconds, 3 times in a row)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Invalidations naming a thousand keys each, far faster than the watch can read them: the
// backlog is dropped and the keys listed afresh, and afterwards the watch goes on as before.
TEST(InvalidationFlood, IsDroppedForAFreshListingAndTheWatchGoesOn) {
    // Touched in the peer's thread only.
    bool flooding = true;
    // The data connection's replies, let through one at a time while the flood lasts: the
    // watch reads far slower than the keys come, yet sees every reply in time.
    QList<QByteArray> held;
    QTimer* drip = nullptr;
    FakeSession* subscriber = nullptr;
    FakeSession* data = nullptr;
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
        if (command.value(0) == "CLIENT" && command.value(1) == "TRACKING") {
            data = &session;
            return reply;
        }
        if (&session != data || !flooding)
            return reply;
        held.append(reply);
        if (!drip) {
            drip = new QTimer;
            QObject::connect(drip, &QTimer::timeout, [&] {
                if (!held.isEmpty())
                    data->send(held.takeFirst());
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
        for (const QByteArray& reply : std::as_const(held))
            data->send(reply);
    });
    ASSERT_TRUE(w.settle(60000));
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join('\n').toStdString();
    // The first listing, and at least one afresh.
    EXPECT_GE(listings, 2) << named << " keys named";
    // Far fewer reads than keys named: the backlog went, not read key by key.
    EXPECT_LT(peer.count("GETRANGE"), named / 2) << named << " keys named";

    peer.run([&] {
        subscriber->send(FakeRedis::array(
            {FakeRedis::bulk("message"), invalidate, FakeRedis::array({FakeRedis::bulk("last")})}));
    });
    ASSERT_TRUE(waitUntil([&] { return w.mirror.contains("last"); }));
}

} // namespace
} // namespace kavlet::dictionary::testing
