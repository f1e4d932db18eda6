// A watch's states against a real redis-server: the way up, a loss and its return, the end.

#include "RedisServer.h"
#include "Watching.h"

#include <gtest/gtest.h>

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

TEST(WatchLifecycle, ARefusalEndsEveryConnectionWithTheDescription) {
    RedisServer server({"--requirepass", "s3cret"});
    ASSERT_TRUE(server.start());
    DirectWatch w(server.port());
    ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); }, 5000));
    EXPECT_TRUE(allIn(*w.watch, WatchState::Ended));
    EXPECT_EQ(w.watch->state().reason, w.errors.first());
}

} // namespace
} // namespace kavlet::dictionary::testing
