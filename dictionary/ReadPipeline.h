#pragma once

#include "dictionary/KeyMirror.h"
#include "dictionary/RedisConnection.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QTimer>

#include <deque>
#include <optional>
#include <utility>
#include <vector>

struct redisReply;

namespace kavlet::dictionary {

// The reads of a watch: each key read with a bounded GETRANGE (other types: TYPE, a size and
// a few elements), or SUBSTR, the same read, where the login may not run GETRANGE; many reads
// in flight, spread over the watch's read connections by the key's hash so that the reads of
// one key are answered in the order they were sent. The reads sent on a connection are
// matched to its replies by order, so a read's handler keeps nothing of its own.
//
// A reply that says "not now" (LOADING, BUSY, a cluster that is down) holds the reads: the
// key is read again, with every other such key, once a pause that doubles up to 2 s is over.
// A key the login may not read (NOPERM, an ACL's key patterns) is told apart from the keys
// read.
class ReadPipeline {
public:
    class Owner {
    public:
        virtual ~Owner() = default;
        // A read that ended: shown is the display text as UTF-8, or none when the key is gone.
        virtual void readDone(const QByteArray& key, quint32 generation,
                              std::optional<QByteArrayView> shown) = 0;
        // The login may not read the key (why: the server's words): it is no key of the list.
        virtual void readRefused(const QByteArray& key, quint32 generation, const QString& why) = 0;
        // The login may run neither GETRANGE nor SUBSTR: it can read no value at all.
        virtual void readsForbidden(const QString& why) = 0;
        // A read that met the key changing under it: it is to be read once more.
        virtual void readAgain(const QByteArray& key, quint32 generation) = 0;
        // Whether a read that meets MOVED or ASK hands its key over (a cluster node's watch),
        // and the handing over: the key is another node's.
        virtual bool takesRedirects() const = 0;
        virtual void readRedirected(const QByteArray& key, const QByteArray& answer) = 0;
        // The server said "not now" (why) to a read, the first time since a read last ended,
        // and a read has ended since.
        virtual void readsHeld(const QString& why) = 0;
        virtual void readsBack() = 0;
        // The pause is over: the keys held, to be read again.
        virtual void readsDue(const std::vector<std::pair<QByteArray, quint32>>& held) = 0;
        virtual void readFault(const QString& what) = 0;
    };

    ReadPipeline(Owner& owner, const KeyMirror& mirror);

    // The connections to read on (none: down, and every read in flight is forgotten).
    void setConnections(const std::vector<RedisConnection*>& connections);
    // A read of the key for the listing of generation.
    void read(QByteArray key, quint32 generation);
    // Reads of the key carry ASKING before each command until one ends (a key being imported).
    void ask(const QByteArray& key) { asking_.insert(key); }
    int inFlight() const { return inFlight_; }
    bool isHeld() const { return holdTimer_.isActive(); }
    // Another read may be sent now.
    bool hasRoom() const;
    quint64 commandsSent() const { return commandsSent_; }

private:
    struct Read {
        QByteArray key;
        quint32 generation;
        bool substr; // read with SUBSTR, not GETRANGE
    };
    struct Reader {
        RedisConnection* connection = nullptr;
        std::deque<Read> reads;
    };

    Reader& readerOf(QByteArrayView key);
    // The reply to the reader's oldest read in flight.
    void onHead(Reader& reader, const redisReply& reply);
    void onHead(const QByteArray& key, quint32 generation, bool substr, const redisReply& reply);
    // The login may not run the command the value was read with: the other one, else none.
    void onValueReadRefused(const QByteArray& key, quint32 generation, bool substr,
                            const redisReply& reply);
    void onType(const QByteArray& key, quint32 generation, const redisReply& reply);
    // An error reply to one of a read's commands ends the read (true) or lets it go on.
    bool endedByError(const QByteArray& key, quint32 generation, const redisReply& reply);
    void readCollection(const QByteArray& key, quint32 generation, const QByteArray& type);
    // One command of a key's read, with ASKING before it where the key is being imported.
    void sendRead(const QByteArray& key, const QList<QByteArray>& command,
                  RedisConnection::ReplyHandler handler);
    void done(const QByteArray& key, quint32 generation, std::optional<QByteArrayView> shown);
    void done(const QByteArray& key, quint32 generation, const QString& value);
    void refused(const QByteArray& key, quint32 generation, const redisReply& reply);
    // A read that ended, whatever it found.
    void ended(const QByteArray& key);
    void again(const QByteArray& key, quint32 generation);
    void hold(const QByteArray& key, quint32 generation, const redisReply& reply);
    void resume();
    bool redirected(const QByteArray& key, const QByteArray& answer);
    void fault(const QString& what);

    Owner& owner_;
    const KeyMirror& mirror_;
    std::vector<Reader> readers_;
    int inFlight_ = 0;
    QSet<QByteArray> asking_;
    std::vector<std::pair<QByteArray, quint32>> held_;
    QTimer holdTimer_;
    // A server loading its data or running a script answers again soon, and the list should
    // be equal to it soon after: a held command is tried again at least every half second.
    Backoff holdBackoff_{500};
    bool holding_ = false;
    quint64 commandsSent_ = 0;
    // Values are read with SUBSTR since GETRANGE was refused; switched: the value read changed
    // to the other command, and no value read has run since.
    bool substr_ = false;
    bool switched_ = false;
};

} // namespace kavlet::dictionary
