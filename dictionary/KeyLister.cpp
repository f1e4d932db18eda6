#include "dictionary/KeyLister.h"

#include "dictionary/ValueText.h"

#include <hiredis/hiredis.h>

namespace kavlet::dictionary {

namespace {

// Keys asked for by one SCAN page, and the queue length under which the next page is asked
// for: together with the reads in flight they bound what the listing holds. The next page is
// asked for before the reads of the last one, so the server always has work queued.
constexpr int kScanCount = 1000;
constexpr size_t kScanLowWater = 4000;
// The slow listing's pages: small, so that each is a short burst for the server.
constexpr int kAuditCount = 10;
// Keys named and waiting to be read that the mirror does not hold, and their bytes, beyond
// which the watch lists afresh: far more than one page of the listing holds, which must never
// reach them.
constexpr size_t kBacklogKeys = 200000;
constexpr qint64 kBacklogBytes = 2 * RedisConnection::kMaxReplyBytes;
// A page without keys visits at least ten times its COUNT of empty slots: so many of them in
// one listing are no real keyspace.
constexpr int kMaxEmptyPages = 10000;

} // namespace

KeyLister::KeyLister(Owner& owner, KeyMirror& mirror, const KeyPattern& pattern)
    : owner_(owner)
    , mirror_(mirror)
    , pattern_(pattern)
    , matchesAll_(pattern.text() == QLatin1String(".*")) {
    holdTimer_.setSingleShot(true);
    QObject::connect(&holdTimer_, &QTimer::timeout, &holdTimer_, [this] { askPage(); });
}

void KeyLister::setConnection(RedisConnection* data) {
    data_ = data;
    if (data_)
        return;
    // What was in flight is gone with the connections; the next listing reads everything.
    dropQueue();
    scanning_ = false;
    paced_ = false;
    scanInFlight_ = false;
    holdTimer_.stop();
    held_ = false;
}

void KeyLister::startGeneration(bool paced) {
    ++generation_;
    mirror_.beginGeneration(generation_);
    cursor_ = QByteArrayLiteral("0");
    cursorsSeen_.clear();
    emptyPages_ = 0;
    scanning_ = true;
    paced_ = paced;
    if (paced || !matchesAll_)
        return;
    // Room for every key at once spares the mirror its rehashing while it fills.
    data_->send({"DBSIZE"}, [this](const redisReply& reply) {
        if (reply.type == REDIS_REPLY_INTEGER)
            mirror_.reserve(static_cast<qsizetype>(reply.integer));
    });
}

bool KeyLister::wantsPage() const {
    return scanning_ && !paced_ && !isPageInFlight() && queue_.size() < kScanLowWater;
}

void KeyLister::askPage() {
    scanInFlight_ = true;
    ++pagesAsked_;
    const quint32 generation = generation_;
    data_->send({"SCAN", cursor_, "COUNT", QByteArray::number(paced_ ? kAuditCount : kScanCount)},
                [this, generation](const redisReply& reply) { onPage(generation, reply); });
}

void KeyLister::onPage(quint32 generation, const redisReply& reply) {
    scanInFlight_ = false;
    if (generation != generation_) {
        owner_.pageListed(); // a flush started a new listing meanwhile
        return;
    }
    if (isTransientError(reply)) {
        // Loading its data, or running a script: it will answer soon.
        if (!held_) {
            held_ = true;
            owner_.listingHeld(
                QStringLiteral("SCAN: %1").arg(QString::fromUtf8(replyBytes(reply))));
        }
        holdTimer_.start(holdBackoff_.next());
        return;
    }
    if (isError(reply)) {
        owner_.listingRefused(reply);
        return;
    }
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 2 ||
        reply.element[0]->type != REDIS_REPLY_STRING ||
        reply.element[1]->type != REDIS_REPLY_ARRAY) {
        owner_.listingFault(QStringLiteral("SCAN gave no cursor and keys"));
        return;
    }
    holdBackoff_.reset();
    if (held_) {
        held_ = false;
        owner_.listingResumed();
    }
    const redisReply& keys = *reply.element[1];
    const QByteArray cursor = replyBytes(*reply.element[0]);
    if (!acceptCursor(cursor, keys.elements))
        return;
    enqueueNamed(keys);
    cursor_ = cursor;
    if (cursor_ == "0")
        finish();
    owner_.pageListed();
}

bool KeyLister::acceptCursor(const QByteArray& cursor, size_t keys) {
    bool number = false;
    cursor.toULongLong(&number);
    if (!number) {
        owner_.listingFault(QStringLiteral("SCAN gave a cursor that is no number"));
        return false;
    }
    // A cursor given twice would lead round the same pages for ever.
    if (cursor != "0") {
        const qsizetype before = cursorsSeen_.size();
        cursorsSeen_.insert(cursor);
        if (cursorsSeen_.size() == before) {
            owner_.listingFault(QStringLiteral("SCAN gave the cursor %1 twice in one listing")
                                    .arg(QString::fromLatin1(cursor)));
            return false;
        }
    }
    if (keys == 0 && ++emptyPages_ > kMaxEmptyPages) {
        owner_.listingFault(
            QStringLiteral("SCAN gave %1 pages without a key and no end").arg(kMaxEmptyPages));
        return false;
    }
    return true;
}

void KeyLister::finish() {
    scanning_ = false;
    cursorsSeen_.clear();
    // Keys the mirror holds that this listing has not read yet may have gone: read them.
    mirror_.forEachStale([this](QByteArrayView key) { enqueue(key); });
    const bool paced = paced_;
    paced_ = false;
    owner_.listingDone(paced);
}

void KeyLister::enqueueNamed(const redisReply& keys) {
    const auto keyAt = [&keys](size_t i) { return replyView(*keys.element[i]); };
    for (size_t i = 0; i < keys.elements; ++i) {
        prefetchAhead(mirror_, i, keys.elements, keyAt);
        const redisReply& name = *keys.element[i];
        if (name.type == REDIS_REPLY_INTEGER)
            enqueue(replyBytes(name));
        else
            enqueue(replyView(name));
    }
}

bool KeyLister::matches(QByteArrayView key) const {
    return matchesAll_ || mirror_.contains(key) || pattern_.matches(keyText(key));
}

void KeyLister::enqueue(QByteArrayView key) {
    if (!matchesAll_ && !mirror_.contains(key) && !pattern_.matches(keyText(key)))
        return;
    switch (mirror_.queue(key)) {
    case KeyMirror::Queued::Now:
        queue_.push_back(key.toByteArray());
        return;
    case KeyMirror::Queued::Already:
        return;
    case KeyMirror::Queued::NotHeld:
        break;
    }
    const QByteArray owned = key.toByteArray();
    const qsizetype before = pending_.size();
    pending_.insert(owned);
    if (pending_.size() != before) {
        queue_.push_back(owned);
        queuedBytes_ += key.size();
    }
}

QByteArray KeyLister::take() {
    // Keys the mirror does not hold (pending) are not looked up there.
    if (pending_.isEmpty())
        prefetchAhead(mirror_, 0, queue_.size(),
                      [this](size_t i) { return QByteArrayView(queue_[i]); });
    QByteArray key = std::move(queue_.front());
    queue_.pop_front();
    // Few keys are pending at a time: that set is asked first, the large mirror after.
    if (!pending_.isEmpty() && pending_.remove(key))
        queuedBytes_ -= key.size();
    else
        mirror_.unqueue(key);
    return key;
}

bool KeyLister::isWaiting(const QByteArray& key) const {
    return pending_.contains(key) || mirror_.isQueued(key);
}

bool KeyLister::isOverBacklog() const {
    // Keys the mirror holds wait at most once each, however long the burst that names them;
    // only keys it does not hold can pile up without end.
    return static_cast<size_t>(pending_.size()) > kBacklogKeys || queuedBytes_ > kBacklogBytes;
}

void KeyLister::dropQueue() {
    queue_.clear();
    pending_.clear();
    mirror_.unqueueAll();
    queuedBytes_ = 0;
}

} // namespace kavlet::dictionary
