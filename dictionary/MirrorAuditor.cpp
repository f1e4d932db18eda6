#include "dictionary/MirrorAuditor.h"

#include <hiredis/hiredis.h>

#include <limits>

namespace kavlet::dictionary {

namespace {

// A key sampled every second; the slow listing's pages, each followed by a pause
// kAuditShare times as long as it took (so at most 1 % of the server's time goes to it), and
// long enough for its commands to keep within their share of the pace.
constexpr int kProbeIntervalMs = 1000;
constexpr qint64 kAuditShare = 99;
constexpr qint64 kAuditMinPauseMs = 10;
// A slow page due while other reads are under way waits this long for them.
constexpr int kAuditWaitMs = 100;
constexpr qint64 kAuditMaxPauseMs = 60000;
constexpr int kAuditFirstPauseMs = 1000;

} // namespace

AuditPace& auditPace() {
    static AuditPace pace;
    return pace;
}

MirrorAuditor::MirrorAuditor(Owner& owner, const KeyMirror& mirror)
    : owner_(owner)
    , mirror_(mirror) {
    probeTimer_.setInterval(kProbeIntervalMs);
    QObject::connect(&probeTimer_, &QTimer::timeout, &probeTimer_, [this] { probe(); });
    auditTimer_.setSingleShot(true);
    QObject::connect(&auditTimer_, &QTimer::timeout, &auditTimer_, [this] { auditStep(); });
}

void MirrorAuditor::setConnections(RedisConnection* data, RedisConnection* subscriber) {
    data_ = data;
    subscriber_ = subscriber;
    probeInFlight_ = false;
    probed_.reset();
    sample_.reset();
    auditTimer_.stop();
    pageOpen_ = false;
    if (data_)
        probeTimer_.start();
    else
        probeTimer_.stop();
}

void MirrorAuditor::listingBegun() {
    passClock_.start();
    pageOpen_ = false;
    auditTimer_.stop();
    probed_.reset();
    sample_.reset();
}

void MirrorAuditor::listingDone(bool paced) {
    const int wait = paced ? pause() : kAuditFirstPauseMs;
    pageOpen_ = false;
    auditTimer_.start(wait);
}

void MirrorAuditor::pageRead() {
    if (!pageOpen_)
        return;
    pageOpen_ = false;
    auditTimer_.start(pause());
}

qsizetype MirrorAuditor::keysKnown() const {
    return mirror_.size() + owner_.keysLeftOut();
}

int MirrorAuditor::pause() const {
    const qint64 byCost =
        qBound(kAuditMinPauseMs, pageClock_.elapsed() * kAuditShare, kAuditMaxPauseMs);
    // A third of the pace for the slow listing's commands, the page's own and any others
    // meanwhile: the probe and the connections' heartbeats take up to two thirds of it.
    const qint64 share = qMax(1, auditPace().commandsPerSecond / 3);
    const qint64 byPace =
        static_cast<qint64>(owner_.commandsSent() - commandsBeforePage_) * 1000 / share;
    return static_cast<int>(qMin<qint64>(qMax(byCost, byPace), std::numeric_limits<int>::max()));
}

bool MirrorAuditor::keyRead(const QByteArray& key, bool differed) {
    if (!probed_ || *probed_ != key)
        return false;
    probed_.reset();
    // The sampled key was not as the mirror had it: nor may others be.
    if (differed) {
        confirmSample();
        return true;
    }
    sample_.reset();
    return false;
}

void MirrorAuditor::named(const redisReply& keys) {
    if (!sample_)
        return;
    for (size_t i = 0; i < keys.elements; ++i)
        sample_->named |= !sample_->key || replyView(*keys.element[i]) == *sample_->key;
}

void MirrorAuditor::probe() {
    if (!data_ || probeInFlight_ || !owner_.isIdle())
        return;
    probeInFlight_ = true;
    const quint32 generation = owner_.generation();
    if (!owner_.holdsWholeDatabase()) {
        sampleKey(generation);
        return;
    }
    // Keys gone from the server that the mirror holds are never sampled: their count tells.
    data_->send({"DBSIZE"}, [this, generation](const redisReply& reply) {
        if (generation != owner_.generation()) {
            probeInFlight_ = false;
            return;
        }
        if (reply.type == REDIS_REPLY_INTEGER && reply.integer != keysKnown()) {
            sample_ = Sample{};
            sample_->count = reply.integer;
            confirmSample();
            return;
        }
        sampleKey(generation);
    });
}

void MirrorAuditor::sampleKey(quint32 generation) {
    data_->send({"RANDOMKEY"}, [this, generation](const redisReply& reply) {
        probeInFlight_ = false;
        if (generation == owner_.generation())
            onProbe(reply);
    });
}

void MirrorAuditor::onProbe(const redisReply& reply) {
    if (isError(reply))
        return; // not allowed (an ACL, say): the slow check still runs
    if (reply.type == REDIS_REPLY_NIL) {
        if (!mirror_.isEmpty()) {
            sample_ = Sample{};
            confirmSample();
        }
        return;
    }
    if (reply.type != REDIS_REPLY_STRING) {
        owner_.auditFault(QStringLiteral("RANDOMKEY gave no key"));
        return;
    }
    const QByteArray key = replyBytes(reply);
    if (owner_.isWaiting(key))
        return;
    if (!mirror_.contains(key)) {
        if (owner_.matches(key) && !owner_.isLeftOut(key)) {
            sample_ = Sample{key, false, false, {}};
            confirmSample();
        }
        return;
    }
    sample_ = Sample{key, true, false, {}};
    probed_ = key;
    owner_.readSample(key);
}

void MirrorAuditor::confirmSample() {
    probeInFlight_ = true;
    const quint32 generation = owner_.generation();
    subscriber_->send({"PING"}, [this, generation](const redisReply&) {
        probeInFlight_ = false;
        onSampleConfirmed(generation);
    });
}

void MirrorAuditor::onSampleConfirmed(quint32 generation) {
    if (!sample_ || generation != owner_.generation())
        return;
    const Sample sample = *sample_;
    sample_.reset();
    if (sample.named)
        return;
    if (sample.count) {
        if (*sample.count != keysKnown() && owner_.isIdle())
            owner_.relist(
                QStringLiteral("the server holds %1 keys, the list %2%3: listing afresh")
                    .arg(*sample.count)
                    .arg(mirror_.size())
                    .arg(owner_.keysLeftOut() > 0
                             ? QStringLiteral(" (and %1 left out)").arg(owner_.keysLeftOut())
                             : QString()));
        return;
    }
    if (!sample.key) {
        if (!mirror_.isEmpty())
            owner_.relist(
                QStringLiteral("the server has no key, the list has some: listing afresh"));
        return;
    }
    // Named before it was sampled and not read yet, or (a key the mirror lacked) read since.
    const QByteArray& key = *sample.key;
    if (owner_.isWaiting(key) || (!sample.held && (mirror_.contains(key) || owner_.isLeftOut(key))))
        return;
    owner_.relist(QStringLiteral("a sampled key differs from the list: listing afresh"));
}

void MirrorAuditor::auditStep() {
    if (!data_)
        return;
    if (owner_.isAuditing()) {
        openPage();
        return;
    }
    const qint64 sincePass = passClock_.isValid() ? passClock_.elapsed() : auditPace().fullPassMs;
    if (sincePass < auditPace().fullPassMs) {
        auditTimer_.start(static_cast<int>(auditPace().fullPassMs - sincePass));
        return;
    }
    // The check counts its reads as a listing of its own: only once no older read is under way.
    if (!owner_.isIdle() || probeInFlight_) {
        auditTimer_.start(kAuditWaitMs);
        return;
    }
    passClock_.start();
    owner_.startAudit();
    openPage();
}

// A slow listing's next page, timed so the pause after it can follow its cost.
void MirrorAuditor::openPage() {
    pageClock_.start();
    commandsBeforePage_ = owner_.commandsSent();
    pageOpen_ = true;
    owner_.askAuditPage();
}

} // namespace kavlet::dictionary
