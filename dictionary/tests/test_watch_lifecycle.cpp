// A watch's states against a real redis-server: the way up, a loss and its return, the end.

#include "RedisServer.h"
#include "ScanCuttingProxy.h"
#include "Watching.h"

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <QMap>

#include <string>
#include <vector>

namespace kavlet::dictionary::testing {
namespace {

// Every state each role of a watch passed through, in order.
struct StatesSeen {
    explicit StatesSeen(RedisKeyWatch& watch) {
        QObject::connect(&watch, &RedisKeyWatch::stateChanged, &watch,
                         [this, &watch](WatchRole role) {
                             const WatchState state = watch.state(role).state;
                             std::vector<std::string>& seen = byRole[role];
                             if (seen.empty() || seen.back() != stateName(state))
                                 seen.emplace_back(stateName(state));
                         });
    }
    QMap<WatchRole, std::vector<std::string>> byRole;
};

bool allIn(const RedisKeyWatch& watch, WatchState state) {
    for (int role = 0; role < kWatchRoles; ++role) {
        if (watch.state(static_cast<WatchRole>(role)).state != state)
            return false;
    }
    return true;
}

TEST(WatchLifecycle, EachConnectionGoesUpThroughItsStatesToLive) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    server.client()->command({"SET", "a", "1"});
    DirectWatch w(server.port());
    StatesSeen seen(*w.watch);
    ASSERT_TRUE(w.settle());
    ASSERT_TRUE(waitUntil([&] { return allIn(*w.watch, WatchState::Live); }, 5000));
    using States = std::vector<std::string>;
    const States up{"connecting", "logging in", "tracking", "listing", "live"};
    EXPECT_EQ(seen.byRole[WatchRole::Subscriber], up);
    EXPECT_EQ(seen.byRole[WatchRole::Data], up);
    EXPECT_EQ(seen.byRole[WatchRole::Reader],
              (States{"connecting", "logging in", "listing", "live"}));
    EXPECT_EQ(seen.byRole[WatchRole::Watch], (States{"connecting", "tracking", "listing", "live"}));
    EXPECT_EQ(w.watch->state().reason, "listed");
}

TEST(WatchLifecycle, ALossIsRetryingWithItsCauseUntilTheServerIsBack) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle());
    ASSERT_TRUE(waitUntil([&] { return allIn(*w.watch, WatchState::Live); }, 5000));

    const qint64 stopped = QDeadlineTimer::current().deadline();
    server.stop();
    ASSERT_TRUE(waitUntil([&] { return allIn(*w.watch, WatchState::Retrying); }, 2000));
    const StateRecord lost = w.watch->state();
    EXPECT_GE(lost.notLiveSinceMs, stopped);
    EXPECT_FALSE(lost.reason.isEmpty());
    EXPECT_TRUE(lost.reason.contains("connection")) << lost.reason.toStdString();

    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitUntil([&] { return allIn(*w.watch, WatchState::Live); }, 5000));
    EXPECT_TRUE(w.errors.isEmpty());
}

// A frozen server keeps its connections open and answers nothing: the idle watch notices by
// its heartbeat, and lists the server again as soon as it goes on.
TEST(WatchLifecycle, AFrozenServerIsLostWithinTwoSecondsAndListedWhenItGoesOn) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto client = server.client();
    client->command({"SET", "a", "1"});
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settleAfter(*client));
    ASSERT_TRUE(waitUntil([&] { return allIn(*w.watch, WatchState::Live); }, 5000));
    // Idle: nothing the watch asked waits for its answer.
    runFor(1200);

    server.freeze();
    const qint64 frozen = QDeadlineTimer::current().deadline();
    ASSERT_TRUE(waitUntil([&] { return w.watch->state().state == WatchState::Retrying; }, 2000));
    EXPECT_LE(w.watch->state().notLiveSinceMs - frozen, 2000);
    EXPECT_TRUE(w.watch->state().reason.contains("PING")) << w.watch->state().reason.toStdString();
    // Frozen longer than a reply deadline: the watch goes on trying, and never gives up.
    runFor(2500);
    EXPECT_NE(w.watch->state().state, WatchState::Ended);

    server.thaw();
    client->command({"SET", "b", "2"});
    const QMap<QString, QString> expected{{"a", "1"}, {"b", "2"}};
    EXPECT_TRUE(waitUntil([&] { return w.mirror == expected; }, 2000)) << "not equal within 2 s";
    ASSERT_TRUE(waitUntil([&] { return allIn(*w.watch, WatchState::Live); }, 5000));
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join('\n').toStdString();
}

// A server that closes the connection in the middle of every listing: the watch says how many
// listings were cut short in a row and why the last was, and tries again with a backoff, never
// ten times a second.
TEST(WatchLifecycle, AListingCutShortEveryTimeIsToldAndRetriedWithBackoff) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto client = server.client();
    // More than a page of keys.
    client->command({"EVAL", "for i = 1, 3000 do redis.call('SET', 'k' .. i, 'v') end", "0"});
    ScanCuttingProxy proxy(server.port());
    DirectWatch w(proxy.port());
    const auto unfinished = [&] {
        const LinkHealth health = w.watch->health();
        return health.notLive.isEmpty() ? 0 : health.notLive.first().unfinishedListings;
    };
    ASSERT_TRUE(waitUntil([&] { return unfinished() >= 5; }, 15000)) << unfinished();
    const LinkHealth health = w.watch->health();
    EXPECT_FALSE(health.live);
    EXPECT_EQ(health.notLive.first().name, QStringLiteral("127.0.0.1:%1").arg(proxy.port()));
    EXPECT_TRUE(health.notLive.first().unfinishedCause.contains("connection"))
        << health.notLive.first().unfinishedCause.toStdString();

    // Three connections an attempt; the pause has grown to its second by now (five attempts in
    // 4 s allow for the coarse timers).
    const int before = proxy.connections();
    runFor(4000);
    EXPECT_LE(proxy.connections() - before, 3 * 5) << "attempts in 4 s";
    EXPECT_NE(w.watch->state().state, WatchState::Ended);
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join('\n').toStdString();
}

TEST(WatchLifecycle, ARefusalEndsEveryConnectionWithTheDescription) {
    RedisServer server({"--requirepass", "s3cret"});
    ASSERT_TRUE(server.start());
    DirectWatch w(server.port());
    ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); }, 5000));
    EXPECT_TRUE(allIn(*w.watch, WatchState::Ended));
    EXPECT_EQ(w.watch->state().reason, w.errors.first());
}

// The reasons the watch gave for retrying, in order.
struct RetryReasons {
    explicit RetryReasons(RedisKeyWatch& watch) {
        QObject::connect(&watch, &RedisKeyWatch::stateChanged, &watch,
                         [this, &watch](WatchRole role) {
                             const StateRecord& record = watch.state(role);
                             if (role == WatchRole::Watch && record.state == WatchState::Retrying)
                                 reasons.append(record.reason);
                         });
    }
    bool contain(const QString& text) const { return reasons.join(' ').contains(text); }
    std::string text() const { return reasons.join('\n').toStdString(); }
    QStringList reasons;
};

// A server that is loading its data answers LOADING to the listing: the watch waits for it,
// and ends equal to what it loaded.
TEST(WatchLifecycle, AServerLoadingItsDataIsWaitedFor) {
    // 20,000 keys at 100 µs a key take about 2 s to load, with the server answering meanwhile.
    RedisServer server(
        {"--key-load-delay", "100", "--loading-process-events-interval-bytes", "1024"});
    ASSERT_TRUE(server.start());
    auto client = server.client();
    client->command({"EVAL", "for i = 1, 20000 do redis.call('SET', 'k' .. i, 'v') end", "0"});
    client->command({"SAVE"});
    client->command({"SET", "k1", "not saved"});
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settleAfter(*client));
    EXPECT_EQ(w.mirror.value("k1"), "not saved");
    RetryReasons retries(*w.watch);

    server.stop();
    ASSERT_TRUE(server.start());
    auto after = server.client();
    ASSERT_TRUE(waitUntil([&] { return retries.contain("LOADING"); }, 5000)) << retries.text();
    ASSERT_TRUE(
        waitUntil([&] { return w.mirror.value("k1") == "v" && w.watch->isSettled(); }, 15000));
    EXPECT_EQ(w.watch->state().state, WatchState::Live);
    EXPECT_EQ(w.mirror, serverStrings(*after));
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join('\n').toStdString();
}

// A script that runs past busy-reply-threshold makes the server answer BUSY to everyone else:
// to a listing under way, to a read and to a watch coming up.
TEST(WatchLifecycle, AServerBusyWithAScriptIsWaitedFor) {
    RedisServer server({"--busy-reply-threshold", "200"});
    ASSERT_TRUE(server.start());
    auto client = server.client();
    client->command({"SET", "a", "1"});
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settleAfter(*client));
    RetryReasons retries(*w.watch);

    auto busy = openConnection(server.port());
    ASSERT_TRUE(busy);
    // A change to read, a flush (of another database) that starts a listing, then the script.
    busy->send({"SET", "a", "2"}, {});
    busy->send({"SELECT", "1"}, {});
    busy->send({"FLUSHDB"}, {});
    busy->send({"EVAL", busyScript(1.5), "0"}, {});
    runFor(400);
    DirectWatch late(server.port());

    ASSERT_TRUE(waitUntil([&] { return retries.contain("BUSY"); }, 3000)) << retries.text();
    // The script is over when the test's own client is answered again.
    ASSERT_TRUE(waitUntil(
        [&] {
            const Reply pong = client->command({"PING"});
            return pong && pong->type == REDIS_REPLY_STATUS;
        },
        5000));
    ASSERT_TRUE(w.settleAfter(*client, 0, 10000));
    ASSERT_TRUE(late.settleAfter(*client, 0, 10000));
    const QMap<QString, QString> expected{{"a", "2"}};
    EXPECT_EQ(w.mirror, expected);
    EXPECT_EQ(late.mirror, expected);
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.join('\n').toStdString();
    EXPECT_TRUE(late.errors.isEmpty()) << late.errors.join('\n').toStdString();
}

// The commands the server has run so far, every kind but INFO (the test's own).
long long commandsRun(RedisClient& client) {
    long long calls = 0;
    for (const QByteArray& line : client.text({"INFO", "commandstats"}).split('\n')) {
        if (!line.startsWith("cmdstat_") || line.startsWith("cmdstat_info:"))
            continue;
        const qsizetype at = line.indexOf("calls=") + 6;
        calls += line.mid(at, line.indexOf(',', at) - at).toLongLong();
    }
    return calls;
}

struct Idle {
    const char* name;
    int keys;
    bool passDue; // the slow listing runs throughout
    friend void PrintTo(const Idle& idle, std::ostream* os) { *os << idle.name; }
};

class IdleWatch : public ::testing::TestWithParam<Idle> {};

// An idle watch costs its server at most ten commands a second, whatever the number of keys,
// and whether or not the slow listing runs.
TEST_P(IdleWatch, SendsAtMostTenCommandsASecond) {
    const AuditPaceFor pace({10, GetParam().passDue ? 0 : AuditPace{}.fullPassMs});
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto client = server.client();
    client->command({"EVAL", "for i = 1, tonumber(ARGV[1]) do redis.call('SET', 'k' .. i, 'v') end",
                     "0", QByteArray::number(GetParam().keys)});
    DirectWatch w(server.port());
    ASSERT_TRUE(w.settle(20000));
    runFor(1500); // past the first pause after the listing

    constexpr int kSeconds = 6;
    const long long before = commandsRun(*client);
    runFor(kSeconds * 1000);
    const long long sent = commandsRun(*client) - before;
    RecordProperty("commands", static_cast<int>(sent));
    EXPECT_LE(sent, 10 * kSeconds) << sent << " commands in " << kSeconds << " s";
    EXPECT_GT(sent, 0) << "the probe samples a key every second";
    EXPECT_TRUE(w.errors.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Keys, IdleWatch,
                         ::testing::Values(Idle{"ThousandKeys", 1200, false},
                                           Idle{"FiftyThousandKeys", 50000, false},
                                           Idle{"ThousandKeysWhileRelisting", 1200, true},
                                           Idle{"FiftyThousandKeysWhileRelisting", 50000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavlet::dictionary::testing
