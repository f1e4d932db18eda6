/*
 * Keeps one record per watch role and tells the owner through a callback when a record's state or
 * reason changes. Times are monotonic milliseconds, so setting the system clock does not disturb
 * them; they become wall-clock times only when shown to a person.
 */
#include "dictionary/WatchStates.h"

#include <QDeadlineTimer>

namespace kavlet::dictionary {

const char* stateName(WatchState state) {
    switch (state) {
    case WatchState::Connecting:
        return "connecting";
    case WatchState::LoggingIn:
        return "logging in";
    case WatchState::Tracking:
        return "tracking";
    case WatchState::Listing:
        return "listing";
    case WatchState::Live:
        return "live";
    case WatchState::Retrying:
        return "retrying";
    case WatchState::Ended:
        return "ended";
    }
    return "unknown";
}

const char* roleName(WatchRole role) {
    switch (role) {
    case WatchRole::Watch:
        return "watch";
    case WatchRole::Subscriber:
        return "subscriber";
    case WatchRole::Data:
        return "data";
    case WatchRole::Reader:
        return "reader";
    }
    return "unknown";
}

// Counts back from now: with the monotonic clock at 45000, a mark of 40000 gives the wall time
// five seconds ago.
QDateTime wallClockOf(qint64 monotonicMs) {
    return QDateTime::currentDateTime().addMSecs(monotonicMs -
                                                 QDeadlineTimer::current().deadline());
}

WatchStates::WatchStates(Changed changed)
    : changed_(std::move(changed)) {
    const qint64 now = QDeadlineTimer::current().deadline();
    for (StateRecord& record : records_) {
        record.sinceMs = now;
        record.notLiveSinceMs = now;
    }
}

// The callback runs after the record is updated, so it may read the new state. Live left at 6000
// for Retrying, then Connecting at 8000, gives sinceMs 8000 but notLiveSinceMs still 6000.
void WatchStates::enter(WatchRole role, WatchState state, const QString& reason) {
    StateRecord& record = records_[index(role)];
    if (record.state == state && record.reason == reason)
        return;
    if (record.state != state) {
        const qint64 now = QDeadlineTimer::current().deadline();
        if (record.state == WatchState::Live)
            record.notLiveSinceMs = now;
        record.state = state;
        record.sinceMs = now;
    }
    record.reason = reason;
    if (changed_)
        changed_(role);
}

bool WatchStates::allLive() const {
    for (const StateRecord& record : records_) {
        if (record.state != WatchState::Live)
            return false;
    }
    return true;
}

// Roles change one by one, so a callback for an early role still sees the later ones in their old
// state.
void WatchStates::enterAll(WatchState state, const QString& reason) {
    for (int role = 0; role < kWatchRoles; ++role)
        enter(static_cast<WatchRole>(role), state, reason);
}

} // namespace kavlet::dictionary
