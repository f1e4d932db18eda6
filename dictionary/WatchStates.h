#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <array>
#include <functional>

namespace kavlet::dictionary {

// Where a key watch, or one of its connections, stands.
enum class WatchState {
    Connecting, // the connection is being made
    LoggingIn,  // reached: TLS, AUTH and the first commands (SELECT, SUBSCRIBE, ...)
    Tracking,   // the change feed is being turned on
    Listing,    // up, and a listing the mirror waits for is under way
    Live,       // up, and every page of the listing came back
    Retrying,   // lost, refused for now or told to wait: tried again after a pause
    Ended,      // failed for good, or closed
};

// The connections of a watch by what they are for, and the watch as a whole.
enum class WatchRole {
    Watch,      // the watch itself
    Subscriber, // hears the invalidations
    Data,       // tracks, lists and reads
    Reader,     // the second connection the reads are spread over
};
inline constexpr int kWatchRoles = 4;

const char* stateName(WatchState state);
const char* roleName(WatchRole role);
// A time of the monotonic clock (QDeadlineTimer::current()) on the wall clock, for a person.
QDateTime wallClockOf(qint64 monotonicMs);

// A state, since when (milliseconds of the monotonic clock, as QDeadlineTimer::current() tells it)
// and why. notLiveSinceMs is when it last left Live (or was made), kept through the states in
// between, so "not live since" is one field.
struct StateRecord {
    WatchState state = WatchState::Connecting;
    qint64 sinceMs = 0;
    qint64 notLiveSinceMs = 0;
    QString reason;
};

// The states of a watch and its connections. Every change goes through enter(), which
// records it and tells the owner.
class WatchStates {
public:
    using Changed = std::function<void(WatchRole role)>;

    explicit WatchStates(Changed changed);

    const StateRecord& of(WatchRole role) const { return records_[index(role)]; }
    // The watch and every connection live: the list follows the server.
    bool allLive() const;
    // A state entered again keeps its time; only a new reason is recorded.
    void enter(WatchRole role, WatchState state, const QString& reason);
    // The same for the watch and every connection.
    void enterAll(WatchState state, const QString& reason);

private:
    static size_t index(WatchRole role) { return static_cast<size_t>(role); }

    std::array<StateRecord, kWatchRoles> records_;
    Changed changed_;
};

} // namespace kavlet::dictionary
