/*
 * Keeps a mirror of the matching keys in step with one Redis database and reports each difference
 * as an event. Keys found by SCAN and keys named by invalidations join one queue; pump() moves
 * them from there to the read pipeline, and the answers come back through readDone() to report(),
 * which compares them with the mirror. Each read carries the generation of the listing it was sent
 * under, and an answer from an older generation is ignored, because the newer listing reads the
 * keys afresh. Finished reads call pump() again, which keeps the queue moving without a timer
 * here.
 */
#include "dictionary/RedisKeyWatch.h"

#include "dictionary/ValueText.h"

#include <hiredis/hiredis.h>

namespace kavlet::dictionary {

RedisKeyWatch::RedisKeyWatch(const QString& host, quint16 port, int database,
                             const KeyPattern& pattern, ServerLogin login)
    : states_([this](WatchRole role) {
        // Noted before the signals, so a handler that calls health() already gets the new loss
        // cause.
        noteState(role);
        Q_EMIT stateChanged(role);
        raiseHealthChanged();
    })
    , lister_(*this, mirror_, pattern)
    , pipeline_(*this, mirror_)
    , auditor_(*this, mirror_)
    , connections_(*this, states_, host, port, database, std::move(login)) {
    // Started only in the body, when the lister, the pipeline and the auditor exist, since the
    // callbacks of the connections use all three.
    connections_.start();
}

RedisKeyWatch::~RedisKeyWatch() = default;

// The reason of a loss is copied because the states entered while reconnecting replace the record
// that held it.
void RedisKeyWatch::noteState(WatchRole role) {
    if (role != WatchRole::Watch)
        return;
    const StateRecord& record = states_.of(role);
    if (record.state == WatchState::Live)
        wasLive_ = true;
    else if (record.state == WatchState::Retrying)
        lossCause_ = record.reason;
}

LinkHealth RedisKeyWatch::health() const {
    LinkHealth health;
    health.keys = mirror_.size();
    health.keysLeftOut = leftOut_.size();
    health.leftOutCause = leftOutCause_;
    // The counts above are filled in first, so a live watch also tells how many keys are left out
    // and why.
    if (states_.allLive())
        return health;
    health.live = false;
    const StateRecord& watch = states_.of(WatchRole::Watch);
    LinkPart part;
    part.name = connections_.serverText();
    // Coming up again after a loss is still retrying, for the cause of the loss.
    const bool again =
        wasLive_ && (watch.state == WatchState::Connecting ||
                     watch.state == WatchState::LoggingIn || watch.state == WatchState::Tracking);
    // For example, a watch that was live, lost its server and is now Connecting is shown as
    // Retrying with the reason of the loss. On the very first connect it is shown as Connecting
    // with its own reason. Listing is shown as itself in both cases.
    part.state = QString::fromLatin1(stateName(again ? WatchState::Retrying : watch.state));
    part.reason = again ? lossCause_ : watch.reason;
    part.since = wallClockOf(watch.notLiveSinceMs);
    part.keys = mirror_.size();
    part.unfinishedListings = connections_.unfinishedListings();
    part.unfinishedCause = connections_.unfinishedCause();
    health.notLive.append(part);
    return health;
}

void RedisKeyWatch::adopt(const QByteArray& key, const std::optional<QString>& shown, bool asking) {
    if (connections_.hasFailed())
        return;
    // A key never shown needs no entry: it is reported if the read finds it.
    if (shown && !mirror_.contains(key))
        mirror_.update(key, shown->toUtf8(), 0); // read by no listing yet
    // Must come before the key is queued, since pump() may send its read at once.
    if (asking)
        pipeline_.ask(key);
    // Not up: the next listing reads it with every key it has not seen.
    if (connections_.isUp()) {
        lister_.enqueue(key);
        pump();
    }
}

std::vector<std::pair<QByteArray, QString>> RedisKeyWatch::takeMirror() {
    std::vector<std::pair<QByteArray, QString>> held;
    held.reserve(static_cast<size_t>(mirror_.size()));
    mirror_.forEach([&held](QByteArrayView key, QByteArrayView value) {
        held.emplace_back(key.toByteArray(), QString::fromUtf8(value));
    });
    // The loop above copied the bytes, as the views it was given point into the mirror and do not
    // outlive this call.
    mirror_.clear();
    longKeyTexts_.clear();
    leftOut_.clear();
    return held;
}

// A paced check between two pages counts as settled, because the mirror is already complete then;
// a page in flight does not, as it may still name keys.
bool RedisKeyWatch::isSettled() const {
    return connections_.isUp() && (!lister_.isScanning() || lister_.isPaced()) &&
           !lister_.isPageInFlight() && lister_.isQueueEmpty() && pipeline_.inFlight() == 0;
}

void RedisKeyWatch::setMirrorEntryForTesting(const QByteArray& key,
                                             const std::optional<QString>& value) {
    if (!value) {
        mirror_.remove(key);
        longKeyTexts_.remove(key);
        return;
    }
    mirror_.update(key, value->toUtf8(), lister_.generation());
    if (key.size() > kKeyPreviewBytes)
        longKeyTexts_.insert(key, keyText(key));
}

// ---- the connections ----

void RedisKeyWatch::connectionsUp() {
    // The parts get their connections before beginListing(), whose pump() may ask for a page and
    // send reads straight away.
    lister_.setConnection(&connections_.data());
    pipeline_.setConnections(connections_.readers());
    auditor_.setConnections(&connections_.data(), &connections_.subscriber());
    beginListing(QStringLiteral("listing the keys"));
}

void RedisKeyWatch::connectionsDown() {
    // What was in flight is gone with the connections; the next listing reads everything.
    lister_.setConnection(nullptr);
    // The mirror and the keys left out stay as they are, so the next listing reports only what
    // changed in the meantime.
    pipeline_.setConnections({});
    auditor_.setConnections(nullptr, nullptr);
}

// A pub/sub message is an array of kind, channel and payload, so this needs a reply with at least
// three elements.
void RedisKeyWatch::messageHeard(const redisReply& message) {
    static const QByteArray channel = QByteArrayLiteral("__redis__:invalidate");
    if (replyBytes(*message.element[1]) != channel)
        return;
    const redisReply& payload = *message.element[2];
    // A flush heard before the connections are up needs no listing of its own, as connectionsUp()
    // begins one.
    if (payload.type == REDIS_REPLY_NIL) {
        // A flush (of any database): every key may be gone.
        if (connections_.isUp())
            beginListing(QStringLiteral("a flush: listing afresh"));
        return;
    }
    if (payload.type != REDIS_REPLY_ARRAY) {
        connections_.protocolFault(QStringLiteral("an invalidation without keys"));
        return;
    }
    auditor_.named(payload);
    lister_.enqueueNamed(payload);
    pump();
}

void RedisKeyWatch::connectionsFailed(const QString& description, int scode) {
    raiseError(description, scode);
}

// ---- the listing ----

void RedisKeyWatch::beginListing(const QString& why) {
    states_.enterAll(WatchState::Listing, why);
    // Not paced, so the state leaves Live until this listing is done. Reads still in flight belong
    // to the previous generation and no longer touch the mirror.
    lister_.startGeneration(false);
    auditor_.listingBegun();
    pump();
}

void RedisKeyWatch::pump() {
    if (!connections_.isUp())
        return;
    if (lister_.isOverBacklog()) {
        // A flood of changes: what waits is dropped, and the listing reads it all anyway.
        lister_.dropQueue();
        // beginListing() calls pump() itself, so the queue has to be empty by now or that inner
        // call would end up in this branch again. It also does the rest of the work, hence the
        // return.
        beginListing(QStringLiteral("more keys named than can wait: listing afresh"));
        return;
    }
    // In a paced check the auditor is told once the page and all its reads are done, and the next
    // page is asked through askAuditPage(), which is what lets it set the pace.
    if (lister_.wantsPage())
        lister_.askPage();
    else if (isAuditing() && !lister_.isPageInFlight() && lister_.isQueueEmpty() &&
             pipeline_.inFlight() == 0)
        auditor_.pageRead();
    const quint32 generation = lister_.generation();
    // Keys that find no room stay queued until a finished read calls pump() again.
    while (pipeline_.hasRoom() && !lister_.isQueueEmpty()) {
        QByteArray key = lister_.take();
        // Named by this listing: still on the server, whatever its read says.
        if (!leftOut_.isEmpty()) {
            if (const auto it = leftOut_.find(key); it != leftOut_.end())
                *it = generation;
        }
        pipeline_.read(std::move(key), generation);
    }
}

void RedisKeyWatch::listingDone(bool paced) {
    connections_.listingCompleted();
    // Done before the state turns Live, so that the health reported with that change no longer
    // counts keys that are gone.
    dropKeysLeftOutGone();
    // A paced check runs while the watch is Live, so its end changes no state.
    if (!paced)
        states_.enterAll(WatchState::Live, QStringLiteral("listed"));
    auditor_.listingDone(paced);
}

void RedisKeyWatch::dropKeysLeftOutGone() {
    const qsizetype before = leftOut_.size();
    const quint32 generation = lister_.generation();
    leftOut_.removeIf([this, generation](const QHash<QByteArray, quint32>::iterator& it) {
        // When listing 7 ends, an entry marked 7 stays and one marked 6 goes, unless the key is
        // queued: then its read decides.
        return it.value() != generation && !lister_.isWaiting(it.key());
    });
    if (leftOut_.size() != before)
        raiseHealthChanged();
}

void RedisKeyWatch::enterUpState(const QString& why) {
    // A paced scan counts as Live, since it only checks a mirror that is already complete.
    const bool listing = lister_.isScanning() && !lister_.isPaced();
    states_.enter(WatchRole::Watch, listing ? WatchState::Listing : WatchState::Live, why);
    states_.enter(WatchRole::Data, listing ? WatchState::Listing : WatchState::Live, why);
}

void RedisKeyWatch::listingHeld(const QString& why) {
    states_.enter(WatchRole::Watch, WatchState::Retrying, why);
    states_.enter(WatchRole::Data, WatchState::Retrying, why);
}

void RedisKeyWatch::listingResumed() {
    enterUpState(QStringLiteral("the server answers again"));
}

void RedisKeyWatch::listingRefused(const redisReply& reply) {
    connections_.fail(QStringLiteral("The dictionary server at %1 refused to list its keys: %2")
                          .arg(connections_.serverText(), QString::fromUtf8(replyBytes(reply))),
                      DictionaryScode::ServerRefused);
}

// ---- the reads ----

void RedisKeyWatch::readDone(const QByteArray& key, quint32 generation,
                             std::optional<QByteArrayView> shown) {
    // An outdated answer changes nothing, but pump() still has to run, because the read has freed
    // its place in the pipeline.
    if (generation == lister_.generation()) {
        // An answer that finds no key also ends the refusal, so the key stops being counted as
        // left out.
        if (!leftOut_.isEmpty() && leftOut_.remove(key))
            raiseHealthChanged();
        const bool differed = report(key, shown);
        if (auditor_.keyRead(key, differed))
            return;
    }
    pump();
}

bool RedisKeyWatch::report(const QByteArray& key, std::optional<QByteArrayView> shown) {
    if (shown) {
        // With "a" in the mirror, reading "a" again reports nothing and reading "b" reports a
        // change. The generation is passed in both cases, so that an unchanged key counts as read
        // by this listing too.
        if (!mirror_.update(key, *shown, lister_.generation()))
            return false;
        if (key.size() > kKeyPreviewBytes && !longKeyTexts_.contains(key))
            longKeyTexts_.insert(key, keyText(key));
        const QString value = QString::fromUtf8(*shown);
        if (node_.changed)
            node_.changed(key, value);
        else
            raiseKeyChanged(textOf(key), value);
        return true;
    }
    const std::optional<QByteArray> last = mirror_.remove(key);
    // A key that was not in the mirror was not shown, so there is no removal to report.
    if (!last)
        return false;
    // Taken before the cached text is removed, or a long key would need its digest made again.
    const QString text = textOf(key);
    longKeyTexts_.remove(key);
    if (node_.removed)
        node_.removed(key, QString::fromUtf8(*last));
    else
        raiseKeyRemoved(text, QString::fromUtf8(*last));
    return true;
}

void RedisKeyWatch::readRefused(const QByteArray& key, quint32 generation, const QString& why) {
    if (generation == lister_.generation()) {
        // A key refused again only gets a newer generation: the size stays the same and no health
        // event is raised for it.
        const qsizetype before = leftOut_.size();
        leftOut_.insert(key, generation);
        if (leftOutCause_.isEmpty())
            leftOutCause_ = why;
        // Shown before the login lost the right to read it: no key of the list now.
        const bool differed = report(key, std::nullopt);
        if (leftOut_.size() != before)
            raiseHealthChanged();
        if (auditor_.keyRead(key, differed))
            return;
    }
    pump();
}

// Here the login may not run the read commands at all, so the watch fails instead of leaving the
// keys out one by one as readRefused() does.
void RedisKeyWatch::readsForbidden(const QString& why) {
    connections_.fail(QStringLiteral("The dictionary server at %1 cannot read values: %2 "
                                     "(reading them takes the right to run getrange or substr)")
                          .arg(connections_.serverText(), why),
                      DictionaryScode::ServerRefused);
}

void RedisKeyWatch::readAgain(const QByteArray& key, quint32 generation) {
    // A key from an older generation is not queued again, because the current listing reads it
    // anyway.
    if (generation == lister_.generation())
        lister_.enqueue(key);
    pump();
}

// There is no generation check, as a redirect tells where the key lives whichever listing asked.
// The key leaves the mirror without a removal event, and its last value goes along so that the new
// owner can adopt it. Needs node_.redirected to be set, which takesRedirects() tells.
void RedisKeyWatch::readRedirected(const QByteArray& key, const QByteArray& answer) {
    std::optional<QString> last;
    if (const std::optional<QByteArray> value = mirror_.remove(key)) {
        last = QString::fromUtf8(*value);
        longKeyTexts_.remove(key);
    }
    node_.redirected(key, answer, last);
    pump();
}

void RedisKeyWatch::readsHeld(const QString& why) {
    // Data keeps its state here, unlike in listingHeld(), where the listing itself is waiting.
    states_.enter(WatchRole::Watch, WatchState::Retrying, why);
}

void RedisKeyWatch::readsBack() {
    enterUpState(QStringLiteral("the server answers again"));
}

void RedisKeyWatch::readsDue(const std::vector<std::pair<QByteArray, quint32>>& held) {
    for (const auto& [key, generation] : held) {
        if (generation == lister_.generation())
            lister_.enqueue(key);
    }
    // Called once after the loop, so the keys are all queued before the first is sent.
    pump();
}

// ---- the checks ----

bool RedisKeyWatch::isIdle() const {
    // Differs from isSettled() in that a page in flight does not count.
    return connections_.isUp() && (!lister_.isScanning() || lister_.isPaced()) &&
           lister_.isQueueEmpty() && pipeline_.inFlight() == 0;
}

void RedisKeyWatch::readSample(const QByteArray& key) {
    // Skips the queue, and carries the current generation so that readDone() accepts the answer.
    pipeline_.read(key, lister_.generation());
}

QString RedisKeyWatch::textOf(QByteArrayView key) const {
    if (key.size() <= kKeyPreviewBytes)
        return displayText(key);
    const auto it = longKeyTexts_.constFind(key.toByteArray());
    // A long key can lack a cached text, for instance one taken in by adopt() that has not changed
    // since; its text is then made on the spot.
    return it != longKeyTexts_.cend() ? *it : keyText(key);
}

} // namespace kavlet::dictionary
