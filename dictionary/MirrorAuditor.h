#pragma once

#include "dictionary/KeyMirror.h"
#include "dictionary/RedisConnection.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <optional>

struct redisReply;

namespace kavlet::dictionary {

// How gently the checks go. Settings, not constants, so a test can have a slow listing sooner.
struct AuditPace {
    // The most commands a second the checks send on average, whatever the number of keys.
    int commandsPerSecond = 10;
    // The least time from the start of one reading of every key (a listing) to the next.
    int fullPassMs = 10 * 60 * 1000;
};
AuditPace& auditPace();

// The checks of a watch's mirror against its server, for changes the server does not announce
// (SWAPDB, say), at a cost to an idle server of a few commands a second:
// - the probe: every second, while nothing else is being read, a RANDOMKEY is compared with the
//   mirror, and, where the mirror holds the whole database, DBSIZE with its size (and the keys
//   the login may not read). A key the
//   mirror lacks, a value that differs, no key while the mirror has some, or a count that
//   differs lists afresh, unless the change feed names the key by the time a PING on the subscriber
//   comes back (it follows every invalidation sent before it: the sample often arrives before
//   the invalidation of its own change);
// - the slow listing: at most once every fullPassMs, pages of 10 keys, each read and followed
//   by a pause that keeps its commands to a third of commandsPerSecond (the probe and the
//   heartbeats have the rest),
//   and at least 99 times as long as the page took; it re-reads every key and repairs what
//   differs.
class MirrorAuditor {
public:
    class Owner {
    public:
        virtual ~Owner() = default;
        // Nothing but the slow listing is being listed or read: a sample means something.
        virtual bool isIdle() const = 0;
        virtual quint32 generation() const = 0;
        // Named and not read yet.
        virtual bool isWaiting(const QByteArray& key) const = 0;
        virtual bool matches(const QByteArray& key) const = 0;
        // The mirror is to hold every key of the database (pattern ".*", a server of its own).
        virtual bool holdsWholeDatabase() const = 0;
        // Keys the server has that the login may not read, which the mirror never holds.
        virtual bool isLeftOut(const QByteArray& key) const = 0;
        virtual qsizetype keysLeftOut() const = 0;
        virtual void readSample(const QByteArray& key) = 0;
        virtual void relist(const QString& why) = 0;
        // The slow listing: start it, or ask for its next page.
        virtual void startAudit() = 0;
        virtual void askAuditPage() = 0;
        virtual bool isAuditing() const = 0;
        // Every command the listing and the reads have sent so far.
        virtual quint64 commandsSent() const = 0;
        virtual void auditFault(const QString& what) = 0;
    };

    MirrorAuditor(Owner& owner, const KeyMirror& mirror);

    // The connections to probe on (none: down, and every check under way is forgotten).
    void setConnections(RedisConnection* data, RedisConnection* subscriber);

    // A listing the mirror waits for begins: the checks wait for its end.
    void listingBegun();
    // A listing ended; the next slow page follows after its pause.
    void listingDone(bool paced);
    // The keys of a slow listing's page are all read: the pause follows.
    void pageRead();
    // A read ended; differed: the mirror had it wrong. True when that was the sample's and the
    // owner need not go on (the sample's check goes on instead).
    bool keyRead(const QByteArray& key, bool differed);
    // Keys the feed names (an invalidation's array).
    void named(const redisReply& keys);

private:
    void probe();
    void sampleKey(quint32 generation);
    void onProbe(const redisReply& reply);
    void confirmSample();
    void onSampleConfirmed(quint32 generation);
    void auditStep();
    void openPage();
    int pause() const;
    // The keys the server is known to have: the mirror's and those left out.
    qsizetype keysKnown() const;

    Owner& owner_;
    const KeyMirror& mirror_;
    RedisConnection* data_ = nullptr;
    RedisConnection* subscriber_ = nullptr;

    QTimer probeTimer_;
    bool probeInFlight_ = false;
    std::optional<QByteArray> probed_; // the sampled key being read
    // The sampled key (none: any key, for a server that has none or a count that differs)
    // while its check waits for the feed, and whether the feed has named it since it was
    // sampled.
    struct Sample {
        std::optional<QByteArray> key;
        bool held = false; // in the mirror when it was sampled
        bool named = false;
        std::optional<long long> count; // the server's count of keys, unlike the mirror's
    };
    std::optional<Sample> sample_;
    QTimer auditTimer_;
    bool pageOpen_ = false; // a page of the slow check is being read
    QElapsedTimer pageClock_;
    quint64 commandsBeforePage_ = 0;
    // Since the last reading of every key began.
    QElapsedTimer passClock_;
};

} // namespace kavlet::dictionary
