/*
 * Keeps one server's connection state in a few flags, with a single-shot timer that runs the next
 * attempt. up(), lost() and fail() return whether they changed that state, so a caller can raise
 * each event once. Failure is final: nothing here clears failed_.
 */
#include "dictionary/LinkPresence.h"

namespace kavlet::dictionary {

LinkPresence::LinkPresence(std::function<void()> attempt)
    : attempt_(std::move(attempt)) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
        if (!failed_)
            attempt_();
    });
}

bool LinkPresence::up() {
    const bool news = !connected_;
    connected_ = true;
    everConnected_ = true;
    retrying_ = false;
    backoff_.reset();
    return news;
}

bool LinkPresence::lost(const QString& cause) {
    const bool news = connected_;
    connected_ = false;
    retrying_ = true;
    // Further lost attempts keep the first time, so health() tells since when the server is gone.
    if (news)
        notLiveSince_ = QDateTime::currentDateTime();
    if (!cause.isEmpty())
        cause_ = cause;
    retryLater();
    return news;
}

void LinkPresence::away() {
    if (connected_)
        notLiveSince_ = QDateTime::currentDateTime();
    connected_ = false;
}

void LinkPresence::retryLater() {
    // Starting a running timer replaces its pending timeout, so at most one attempt is due.
    if (!failed_)
        timer_.start(backoff_.next());
}

bool LinkPresence::fail() {
    const bool news = !failed_;
    failed_ = true;
    connected_ = false;
    timer_.stop();
    return news;
}

LinkHealth LinkPresence::health(const QString& name) const {
    LinkHealth health;
    if (connected_)
        return health;
    health.live = false;
    LinkPart part;
    part.name = name;
    part.state = QString::fromLatin1(failed_                       ? "ended"
                                     : everConnected_ || retrying_ ? "retrying"
                                                                   : "connecting");
    part.reason = cause_;
    part.since = notLiveSince_;
    health.notLive.append(part);
    return health;
}

} // namespace kavlet::dictionary
