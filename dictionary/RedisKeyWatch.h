#pragma once

#include "contract/DictionaryLink.h"
#include "dictionary/KeyLister.h"
#include "dictionary/KeyMirror.h"
#include "dictionary/MirrorAuditor.h"
#include "dictionary/ReadPipeline.h"
#include "dictionary/WatchConnections.h"
#include "dictionary/WatchStates.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kavlet::dictionary {

// A watch of the keys of one Redis database that match a pattern.
//
// Change feed: a subscriber connection listens on __redis__:invalidate, and the data
// connection turns on CLIENT TRACKING in broadcast mode with its invalidations redirected
// there. The server then names every key that is written, expired, evicted or renamed, and
// sends a null invalidation for a flush, which no keyspace notification reports; and it needs
// no server configuration. Both are up before the listing starts, so nothing written during
// the listing is missed.
//
// Listing: SCAN in pages, each key read with a bounded GETRANGE (non-strings: their type,
// size and a few elements), while invalidations keep arriving; the reads go over two
// connections, the data connection and one more, each key always on the same one so that its
// reads are answered in order. Every key named by the feed is queued once, however often it
// changes before it is read, and read again afterwards; the newest value is what gets
// reported. The mirror keeps each reported key's value, so a re-read that finds the same value
// reports nothing, one that finds the key gone reports its removal. A key the login may not
// read (an ACL's key patterns) is left out of the list and counted, as long as the listings
// and the change feed find it on the server; it is shown once it can be read.
//
// Faults: when any connection is lost (the server stopped, or dropped the subscriber for its
// output buffer, or left a command unanswered for too long), all are closed and made
// again with backoff, and a new listing compares the server with the mirror: changed keys are
// reported changed, vanished ones removed. A flush does the same without reconnecting, and so
// does a backlog of named keys beyond a bound: listing afresh costs less than an unbounded
// queue. A server that is full (maxclients) is a loss too. A server that says "not now"
// (LOADING, BUSY) to a command of the watch is asked again after a pause. Refusals and
// protocol errors are reported as error and stop the watch; so is a SCAN cursor that comes
// back, or a server that leaves the listing unanswered time after time.
//
// Changes the server does not announce (SWAPDB, say) are found by two checks that cost the
// server little: a random key sampled every second and compared with the mirror (a key the
// mirror lacks, a value that differs, or no key while the mirror has some, lists afresh at
// once), and, at most once every ten minutes, a slow listing in small pages that re-reads
// every key and repairs what differs, paced so that an idle server gets at most ten commands a
// second whatever the number of keys.
//
// Following a master (behind sentinels), the server is asked of a locator at every connect
// and must say it is a master (ROLE) before it is listed; moving to another server lists it
// against the mirror like a reconnect, so the mirror never empties on the way.
//
// It is made of four parts, each a class of its own: the connections (WatchConnections), the
// listing and the queue (KeyLister), the reads (ReadPipeline) and the checks (MirrorAuditor).
// The watch holds the mirror and the states, turns what the parts report into events, and
// keeps the reads flowing (pump).
class RedisKeyWatch : public QObject,
                      public DictionaryWatch,
                      private WatchConnections::Owner,
                      private KeyLister::Owner,
                      private ReadPipeline::Owner,
                      private MirrorAuditor::Owner {
    Q_OBJECT

public:
    using Locator = WatchConnections::Locator;

    RedisKeyWatch(const QString& host, quint16 port, int database, const KeyPattern& pattern,
                  ServerLogin login = {});
    ~RedisKeyWatch() override;

    // From now on the server is where locate says (none: not known yet, asked again later),
    // and it is listed only when it says it is a master.
    void followMaster(Locator locate) { connections_.followMaster(std::move(locate)); }
    // Connects afresh, to where the locator says now.
    void relocate() { connections_.relocate(); }

    // As one master of a cluster's: keys are reported as they are (not as display text) to
    // the cluster's watch instead of as this watch's events, and a read that meets a redirect
    // (MOVED, ASK: the key is not this node's now) drops the key silently and says so, with
    // the value it had.
    struct NodeEvents {
        std::function<void(const QByteArray& key, const QString& value)> changed;
        std::function<void(const QByteArray& key, const QString& last)> removed;
        std::function<void(const QByteArray& key, const QByteArray& answer,
                           const std::optional<QString>& last)>
            redirected;
    };
    void setNodeEvents(NodeEvents events) { node_ = std::move(events); }
    // A key that is this node's now (handed over by another): kept with the value last shown,
    // if it was shown, and read (again) soon, with ASKING before each command of the read
    // when asking.
    void adopt(const QByteArray& key, const std::optional<QString>& shown, bool asking);
    bool holds(const QByteArray& key) const { return mirror_.contains(key); }
    // Every key this watch holds with its value; the watch holds none afterwards.
    std::vector<std::pair<QByteArray, QString>> takeMirror();

    // True when the mirror has caught up with everything the server has told so far: the
    // listing is done and no key waits to be read.
    bool isSettled() const;
    qsizetype mirrorSize() const { return mirror_.size(); }

    // Where the watch, or one of its connections, stands, since when and why.
    const StateRecord& state(WatchRole role = WatchRole::Watch) const { return states_.of(role); }
    // Live while the watch and every connection are; else the server, named, with the watch's
    // state, since when it is not live and why.
    LinkHealth health() const override;

    // Tests only: makes the mirror wrong, as the server never said, without reporting it. A
    // value sets or changes the key's entry, none takes it out.
    void setMirrorEntryForTesting(const QByteArray& key, const std::optional<QString>& value);

Q_SIGNALS:
    void stateChanged(kavlet::dictionary::WatchRole role);

private:
    // The connections.
    void connectionsUp() override;
    void connectionsDown() override;
    void messageHeard(const redisReply& message) override;
    void connectionsFailed(const QString& description, int scode) override;

    // The listing.
    void beginListing(const QString& why);
    // Keeps the reads flowing: the next page, the next reads, the end of a slow page.
    void pump();
    void pageListed() override { pump(); }
    void listingDone(bool paced) override;
    void listingHeld(const QString& why) override;
    void listingResumed() override;
    void listingRefused(const redisReply& reply) override;
    void listingFault(const QString& what) override { connections_.protocolFault(what); }
    // The state while up: listing until the listing the mirror waits for is done.
    void enterUpState(const QString& why);

    // The reads.
    void readDone(const QByteArray& key, quint32 generation,
                  std::optional<QByteArrayView> shown) override;
    // The mirror and the events for a read's outcome: true when it differed.
    bool report(const QByteArray& key, std::optional<QByteArrayView> shown);
    void readRefused(const QByteArray& key, quint32 generation, const QString& why) override;
    void readsForbidden(const QString& why) override;
    void readAgain(const QByteArray& key, quint32 generation) override;
    bool takesRedirects() const override { return bool(node_.redirected); }
    void readRedirected(const QByteArray& key, const QByteArray& answer) override;
    void readsHeld(const QString& why) override;
    void readsBack() override;
    void readsDue(const std::vector<std::pair<QByteArray, quint32>>& held) override;
    void readFault(const QString& what) override { connections_.protocolFault(what); }

    // The checks.
    bool isIdle() const override;
    quint32 generation() const override { return lister_.generation(); }
    bool isWaiting(const QByteArray& key) const override { return lister_.isWaiting(key); }
    bool matches(const QByteArray& key) const override { return lister_.matches(key); }
    bool holdsWholeDatabase() const override { return lister_.matchesAll() && !node_.changed; }
    bool isLeftOut(const QByteArray& key) const override { return leftOut_.contains(key); }
    qsizetype keysLeftOut() const override { return leftOut_.size(); }
    void readSample(const QByteArray& key) override;
    void relist(const QString& why) override { beginListing(why); }
    void startAudit() override { lister_.startGeneration(true); }
    void askAuditPage() override { lister_.askPage(); }
    bool isAuditing() const override { return lister_.isScanning() && lister_.isPaced(); }
    quint64 commandsSent() const override {
        return lister_.pagesAsked() + pipeline_.commandsSent();
    }
    void auditFault(const QString& what) override { connections_.protocolFault(what); }

    // The keys left out that the listing just done did not name: they are gone.
    void dropKeysLeftOutGone();

    // What health() tells beyond the states: whether the watch was ever live, the last loss.
    void noteState(WatchRole role);

    // The key as the listener sees it; long keys' texts are kept while they are listed.
    QString textOf(QByteArrayView key) const;

    WatchStates states_;
    bool wasLive_ = false;
    QString lossCause_;
    NodeEvents node_;
    KeyMirror mirror_;
    // Long keys' texts, which take a digest of the whole key to make.
    QHash<QByteArray, QString> longKeyTexts_;
    // The keys the login may not read, each with the generation of the listing that last named
    // it, and the server's words for the first refusal.
    QHash<QByteArray, quint32> leftOut_;
    QString leftOutCause_;
    KeyLister lister_;
    ReadPipeline pipeline_;
    MirrorAuditor auditor_;
    // Last: its connections go first, so no reply reaches the parts above once they go.
    WatchConnections connections_;
};

} // namespace kavlet::dictionary
