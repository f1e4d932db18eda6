#pragma once

#include "contract/DictionaryLink.h"
#include "dictionary/KeyMirror.h"
#include "dictionary/RedisConnection.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <optional>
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
// reports nothing, one that finds the key gone reports its removal.
//
// Faults: when any connection is lost (the server stopped, or dropped the subscriber for its
// output buffer, or left a command unanswered for too long), all are closed and made
// again with backoff, and a new listing compares the server with the mirror: changed keys are
// reported changed, vanished ones removed. A flush does the same without reconnecting, and so
// does a backlog of named keys beyond a bound: listing afresh costs less than an unbounded
// queue. A server that is full (maxclients) is a loss too. Refusals and
// protocol errors are reported as error and stop the watch; so is a SCAN cursor that comes
// back, or a server that leaves the listing unanswered time after time.
//
// Changes the server does not announce (SWAPDB, say) are found by two checks that cost the
// server little: a random key sampled every second and compared with the mirror (a key the
// mirror lacks, a value that differs, or no key while the mirror has some, lists afresh at
// once), and a slow listing in small pages, each page followed by a pause 99 times as long as
// the page took, that re-reads every key and repairs what differs.
//
// Following a master (behind sentinels), the server is asked of a locator at every connect
// and must say it is a master (ROLE) before it is listed; moving to another server lists it
// against the mirror like a reconnect, so the mirror never empties on the way.
class RedisKeyWatch : public QObject, public DictionaryWatch {
    Q_OBJECT

public:
    using Locator = std::function<std::optional<ServerAddress>()>;

    RedisKeyWatch(const QString& host, quint16 port, int database, const KeyPattern& pattern,
                  ServerLogin login = {});
    ~RedisKeyWatch() override;

    // From now on the server is where locate says (none: not known yet, asked again later),
    // and it is listed only when it says it is a master.
    void followMaster(Locator locate);
    // Connects afresh, to where the locator says now.
    void relocate();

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

    // Tests only: makes the mirror wrong, as the server never said, without reporting it. A
    // value sets or changes the key's entry, none takes it out.
    void setMirrorEntryForTesting(const QByteArray& key, const std::optional<QString>& value);

private:
    // Connecting.
    void start();
    void onSubscriberOpen();
    void onDataOpen();
    void track();
    // The connections the reads are spread over (the data connection the first of them).
    void openReaders();
    void goLive();
    void onClosed(RedisConnection::Closing how, const QString& cause);
    // A handshake reply: true when it may go on.
    bool handshakeOk(const redisReply& reply, const char* step);
    void teardown();
    void retryLater();
    void fail(const QString& description, int scode);
    void protocolFault(const QString& what);

    // Listing and reading.
    void beginListing();
    void startGeneration(bool paced);
    void openPage();
    void pump();
    void scanNext();
    void onScan(quint32 generation, const redisReply& reply);
    void onMessage(const redisReply& reply);
    // Key i of n, of a loop that goes on to keyAt(i + 1): the memory of the keys it comes to
    // next is fetched meanwhile (their bytes, their cells in the mirror, their records there).
    template <typename KeyAt> void prefetchAhead(size_t i, size_t n, KeyAt keyAt) const;
    // Each key an array names (a SCAN page, an invalidation).
    void enqueueNamed(const redisReply& keys);
    void enqueue(QByteArrayView key);
    void read(QByteArray key);
    struct Reader;
    // The connection that reads the key, always the same one while it is up.
    Reader& readerOf(QByteArrayView key);
    // The reply to the reader's oldest read in flight.
    void onHead(Reader& reader, const redisReply& reply);
    void onHead(const QByteArray& key, quint32 generation, const redisReply& reply);
    void onType(const QByteArray& key, quint32 generation, const redisReply& reply);
    // An error reply to one of a read's commands ends the read (true) or lets it go on.
    bool endedByError(const QByteArray& key, quint32 generation, const redisReply& reply);
    void readCollection(const QByteArray& key, quint32 generation, const QByteArray& type);
    // A read that ended: shown is the display text as UTF-8, or none when the key is gone.
    void complete(const QByteArray& key, quint32 generation, std::optional<QByteArrayView> shown);
    void complete(const QByteArray& key, quint32 generation, const QString& value);
    // A read that met a key changing under it: it is read once more.
    void again(const QByteArray& key, quint32 generation);
    // A read that met a server busy for now (loading, a cluster that is down): read again,
    // with every other such key, once the server's back-off is over.
    void later(const QByteArray& key, quint32 generation);
    void readDeferred();
    // A read that met a redirect, in node mode: the key is another node's.
    bool redirected(const QByteArray& key, const QByteArray& answer);
    // One command of a key's read, with ASKING before it where the key is being imported.
    void sendRead(const QByteArray& key, const QList<QByteArray>& command,
                  RedisConnection::ReplyHandler handler);
    // The key as the listener sees it; long keys' texts are kept while they are listed.
    QString textOf(QByteArrayView key) const;

    // Checking the mirror against the server.
    void probe();
    void onProbe(const redisReply& reply);
    // The sample differs from the mirror: lists afresh, unless the feed announces the change
    // by the time it has caught up with the sample (a PING on the subscriber connection comes
    // back after every invalidation the server had sent before it).
    void confirmSample();
    void onSampleConfirmed(quint32 generation);
    void auditStep();
    // The page of a listing that is over: the next SCAN or the end of the listing.
    bool acceptCursor(const QByteArray& cursor, size_t keys);
    void listingDone();

    QString host_;
    quint16 port_;
    const int database_;
    const ServerLogin login_;
    Locator locate_;
    NodeEvents node_;
    QSet<QByteArray> asking_;
    std::vector<QByteArray> deferred_;
    QTimer busyTimer_;
    Backoff busyBackoff_;
    const KeyPattern pattern_;
    // ".*" matches every key (display text has no line breaks): no need to ask.
    const bool matchesAll_;
    // Long keys' texts, which take a digest of the whole key to make.
    QHash<QByteArray, QString> longKeyTexts_;

    RedisConnection* subscriber_ = nullptr;
    RedisConnection* data_ = nullptr;
    long long subscriberId_ = 0;
    bool live_ = false;
    bool failed_ = false;
    // Commands left unanswered since the last listing that came to its end.
    int stalls_ = 0;
    Backoff backoff_;
    QTimer retryTimer_;
    QTimer handshakeTimer_;

    KeyMirror mirror_;
    // Keys waiting to be read, each once, in the order they were named: those the mirror
    // holds are marked there, the others kept in pending_.
    QSet<QByteArray> pending_;
    std::deque<QByteArray> queue_;
    qint64 queuedBytes_ = 0;
    quint32 generation_ = 0;
    QByteArray cursor_;
    QSet<QByteArray> cursorsSeen_; // in this listing
    int emptyPages_ = 0;           // in this listing
    bool scanning_ = false;
    bool paced_ = false; // the listing is the slow check, not one the mirror waits for
    bool scanInFlight_ = false;
    int readsInFlight_ = 0;
    // The GETRANGEs sent on each reader's connection, in order: their replies come in that
    // order, so the handler of each needs nothing of its own.
    struct Read {
        QByteArray key;
        quint32 generation;
    };
    struct Reader {
        RedisConnection* connection = nullptr;
        std::deque<Read> reads;
    };
    std::vector<Reader> readers_;
    size_t readersOpen_ = 0;

    QTimer probeTimer_;
    bool probeInFlight_ = false;
    std::optional<QByteArray> probed_; // the sampled key being read
    // The sampled key (none: any key, for a server that has none) while its check waits for
    // the feed, and whether the feed has named it since it was sampled.
    struct Sample {
        std::optional<QByteArray> key;
        bool held = false; // in the mirror when it was sampled
        bool named = false;
    };
    std::optional<Sample> sample_;
    QTimer auditTimer_;
    bool pageOpen_ = false; // a page of the slow check is being read
    QElapsedTimer pageClock_;
};

} // namespace kavlet::dictionary
