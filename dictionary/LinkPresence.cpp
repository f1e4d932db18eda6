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
    backoff_.reset();
    return news;
}

bool LinkPresence::lost() {
    const bool news = connected_;
    connected_ = false;
    retryLater();
    return news;
}

void LinkPresence::retryLater() {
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

} // namespace kavlet::dictionary
