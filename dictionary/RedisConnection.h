#pragma once

#include "dictionary/ReplyGuard.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <initializer_list>

class QTcpSocket;
struct redisReader;
struct redisReply;

namespace kavlet::dictionary {

// One connection to a Redis server, driven on the event loop: QTcpSocket carries the bytes,
// hiredis formats the commands and reads the replies. Replies go to the handler given with
// each command, in order; Pub/Sub messages go to the message handler.
//
// Work is paced: at most a bounded number of reply elements and bytes is handled per turn of
// the event loop, and the socket's read buffer is bounded, so a flood from the server neither
// freezes the window nor grows memory (the kernel's buffers push back on the server instead).
// A reply larger than any this program asks for is a protocol error before it is buffered.
//
// A connection is used once: after closed() it is dead and its owner makes a new one.
class RedisConnection : public QObject {
    Q_OBJECT

public:
    using ReplyHandler = std::function<void(const redisReply& reply)>;

    enum class Closing {
        ConnectFailed, // never connected: the server is not there or did not answer
        Lost,          // was connected, the connection went away
        ProtocolError, // the server sent something that is not a valid reply
        TimedOut,      // a command was not answered within the reply timeout
    };

    // The most one reply may hold: enough for a page of keys with one very long key name.
    static constexpr qint64 kMaxReplyBytes = 128 * 1024 * 1024;
    static constexpr qint64 kMaxReplyElements = 1024 * 1024;

    explicit RedisConnection(QObject* parent = nullptr);
    ~RedisConnection() override;

    // Connects; connected() or closed(ConnectFailed, cause) follows.
    void open(const QString& host, quint16 port);
    bool isOpen() const { return state_ == State::Open; }

    // Sends a command; handler gets its reply. Only once connected.
    void send(std::initializer_list<QByteArrayView> args, ReplyHandler handler);
    void sendList(const QList<QByteArray>& args, ReplyHandler handler);
    // Pub/Sub "message" pushes, on a subscribed connection.
    void setMessageHandler(ReplyHandler handler) { messageHandler_ = std::move(handler); }
    // Commands sent whose replies have not been handled yet.
    qsizetype pendingReplies() const { return static_cast<qsizetype>(handlers_.size()); }

    // From now on a command not answered within ms (with no other reply meanwhile) ends the
    // connection with TimedOut; 0, the default, waits for ever.
    void setReplyTimeout(int ms);

    // Closes without any further signal or handler.
    void close();

Q_SIGNALS:
    void connected();
    void closed(kavlet::dictionary::RedisConnection::Closing how, const QString& cause);

private:
    enum class State { Idle, Connecting, Open, Closed };

    void onConnected();
    void onSocketError();
    void onDisconnected();
    void scheduleProcessing();
    // Handles buffered replies; with drain, all of them regardless of pacing.
    void process(bool drain);
    void dispatch(const redisReply& reply);
    void finish(Closing how, const QString& cause);
    void sendArgv(int argc, const char** argv, const size_t* lengths, ReplyHandler handler);
    void onReplyTimeout();

    QTcpSocket* socket_ = nullptr;
    redisReader* reader_ = nullptr;
    State state_ = State::Idle;
    std::deque<ReplyHandler> handlers_;
    ReplyHandler messageHandler_;
    ReplyGuard guard_{kMaxReplyBytes, kMaxReplyElements};
    QByteArray unread_; // the start of a reply that has not ended yet
    QTimer connectTimer_;
    QTimer replyTimer_;
    int replyTimeoutMs_ = 0;
    quint64 repliesHandled_ = 0;
    bool processingScheduled_ = false;
    QString lostCause_;
};

// Helpers for reading replies.
QByteArray replyBytes(const redisReply& reply);
bool isError(const redisReply& reply);
// An error reply whose code (its first word) is code, "NOAUTH" for one.
bool isErrorCode(const redisReply& reply, const char* code);
// An error that says "not now" (the server is still loading its data, busy, ...).
bool isTransientError(const redisReply& reply);
// The server has as many clients as it takes (maxclients).
bool isServerFull(const redisReply& reply);

// Delays between reconnection attempts: short at first, doubling up to a ceiling.
class Backoff {
public:
    int next() {
        const int delay = delay_;
        delay_ = qMin(delay_ * 2, kLongestMs);
        return delay;
    }
    void reset() { delay_ = kFirstMs; }

private:
    static constexpr int kFirstMs = 100;
    static constexpr int kLongestMs = 2000;
    int delay_ = kFirstMs;
};

} // namespace kavlet::dictionary
