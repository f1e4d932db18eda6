// Whether a link's server is there, as every dictionary link keeps it.

#include "dictionary/LinkPresence.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace kavlet::dictionary {
namespace {

// Runs the event loop until the attempts reach count or ms pass.
void runUntil(const int& attempts, int count, int ms) {
    const QDeadlineTimer deadline(ms);
    while (attempts < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

TEST(LinkPresence, TheFirstAttemptComesFromTheEventLoop) {
    int attempts = 0;
    LinkPresence presence([&] { ++attempts; });
    presence.start();
    EXPECT_EQ(attempts, 0);
    runUntil(attempts, 1, 1000);
    EXPECT_EQ(attempts, 1);
}

TEST(LinkPresence, UpAndLostAreNewsOnceEach) {
    int attempts = 0;
    LinkPresence presence([&] { ++attempts; });
    EXPECT_TRUE(presence.up());
    EXPECT_FALSE(presence.up()) << "up again while up is no news";
    EXPECT_TRUE(presence.isConnected());
    EXPECT_TRUE(presence.lost());
    EXPECT_FALSE(presence.isConnected());
    EXPECT_FALSE(presence.lost()) << "lost again while away is no news";
    EXPECT_TRUE(presence.everConnected());

    presence.up();
    presence.away();
    EXPECT_FALSE(presence.isConnected());
    EXPECT_TRUE(presence.up()) << "back after moving on purpose";
}

TEST(LinkPresence, ALossIsTriedAgainAfterAPauseThatGrows) {
    int attempts = 0;
    LinkPresence presence([&] { ++attempts; });
    QElapsedTimer clock;
    clock.start();
    presence.lost();
    runUntil(attempts, 1, 2000);
    const qint64 first = clock.restart();
    presence.lost();
    runUntil(attempts, 2, 2000);
    const qint64 second = clock.elapsed();
    ASSERT_EQ(attempts, 2);
    // Qt's coarse timers may fire up to 5 % early.
    EXPECT_GE(first, 90);
    EXPECT_GE(second, 180) << "the pause doubles";

    // Up resets it.
    presence.up();
    clock.restart();
    presence.lost();
    runUntil(attempts, 3, 2000);
    EXPECT_LT(clock.elapsed(), 350) << "without the reset the pause would be 400 ms";
}

// What the link's status says of its server: connecting until an attempt is lost or turned
// away (a server loading its data at the first login), retrying since then, with the cause.
TEST(LinkPresence, HealthSaysRetryingOnceAnAttemptWasTurnedAway) {
    LinkPresence presence([] {});
    LinkHealth health = presence.health("host:1");
    ASSERT_EQ(health.notLive.size(), 1);
    EXPECT_EQ(health.notLive.first().state, "connecting");
    EXPECT_EQ(health.notLive.first().name, "host:1");

    presence.lost("LOADING Redis is loading the dataset in memory");
    health = presence.health("host:1");
    EXPECT_FALSE(health.live);
    ASSERT_EQ(health.notLive.size(), 1);
    EXPECT_EQ(health.notLive.first().state, "retrying");
    EXPECT_EQ(health.notLive.first().reason, "LOADING Redis is loading the dataset in memory");

    presence.up();
    EXPECT_TRUE(presence.health("host:1").live);
    EXPECT_TRUE(presence.health("host:1").notLive.isEmpty());
    presence.lost("gone");
    EXPECT_EQ(presence.health("host:1").notLive.value(0).state, "retrying");
    presence.fail();
    EXPECT_EQ(presence.health("host:1").notLive.value(0).state, "ended");
}

TEST(LinkPresence, AFailureIsNewsOnceAndEndsTheAttempts) {
    int attempts = 0;
    LinkPresence presence([&] { ++attempts; });
    presence.up();
    presence.lost();
    EXPECT_TRUE(presence.fail());
    EXPECT_FALSE(presence.fail());
    EXPECT_TRUE(presence.hasFailed());
    EXPECT_FALSE(presence.isConnected());
    presence.retryLater();
    presence.start();
    runUntil(attempts, 1, 400);
    EXPECT_EQ(attempts, 0);
}

} // namespace
} // namespace kavlet::dictionary
