#pragma once

#include "contract/DictionaryLink.h"
#include "dictionary/KeyMirror.h"
#include "dictionary/RedisConnection.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QTimer>

#include <deque>

struct redisReply;

namespace kavlet::dictionary {

// Key i of n, of a loop that goes on to keyAt(i + 1): the memory of the keys it comes to next
// is fetched meanwhile (their bytes, their cells in the mirror, their records there).
template <typename KeyAt>
inline void prefetchAhead(const KeyMirror& mirror, size_t i, size_t n, KeyAt keyAt) {
    // At a million keys nearly every lookup misses the caches; these distances let the memory
    // arrive in time without crowding the caches.
    constexpr size_t kBytesAhead = 24;
    constexpr size_t kCellAhead = 16;
    constexpr size_t kRecordAhead = 8;
    if (i + kBytesAhead < n)
        __builtin_prefetch(keyAt(i + kBytesAhead).data());
    if (i + kCellAhead < n)
        mirror.prefetch(keyAt(i + kCellAhead), KeyMirror::Ahead::Cell);
    if (i + kRecordAhead < n)
        mirror.prefetch(keyAt(i + kRecordAhead), KeyMirror::Ahead::Record);
}

// The listing of a watch and the queue of keys waiting to be read.
//
// A listing is SCAN in pages (COUNT 1000; 100 for the slow listing of the audit), the next
// page asked for while the queue is short. Every key named (by a page or by the change feed)
// waits once in the queue, however often it is named before it is read: those the mirror
// holds are marked there, the others kept in a set of their own. A listing is a generation
// of the mirror: at its end, the keys it did not name are queued too, to be read (and found
// gone). A server that says "not now" (LOADING, BUSY) to a page is asked the same page again
// after a pause.
class KeyLister {
public:
    class Owner {
    public:
        virtual ~Owner() = default;
        // A page came in (more keys wait, or the listing is over).
        virtual void pageListed() = 0;
        // The last page came in.
        virtual void listingDone(bool paced) = 0;
        // The server said "not now" to a page (why), or takes pages again.
        virtual void listingHeld(const QString& why) = 0;
        virtual void listingResumed() = 0;
        virtual void listingRefused(const redisReply& reply) = 0;
        virtual void listingFault(const QString& what) = 0;
    };

    KeyLister(Owner& owner, KeyMirror& mirror, const KeyPattern& pattern);

    // The connection the pages are asked on; none while the watch is down, which drops the
    // queue and the listing.
    void setConnection(RedisConnection* data);

    // A new listing, a new generation of the mirror: reads already under way may have seen the
    // keys before a flush, and their results are not counted for it. Paced: the audit's.
    void startGeneration(bool paced);
    quint32 generation() const { return generation_; }
    bool isScanning() const { return scanning_; }
    bool isPaced() const { return paced_; }
    bool isPageInFlight() const { return scanInFlight_ || holdTimer_.isActive(); }
    // A listing the mirror waits for, with a page to ask for now: the queue is short.
    bool wantsPage() const;
    void askPage();
    quint64 pagesAsked() const { return pagesAsked_; }

    // A key named: queued once, if it matches (or is held).
    void enqueue(QByteArrayView key);
    // Each key an array names (a SCAN page, an invalidation).
    void enqueueNamed(const redisReply& keys);
    bool isQueueEmpty() const { return queue_.empty(); }
    // The oldest key waiting, taken off the queue. Only when the queue is not empty.
    QByteArray take();
    bool isWaiting(const QByteArray& key) const;
    // More keys that the mirror does not hold wait than a fresh listing would cost.
    bool isOverBacklog() const;
    void dropQueue();

    // A key the watch would list: every key for ".*", else the ones the pattern matches or the
    // mirror holds.
    bool matches(QByteArrayView key) const;
    bool matchesAll() const { return matchesAll_; }

private:
    void onPage(quint32 generation, const redisReply& reply);
    // The page of a listing that is over: the next SCAN or the end of the listing.
    bool acceptCursor(const QByteArray& cursor, size_t keys);
    void finish();

    Owner& owner_;
    KeyMirror& mirror_;
    const KeyPattern pattern_;
    // ".*" matches every key (display text has no line breaks): no need to ask.
    const bool matchesAll_;
    RedisConnection* data_ = nullptr;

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
    quint64 pagesAsked_ = 0;
    // A page the server said "not now" to, asked again when this runs out.
    QTimer holdTimer_;
    // A server loading its data or running a script answers again soon, and the list should
    // be equal to it soon after: a held command is tried again at least every half second.
    Backoff holdBackoff_{500};
    bool held_ = false;
};

} // namespace kavlet::dictionary
