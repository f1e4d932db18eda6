#include "dictionary/RedisConnection.h"

#include "dictionary/Timeouts.h"

#include <QMetaObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTcpSocket>
#include <QVarLengthArray>

#include <hiredis/hiredis.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace kavlet::dictionary {

namespace {

// Unread bytes Qt keeps before it stops reading the socket (and TCP pushes back).
constexpr qint64 kReadBufferSize = 1 << 20;
constexpr qint64 kReadChunk = 64 * 1024;
// Reply elements (a key named in a reply is one) and bytes handled per turn of the event loop,
// so the window stays responsive whatever one reply holds.
constexpr qint64 kItemsPerTurn = 2000;
constexpr qint64 kBytesPerTurn = 1 << 20;
// Commands waiting to be written, beyond which they go out at once rather than after this
// turn: replies handled in a long turn send commands all along, and a server kept waiting for
// them meanwhile would have run dry by its end. About what a server reads of a connection at
// once.
constexpr qint64 kWriteAtOnce = 16 * 1024;

// The reply and every element in it.
qint64 itemsIn(const redisReply& reply) {
    qint64 items = 1;
    if (reply.type == REDIS_REPLY_ARRAY) {
        for (size_t i = 0; i < reply.elements; ++i)
            items += itemsIn(*reply.element[i]);
    }
    return items;
}

// The server's certificate chain ends at no certificate this side trusts.
bool isUnknownIssuer(const QSslError& error) {
    switch (error.error()) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted:
        return true;
    default:
        return false;
    }
}

} // namespace

// Where the reader builds replies: blocks handed out in order and all taken back at once
// when the reply has been handled, so a page of a thousand keys costs no thousand
// allocations. The reply guard bounds what one reply can take.
class ReplyArena {
public:
    void* take(std::size_t size) {
        size = (size + 7) & ~std::size_t{7};
        if (size > kBlockSize / 4) {
            large_.emplace_back(static_cast<char*>(std::malloc(size)));
            return large_.back().get();
        }
        while (block_ < blocks_.size() && used_ + size > kBlockSize) {
            ++block_;
            used_ = 0;
        }
        if (block_ == blocks_.size()) {
            blocks_.emplace_back(static_cast<char*>(std::malloc(kBlockSize)));
            if (!blocks_.back()) {
                blocks_.pop_back();
                return nullptr;
            }
            used_ = 0;
        }
        void* at = blocks_[block_].get() + used_;
        used_ += size;
        return at;
    }
    // Every reply taken back; a few blocks are kept for the next ones.
    void clear() {
        large_.clear();
        if (blocks_.size() > kBlocksKept)
            blocks_.resize(kBlocksKept);
        block_ = 0;
        used_ = 0;
    }

private:
    struct Free {
        void operator()(char* block) const { std::free(block); }
    };
    using Block = std::unique_ptr<char, Free>;
    static constexpr std::size_t kBlockSize = 64 * 1024;
    static constexpr std::size_t kBlocksKept = 4;
    std::vector<Block> blocks_;
    std::vector<Block> large_;
    std::size_t block_ = 0;
    std::size_t used_ = 0;
};

namespace {

// hiredis' own reply objects, made in the connection's arena (the reader's private data).
redisReply* newReply(const redisReadTask* task, int type, std::size_t extra = 0) {
    auto* reply = static_cast<redisReply*>(
        static_cast<ReplyArena*>(task->privdata)->take(sizeof(redisReply) + extra));
    if (!reply)
        return nullptr;
    *reply = redisReply{};
    reply->type = type;
    if (task->parent) {
        auto* parent = static_cast<redisReply*>(task->parent->obj);
        parent->element[task->idx] = reply;
    }
    return reply;
}

void* newString(const redisReadTask* task, char* bytes, size_t length) {
    redisReply* reply = newReply(task, task->type, length + 1);
    if (!reply)
        return nullptr;
    reply->str = reinterpret_cast<char*>(reply + 1);
    std::memcpy(reply->str, bytes, length);
    reply->str[length] = '\0';
    reply->len = length;
    return reply;
}

void* newArray(const redisReadTask* task, int elements) {
    const auto count = static_cast<std::size_t>(elements > 0 ? elements : 0);
    redisReply* reply = newReply(task, REDIS_REPLY_ARRAY, count * sizeof(redisReply*));
    if (!reply)
        return nullptr;
    reply->elements = count;
    if (count > 0) {
        reply->element = reinterpret_cast<redisReply**>(reply + 1);
        std::memset(reply->element, 0, count * sizeof(redisReply*));
    }
    return reply;
}

void* newInteger(const redisReadTask* task, long long value) {
    redisReply* reply = newReply(task, REDIS_REPLY_INTEGER);
    if (reply)
        reply->integer = value;
    return reply;
}

void* newNil(const redisReadTask* task) {
    return newReply(task, REDIS_REPLY_NIL);
}

void freeNothing(void*) {}

redisReplyObjectFunctions arenaReplies = {newString, newArray, newInteger, newNil, freeNothing};

} // namespace

QByteArrayView replyView(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_STATUS ||
        reply.type == REDIS_REPLY_ERROR)
        return QByteArrayView(reply.str, static_cast<qsizetype>(reply.len));
    return {};
}

QByteArray replyBytes(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_STATUS ||
        reply.type == REDIS_REPLY_ERROR)
        return QByteArray(reply.str, static_cast<qsizetype>(reply.len));
    if (reply.type == REDIS_REPLY_INTEGER)
        return QByteArray::number(reply.integer);
    return {};
}

bool isError(const redisReply& reply) {
    return reply.type == REDIS_REPLY_ERROR;
}

bool isErrorCode(const redisReply& reply, const char* code) {
    const size_t n = std::strlen(code);
    return isError(reply) && reply.len >= n && std::memcmp(reply.str, code, n) == 0 &&
           (reply.len == n || reply.str[n] == ' ');
}

bool isTransientError(const redisReply& reply) {
    for (const char* code : {"LOADING", "BUSY", "MASTERDOWN", "TRYAGAIN"}) {
        if (isErrorCode(reply, code))
            return true;
    }
    return false;
}

bool isServerFull(const redisReply& reply) {
    // A cluster node says "max number of clients + cluster connections reached".
    return isError(reply) && replyView(reply).startsWith("ERR max number of clients");
}

RedisConnection::RedisConnection(QObject* parent)
    : QObject(parent)
    , arena_(std::make_unique<ReplyArena>())
    , reader_(redisReaderCreateWithFunctions(&arenaReplies)) {
    reader_->privdata = arena_.get();
    connectTimer_.setSingleShot(true);
    connect(&connectTimer_, &QTimer::timeout, this, [this] {
        finish(Closing::ConnectFailed,
               QStringLiteral("no answer within %1").arg(secondsText(timeouts().connectMs)));
    });
    replyTimer_.setSingleShot(true);
    connect(&replyTimer_, &QTimer::timeout, this, &RedisConnection::onReplyTimeout);
    heartbeatTimer_.setSingleShot(true);
    connect(&heartbeatTimer_, &QTimer::timeout, this, &RedisConnection::onHeartbeat);
}

RedisConnection::~RedisConnection() {
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
    }
    redisReaderFree(reader_);
}

void RedisConnection::open(const QString& host, quint16 port, const ServerLogin& login) {
    if (state_ != State::Idle)
        return;
    state_ = State::Connecting;
    login_ = login;
    QSslSocket* tls = login.tls ? new QSslSocket(this) : nullptr;
    socket_ = tls ? tls : new QTcpSocket(this);
    socket_->setReadBufferSize(kReadBufferSize);
    if (tls) {
        QSslConfiguration configuration = tls->sslConfiguration();
        if (!login.caCertificates.isEmpty())
            configuration.setCaCertificates(login.caCertificates);
        if (!login.certificate.isNull()) {
            configuration.setLocalCertificate(login.certificate);
            configuration.setPrivateKey(login.key);
        }
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        tls->setSslConfiguration(configuration);
        connect(tls, &QSslSocket::encrypted, this, &RedisConnection::onConnected);
        connect(tls, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            QStringList texts;
            for (const QSslError& error : errors) {
                texts.append(error.errorString());
                unknownIssuer_ = unknownIssuer_ || isUnknownIssuer(error);
            }
            tlsErrors_ = texts.join(QStringLiteral("; "));
        });
    } else {
        connect(socket_, &QTcpSocket::connected, this, &RedisConnection::onConnected);
    }
    connect(socket_, &QTcpSocket::errorOccurred, this, &RedisConnection::onSocketError);
    connect(socket_, &QTcpSocket::disconnected, this, &RedisConnection::onDisconnected);
    // Replies are handled as they arrive; only what is left over after a turn's share waits
    // for the next turn.
    connect(socket_, &QTcpSocket::readyRead, this, [this] {
        if (writing_)
            scheduleProcessing();
        else if (!processingScheduled_)
            process(false);
    });
    connectTimer_.start(timeouts().connectMs);
    if (tls)
        tls->connectToHostEncrypted(host, port);
    else
        socket_->connectToHost(host, port);
}

void RedisConnection::onConnected() {
    if (state_ != State::Connecting)
        return;
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket_->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    Q_EMIT reached();
    if (state_ != State::Connecting)
        return; // closed by its owner meanwhile
    if (login_.needsAnswer()) {
        state_ = State::LoggingIn;
        logIn();
        return;
    }
    connectTimer_.stop();
    state_ = State::Open;
    Q_EMIT connected();
}

void RedisConnection::logIn() {
    // Over TLS a PING without a login still shows that the server took the handshake: one
    // that wants a client certificate may only close the connection after it.
    const QByteArray user = login_.user.toUtf8();
    const QByteArray password = login_.password.toUtf8();
    ReplyHandler handler = [this](const redisReply& reply) { onLoggedIn(reply); };
    if (password.isEmpty())
        send({"PING"}, std::move(handler));
    else if (user.isEmpty())
        send({"AUTH", password}, std::move(handler));
    else
        send({"AUTH", user, password}, std::move(handler));
}

void RedisConnection::onLoggedIn(const redisReply& reply) {
    // A server that is full, loading or busy answers every newcomer so: not this login's
    // refusal, and one to try again.
    if (isTransientError(reply)) {
        finish(Closing::TurnedAway, QString::fromUtf8(replyBytes(reply)));
        return;
    }
    if (isServerFull(reply)) {
        finish(Closing::ConnectFailed, QString::fromUtf8(replyBytes(reply)));
        return;
    }
    if (isError(reply)) {
        finish(Closing::Refused, QString::fromUtf8(replyBytes(reply)));
        return;
    }
    connectTimer_.stop();
    state_ = State::Open;
    Q_EMIT connected();
}

QString RedisConnection::closedByPeer(const QString& cause) const {
    if (login_.tls || heardFrom_ || !unread_.isEmpty() || socket_->bytesAvailable() > 0)
        return cause;
    return cause + QStringLiteral(" before any reply; the server may want TLS (rediss://)");
}

QString RedisConnection::tlsFailure() const {
    QString signer;
    if (unknownIssuer_)
        signer = login_.caCertificates.isEmpty()
                     ? QStringLiteral(": the server's certificate is not signed by any of the "
                                      "system's CAs; give its CA with --cacert")
                     : QStringLiteral(": the server's certificate is not signed by the CA "
                                      "given with --cacert");
    if (!tlsErrors_.isEmpty())
        return QStringLiteral("the TLS login failed: certificate verify failed%1 (%2)")
            .arg(signer, tlsErrors_);
    if (socket_->error() == QAbstractSocket::RemoteHostClosedError || state_ == State::LoggingIn)
        return QStringLiteral("the TLS login failed: the server closed the connection during the "
                              "handshake (does it require a client certificate?)");
    return QStringLiteral("the TLS login failed: %1").arg(socket_->errorString());
}

void RedisConnection::onSocketError() {
    if (writing_) {
        QMetaObject::invokeMethod(this, &RedisConnection::onSocketError, Qt::QueuedConnection);
        return;
    }
    if (state_ == State::Connecting || state_ == State::LoggingIn) {
        const QAbstractSocket::SocketError error = socket_->error();
        const bool tlsRefused =
            login_.tls && (state_ == State::LoggingIn || !tlsErrors_.isEmpty() ||
                           error == QAbstractSocket::RemoteHostClosedError ||
                           error == QAbstractSocket::SslHandshakeFailedError ||
                           error == QAbstractSocket::SslInternalError ||
                           error == QAbstractSocket::SslInvalidUserDataError);
        if (tlsRefused)
            finish(Closing::Refused, tlsFailure());
        else if (state_ == State::LoggingIn && error == QAbstractSocket::RemoteHostClosedError)
            finish(Closing::ConnectFailed, closedByPeer(socket_->errorString()));
        else
            finish(Closing::ConnectFailed, socket_->errorString());
    } else if (state_ == State::Open) {
        lostCause_ = socket_->error() == QAbstractSocket::RemoteHostClosedError
                         ? closedByPeer(socket_->errorString())
                         : socket_->errorString();
        // Some errors end the connection without a disconnected() of their own.
        if (socket_->state() != QAbstractSocket::ConnectedState)
            QMetaObject::invokeMethod(this, &RedisConnection::onDisconnected, Qt::QueuedConnection);
    }
}

void RedisConnection::onDisconnected() {
    if (writing_) {
        QMetaObject::invokeMethod(this, &RedisConnection::onDisconnected, Qt::QueuedConnection);
        return;
    }
    if (state_ == State::Connecting) {
        if (login_.tls)
            finish(Closing::Refused, tlsFailure());
        else
            finish(Closing::ConnectFailed, socket_->errorString());
        return;
    }
    if (state_ == State::LoggingIn) {
        // A refusal the server sent before it closed is the better description.
        QPointer<RedisConnection> self(this);
        process(true);
        if (!self || state_ != State::LoggingIn)
            return;
        if (login_.tls)
            finish(Closing::Refused, tlsFailure());
        else
            finish(Closing::ConnectFailed,
                   closedByPeer(QStringLiteral("the server closed the connection")));
        return;
    }
    if (state_ != State::Open)
        return;
    // Replies that arrived before the end still count (an error the server sent before it
    // closed the connection, for one).
    QPointer<RedisConnection> self(this);
    process(true);
    if (!self || state_ != State::Open)
        return;
    finish(Closing::Lost, lostCause_.isEmpty()
                              ? closedByPeer(QStringLiteral("the server closed the connection"))
                              : lostCause_);
}

void RedisConnection::send(std::initializer_list<QByteArrayView> args, ReplyHandler handler) {
    QVarLengthArray<const char*, 8> argv;
    QVarLengthArray<size_t, 8> lengths;
    for (const QByteArrayView arg : args) {
        argv.append(arg.data());
        lengths.append(static_cast<size_t>(arg.size()));
    }
    sendArgv(static_cast<int>(argv.size()), argv.data(), lengths.data(), std::move(handler));
}

void RedisConnection::sendList(const QList<QByteArray>& args, ReplyHandler handler) {
    QVarLengthArray<const char*, 8> argv;
    QVarLengthArray<size_t, 8> lengths;
    for (const QByteArray& arg : args) {
        argv.append(arg.constData());
        lengths.append(static_cast<size_t>(arg.size()));
    }
    sendArgv(static_cast<int>(argv.size()), argv.data(), lengths.data(), std::move(handler));
}

void RedisConnection::sendArgv(int argc, const char** argv, const size_t* lengths,
                               ReplyHandler handler) {
    if (state_ != State::Open && state_ != State::LoggingIn)
        return;
    // The protocol's array of bulk strings, written here: hiredis' formatter goes through a
    // printf of its own, which costs more than the rest of a read at a million keys.
    qsizetype size = 16;
    for (int i = 0; i < argc; ++i)
        size += static_cast<qsizetype>(lengths[i]) + 24;
    // Commands are written in one kept buffer, which the socket copies; a long one in a buffer
    // of its own, which the socket keeps as it is.
    QByteArray own;
    QByteArray& command = size > kReadChunk ? own : command_;
    if (command.size() < size)
        command.resize(size);
    char* out = command.data();
    const auto line = [&out](char kind, std::size_t number) {
        *out++ = kind;
        out = std::to_chars(out, out + 20, number).ptr;
        *out++ = '\r';
        *out++ = '\n';
    };
    line('*', static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        line('$', lengths[i]);
        if (lengths[i] != 0)
            std::memcpy(out, argv[i], lengths[i]);
        out += lengths[i];
        *out++ = '\r';
        *out++ = '\n';
    }
    if (&command == &own) {
        own.truncate(out - own.constData());
        socket_->write(own);
    } else {
        socket_->write(command_.constData(), out - command_.constData());
    }
    if (handlers_.empty())
        sinceProgress_.start();
    handlers_.push_back(std::move(handler));
    if (replyTimeoutMs_ > 0 && !replyTimer_.isActive())
        replyTimer_.start(replyTimeoutMs_);
    if (socket_->bytesToWrite() >= kWriteAtOnce)
        writeOut();
}

void RedisConnection::writeOut() {
    // What the socket finds while writing (a reply to read, an error, its end) is handled from
    // the event loop, never inside a send: its caller may be in the middle of a loop of sends.
    writing_ = true;
    socket_->flush();
    writing_ = false;
}

void RedisConnection::setReplyTimeout(int ms) {
    replyTimeoutMs_ = ms;
    sinceProgress_.start();
    if (ms > 0 && !handlers_.empty())
        replyTimer_.start(ms);
    else
        replyTimer_.stop();
}

void RedisConnection::onReplyTimeout() {
    if (state_ != State::Open || handlers_.empty())
        return;
    // The timer is not moved at every reply: the deadline counts from the last one.
    qint64 left = replyTimeoutMs_ - sinceProgress_.elapsed();
    if (left <= 0) {
        // Replies that wait in the buffers because this side was busy are no silence.
        QPointer<RedisConnection> self(this);
        const quint64 before = repliesHandled_;
        process(true);
        if (!self || state_ != State::Open)
            return;
        if (repliesHandled_ == before) {
            finish(Closing::TimedOut,
                   QStringLiteral("no reply within %1 seconds").arg(replyTimeoutMs_ / 1000.0));
            return;
        }
        if (handlers_.empty())
            return;
        left = replyTimeoutMs_ - sinceProgress_.elapsed();
    }
    replyTimer_.start(static_cast<int>(qMax<qint64>(1, left)));
}

void RedisConnection::setHeartbeat(int quietMs, int deadlineMs) {
    heartbeatQuietMs_ = quietMs;
    heartbeatDeadlineMs_ = deadlineMs;
    pinging_ = false;
    sinceHeard_.start();
    if (quietMs > 0 && state_ == State::Open)
        heartbeatTimer_.start(quietMs);
    else
        heartbeatTimer_.stop();
}

void RedisConnection::onHeartbeat() {
    if (state_ != State::Open || heartbeatQuietMs_ <= 0)
        return;
    const qint64 quiet = sinceHeard_.elapsed();
    if (pinging_) {
        if (quiet < heartbeatDeadlineMs_) {
            heartbeatTimer_.start(static_cast<int>(heartbeatDeadlineMs_ - quiet));
            return;
        }
        finish(
            Closing::Lost,
            QStringLiteral("no answer to PING within %1").arg(secondsText(heartbeatDeadlineMs_)));
        return;
    }
    // A command waiting for its reply has a deadline of its own.
    if (!handlers_.empty()) {
        heartbeatTimer_.start(heartbeatQuietMs_);
        return;
    }
    if (quiet < heartbeatQuietMs_) {
        heartbeatTimer_.start(static_cast<int>(heartbeatQuietMs_ - quiet));
        return;
    }
    pinging_ = true;
    sinceHeard_.start();
    send({"PING"}, [this](const redisReply&) {
        // Any answer, even "busy", is a server that is there.
        pinging_ = false;
        heartbeatTimer_.start(heartbeatQuietMs_);
    });
    heartbeatTimer_.start(heartbeatDeadlineMs_);
}

void RedisConnection::scheduleProcessing() {
    if (processingScheduled_ || !isReading())
        return;
    processingScheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] { process(false); }, Qt::QueuedConnection);
}

void RedisConnection::process(bool drain) {
    processingScheduled_ = false;
    QPointer<RedisConnection> self(this);
    qint64 items = 0;
    qint64 bytes = 0;
    while (isReading()) {
        void* raw = nullptr;
        if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
            finish(Closing::ProtocolError, QString::fromLatin1(reader_->errstr));
            return;
        }
        if (raw) {
            const redisReply& reply = *static_cast<redisReply*>(raw);
            // The reply deadline counts from the first reply of a batch: the clock is read
            // once per batch, not per reply.
            if (items == 0 && replyTimeoutMs_ > 0)
                sinceProgress_.start();
            items += itemsIn(reply);
            ++dispatching_;
            dispatch(reply);
            if (!self)
                return;
            if (--dispatching_ == 0)
                arena_->clear();
            if (!isReading())
                return;
            if (!drain && items >= kItemsPerTurn) {
                scheduleProcessing();
                return;
            }
            continue;
        }
        if (socket_->bytesAvailable() <= 0)
            return;
        if (!drain && bytes >= kBytesPerTurn) {
            scheduleProcessing();
            return;
        }
        const QByteArray chunk = socket_->read(kReadChunk);
        if (chunk.isEmpty())
            return;
        heardFrom_ = true;
        bytes += chunk.size();
        if (heartbeatQuietMs_ > 0)
            sinceHeard_.start();
        // The reader sees whole replies only: it would search a long partial one afresh for
        // its end at every chunk.
        const qsizetype whole = guard_.feed(chunk);
        if (whole < 0) {
            finish(Closing::ProtocolError, guard_.error());
            return;
        }
        if (whole == 0) {
            unread_.append(chunk);
            continue;
        }
        if (!unread_.isEmpty()) {
            redisReaderFeed(reader_, unread_.constData(), static_cast<size_t>(unread_.size()));
            unread_.clear();
        }
        redisReaderFeed(reader_, chunk.constData(), static_cast<size_t>(whole));
        if (whole < chunk.size())
            unread_ = chunk.sliced(whole);
    }
}

void RedisConnection::dispatch(const redisReply& reply) {
    if (messageHandler_ && reply.type == REDIS_REPLY_ARRAY && reply.elements == 3 &&
        replyView(*reply.element[0]) == "message") {
        messageHandler_(reply);
        return;
    }
    if (handlers_.empty()) {
        finish(Closing::ProtocolError, QStringLiteral("a reply to no command"));
        return;
    }
    ReplyHandler handler = std::move(handlers_.front());
    handlers_.pop_front();
    ++repliesHandled_;
    if (handler)
        handler(reply);
}

void RedisConnection::finish(Closing how, const QString& cause) {
    if (state_ == State::Closed)
        return;
    state_ = State::Closed;
    connectTimer_.stop();
    replyTimer_.stop();
    heartbeatTimer_.stop();
    handlers_.clear();
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
    }
    // Never from inside a call into this connection.
    QMetaObject::invokeMethod(
        this, [this, how, cause] { Q_EMIT closed(how, cause); }, Qt::QueuedConnection);
}

void RedisConnection::close() {
    state_ = State::Closed;
    connectTimer_.stop();
    replyTimer_.stop();
    heartbeatTimer_.stop();
    handlers_.clear();
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
    }
}

} // namespace kavlet::dictionary
