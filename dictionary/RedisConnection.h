#pragma once

#include "dictionary/ReplyGuard.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include "dictionary/ServerLogin.h"

#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>

class QTcpSocket;
struct redisReader;
struct redisReply;

namespace kavlet::dictionary {

class ReplyArena;

// One connection to a Redis server, driven on the event loop: QTcpSocket carries the bytes,
// hiredis formats the commands and reads the replies. Replies go to the handler given with
// each command, in order; Pub/Sub messages go to the message handler.
//
// Work is paced: at most a bounded number of reply elements and bytes is handled per turn of
// the event loop, and the socket's read buffer is bounded, so a flood from the server neither
// freezes the window nor grows memory (the kernel's buffers push back on the server instead).
// A reply larger than any this program asks for is a protocol error before it is buffered.
//
// With a login, connected() comes once the TLS handshake and AUTH have succeeded; a server
// that refuses them closes the connection with Refused (its answer, or what failed in TLS),
// one that answers "not now" with TurnedAway.
//
// A connection is used once: after closed() it is dead and its owner makes a new one.
class RedisConnection : public QObject {
    Q_OBJECT

public:
    using ReplyHandler = std::function<void(const redisReply& reply)>;

    enum class Closing {
        ConnectFailed, // never connected: the server is not there, did not answer, or is full
        TurnedAway,    // reached, but the login was answered "not now" (loading its data, busy
                       // with a script): a server that will answer soon
        Lost,          // was connected, the connection went away
        ProtocolError, // the server sent something that is not a valid reply
        Refused,       // the TLS handshake or the login failed: the cause says why
        TimedOut,      // a command was not answered within the reply timeout
    };

    // The most one reply may hold: enough for a page of keys with one very long key name.
    static constexpr qint64 kMaxReplyBytes = 128 * 1024 * 1024;
    static constexpr qint64 kMaxReplyElements = 1024 * 1024;

    explicit RedisConnection(QObject* parent = nullptr);
    ~RedisConnection() override;

    // Connects and logs in; reached() and connected(), or closed(ConnectFailed, TurnedAway or
    // Refused, cause) follow.
    void open(const QString& host, quint16 port, const ServerLogin& login = {});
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
    // From now on, while no command waits for its reply, a PING after quietMs without a word
    // from the server, to be answered (or anything else heard) within deadlineMs, else the
    // connection ends as Lost: a frozen server keeps its connections open and says nothing,
    // and a connection that asks nothing would never notice. 0 turns it off.
    void setHeartbeat(int quietMs, int deadlineMs);

    // Closes without any further signal or handler.
    void close();

Q_SIGNALS:
    // The server is reached (over TLS, the handshake is done); the login follows, if any.
    void reached();
    void connected();
    void closed(kavlet::dictionary::RedisConnection::Closing how, const QString& cause);

private:
    enum class State { Idle, Connecting, LoggingIn, Open, Closed };

    void onConnected();
    void logIn();
    void onLoggedIn(const redisReply& reply);
    void onSocketError();
    QString tlsFailure() const;
    // A cause of the peer's closing, with the likely reason when a plain connection heard
    // nothing at all: a server that wants TLS takes the first command for a broken handshake.
    QString closedByPeer(const QString& cause) const;
    bool isReading() const { return state_ == State::Open || state_ == State::LoggingIn; }
    void onDisconnected();
    void scheduleProcessing();
    // Handles buffered replies; with drain, all of them regardless of pacing.
    void process(bool drain);
    void dispatch(const redisReply& reply);
    void finish(Closing how, const QString& cause);
    void sendArgv(int argc, const char** argv, const size_t* lengths, ReplyHandler handler);
    // Writes the commands waiting in the socket now.
    void writeOut();
    void onReplyTimeout();
    void onHeartbeat();

    QTcpSocket* socket_ = nullptr;
    // The reader builds its replies in the arena, which is emptied once each has been handled.
    std::unique_ptr<ReplyArena> arena_;
    redisReader* reader_ = nullptr;
    int dispatching_ = 0; // replies being handled (a handler may run an event loop of its own)
    State state_ = State::Idle;
    std::deque<ReplyHandler> handlers_;
    ReplyHandler messageHandler_;
    ServerLogin login_;
    ReplyGuard guard_{kMaxReplyBytes, kMaxReplyElements};
    QByteArray unread_; // the start of a reply that has not ended yet
    QTimer connectTimer_;
    QTimer replyTimer_;
    int replyTimeoutMs_ = 0;
    // Since the last reply, or since the command sent when none was waiting: the reply
    // deadline counts from there.
    QElapsedTimer sinceProgress_;
    quint64 repliesHandled_ = 0;
    QTimer heartbeatTimer_;
    int heartbeatQuietMs_ = 0;
    int heartbeatDeadlineMs_ = 0;
    // Since the server last sent a byte, or since the heartbeat's PING was sent.
    QElapsedTimer sinceHeard_;
    bool pinging_ = false;
    QByteArray command_; // the command being written, its room kept for the next
    bool processingScheduled_ = false;
    bool writing_ = false; // inside writeOut()
    QString lostCause_;
    QString tlsErrors_;
    bool unknownIssuer_ = false; // among the TLS errors: a certificate signed by none trusted
    bool heardFrom_ = false;     // any byte read from the server
};

// Helpers for reading replies.
QByteArray replyBytes(const redisReply& reply);
// The bytes of a string, status or error reply where they lie, valid while it is handled;
// empty for other replies.
QByteArrayView replyView(const redisReply& reply);
bool isError(const redisReply& reply);
// An error reply whose code (its first word) is code, "NOAUTH" for one.
bool isErrorCode(const redisReply& reply, const char* code);
// An error that says "not now" (the server is still loading its data, busy, ...).
bool isTransientError(const redisReply& reply);
// The server has as many clients as it takes (maxclients).
bool isServerFull(const redisReply& reply);

// Delays between reconnection attempts: short at first, doubling up to a ceiling. A second at
// most, so a server that is back is found within a second, however long it was away.
class Backoff {
public:
    explicit Backoff(int longestMs = 1000)
        : longestMs_(longestMs) {}
    int next() {
        const int delay = delay_;
        delay_ = qMin(delay_ * 2, longestMs_);
        return delay;
    }
    void reset() { delay_ = kFirstMs; }

private:
    static constexpr int kFirstMs = 100;
    int longestMs_;
    int delay_ = kFirstMs;
};

} // namespace kavlet::dictionary
