#pragma once

#include "contract/DictionaryLink.h"
#include "dictionary/RedisConnection.h"

#include <QDateTime>
#include <QString>

#include <QTimer>

#include <functional>

namespace kavlet::dictionary {

// Whether a dictionary link's server is there, as every link keeps it: tried, up, lost and
// tried again after a pause (100 ms doubling to 2 s), or failed for good. The link raises its
// events as the answers say.
class LinkPresence {
public:
    // attempt: what trying (again) does; never called once failed.
    explicit LinkPresence(std::function<void()> attempt);

    bool isConnected() const { return connected_; }
    bool everConnected() const { return everConnected_; }
    bool hasFailed() const { return failed_; }

    // The first attempt, from the event loop, so no event is raised inside the link's call.
    void start() { timer_.start(0); }
    // The server is there: true when it was not (serverConnected is news).
    bool up();
    // It is not there, or turned this attempt away for now (cause: why, if known): tried again
    // after a pause; true when it was up (connectionLost is news).
    bool lost(const QString& cause = {});
    // The server is being changed on purpose: not connected until up() again, with no loss
    // to tell.
    void away();
    // Tried again after a pause, whatever the state.
    void retryLater();
    // Failed for good: true the first time (the error is news).
    bool fail();
    // Live while connected; else the server, named, not live since it was lost (or first
    // tried), with the last cause: "connecting" until an attempt was lost or turned away, then
    // "retrying", "ended" once failed.
    LinkHealth health(const QString& name) const;

private:
    std::function<void()> attempt_;
    bool connected_ = false;
    bool everConnected_ = false;
    bool failed_ = false;
    bool retrying_ = false; // lost (or turned away) since it was last up
    QDateTime notLiveSince_ = QDateTime::currentDateTime();
    QString cause_;
    Backoff backoff_;
    QTimer timer_;
};

} // namespace kavlet::dictionary
