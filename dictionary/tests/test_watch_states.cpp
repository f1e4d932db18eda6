// The record of a watch's states: what, since when, why, and who is told.

#include "dictionary/WatchStates.h"

#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

namespace kavlet::dictionary {
namespace {

// Checks how a WatchStates record keeps each role's state, reason and times, and when it calls its
// listener. Each test builds its own Recorded, whose callback appends the told role to a vector,
// then moves roles with enter or enterAll and reads them back through of(). The vector is declared
// before the states, so it exists before the callback could first run and is destroyed after them.
struct Recorded {
    std::vector<WatchRole> told;
    WatchStates states{[this](WatchRole role) { told.push_back(role); }};
};

TEST(WatchStates, StartConnectingAtTheTimeTheyWereMade) {
    // Read before the record is built, so it bounds the start times from below.
    const qint64 before = QDeadlineTimer::current().deadline();
    Recorded r;
    for (const WatchRole role :
         {WatchRole::Watch, WatchRole::Subscriber, WatchRole::Data, WatchRole::Reader}) {
        EXPECT_EQ(r.states.of(role).state, WatchState::Connecting);
        EXPECT_GE(r.states.of(role).sinceMs, before);
        EXPECT_EQ(r.states.of(role).notLiveSinceMs, r.states.of(role).sinceMs);
    }
    EXPECT_TRUE(r.told.empty());
}

TEST(WatchStates, AChangeIsRecordedWithItsReasonAndToldOnce) {
    Recorded r;
    r.states.enter(WatchRole::Data, WatchState::Listing, QStringLiteral("listing the keys"));
    // A copy, so its sinceMs can still be compared after later changes.
    const StateRecord listing = r.states.of(WatchRole::Data);
    EXPECT_EQ(listing.state, WatchState::Listing);
    EXPECT_EQ(listing.reason, "listing the keys");
    EXPECT_EQ(r.told, (std::vector<WatchRole>{WatchRole::Data}));
    EXPECT_EQ(r.states.of(WatchRole::Subscriber).state, WatchState::Connecting);

    r.states.enter(WatchRole::Data, WatchState::Listing, QStringLiteral("listing the keys"));
    EXPECT_EQ(r.told.size(), 1u) << "the same state and reason again is no change";

    // Without the pause a wrongly renewed time could fall in the same millisecond and pass the
    // check.
    QThread::msleep(5);
    r.states.enter(WatchRole::Data, WatchState::Listing, QStringLiteral("a flush"));
    EXPECT_EQ(r.told.size(), 2u);
    EXPECT_EQ(r.states.of(WatchRole::Data).reason, "a flush");
    EXPECT_EQ(r.states.of(WatchRole::Data).sinceMs, listing.sinceMs)
        << "a new reason keeps the time the state was entered";
}

TEST(WatchStates, NotLiveSinceIsWhenLiveWasLeft) {
    Recorded r;
    r.states.enter(WatchRole::Watch, WatchState::Live, QStringLiteral("listed"));
    QThread::msleep(5);
    r.states.enter(WatchRole::Watch, WatchState::Retrying, QStringLiteral("lost"));
    const StateRecord lost = r.states.of(WatchRole::Watch);
    EXPECT_EQ(lost.notLiveSinceMs, lost.sinceMs);
    // Retrying to Connecting stays outside Live: sinceMs must move on, by a strict comparison that
    // needs the pause, while notLiveSinceMs must stay.
    QThread::msleep(5);
    r.states.enter(WatchRole::Watch, WatchState::Connecting, QStringLiteral("again"));
    EXPECT_GT(r.states.of(WatchRole::Watch).sinceMs, lost.sinceMs);
    EXPECT_EQ(r.states.of(WatchRole::Watch).notLiveSinceMs, lost.sinceMs);
}

TEST(WatchStates, EnterAllMovesTheWatchAndEveryConnection) {
    Recorded r;
    r.states.enterAll(WatchState::Ended, QStringLiteral("refused"));
    EXPECT_EQ(r.told.size(), static_cast<size_t>(kWatchRoles));
    // The casts need the roles to be numbered from 0 without gaps.
    for (int role = 0; role < kWatchRoles; ++role) {
        EXPECT_EQ(r.states.of(static_cast<WatchRole>(role)).state, WatchState::Ended);
        EXPECT_EQ(r.states.of(static_cast<WatchRole>(role)).reason, "refused");
    }
}

} // namespace
} // namespace kavlet::dictionary
