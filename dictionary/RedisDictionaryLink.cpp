#include "dictionary/RedisDictionaryLink.h"

#include "dictionary/RedisKeyWatch.h"
#include "dictionary/ValueText.h"

#include <hiredis/hiredis.h>

#include <memory>

namespace kavlet::dictionary {

namespace {
constexpr int kHandshakeTimeoutMs = 5000;
}

QString refusalText(const QString& host, int port, const redisReply& reply) {
    const QString answer = QString::fromUtf8(replyBytes(reply));
    if (isErrorCode(reply, "NOAUTH") || isErrorCode(reply, "WRONGPASS"))
        return QStringLiteral("The dictionary server at %1:%2 requires a password, which this "
                              "program does not have (%3)")
            .arg(host, QString::number(port), answer);
    return QStringLiteral("The dictionary server at %1:%2 refused the connection: %3")
        .arg(host, QString::number(port), answer);
}

RedisDictionaryLink::RedisDictionaryLink() {
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &RedisDictionaryLink::attempt);
    handshakeTimer_.setSingleShot(true);
    connect(&handshakeTimer_, &QTimer::timeout, this, [this] {
        onClosed(
            RedisConnection::Closing::ConnectFailed,
            QStringLiteral("it did not answer within %1 seconds").arg(kHandshakeTimeoutMs / 1000));
    });
}

RedisDictionaryLink::~RedisDictionaryLink() {
    dropConnection();
}

void RedisDictionaryLink::connectServer(const QString& host, int port, int database) {
    host_ = host;
    port_ = port;
    database_ = database;
    // From the event loop, so that no event is raised inside this call.
    retryTimer_.start(0);
}

std::unique_ptr<DictionaryWatch> RedisDictionaryLink::listen(const KeyPattern& pattern) {
    return std::make_unique<RedisKeyWatch>(host_, static_cast<quint16>(port_), database_, pattern);
}

void RedisDictionaryLink::describeKey(const QString& key,
                                      std::function<void(const KeyDetails&)> answer) {
    if (!connected_)
        return;
    // The key the text stands for; a long key's short form does not tell it.
    const std::optional<QByteArray> found = keyBytes(key);
    if (!found)
        return;
    const QByteArray bytes = *found;
    // TYPE then TTL, answered together once the second reply is in.
    auto details = std::make_shared<KeyDetails>();
    connection_->send({"TYPE", bytes}, [details](const redisReply& reply) {
        if (reply.type == REDIS_REPLY_STATUS && reply.str)
            details->type = QString::fromUtf8(reply.str, static_cast<qsizetype>(reply.len));
    });
    connection_->send({"TTL", bytes},
                      [details, answer = std::move(answer)](const redisReply& reply) {
                          if (reply.type != REDIS_REPLY_INTEGER)
                              return;
                          details->ttlSeconds = reply.integer;
                          if (details->type == QLatin1String("none"))
                              details->type.clear();
                          answer(*details);
                      });
}

void RedisDictionaryLink::attempt() {
    if (failed_)
        return;
    dropConnection();
    connection_ = new RedisConnection(this);
    connect(connection_, &RedisConnection::connected, this, &RedisDictionaryLink::onOpened);
    connect(connection_, &RedisConnection::closed, this, &RedisDictionaryLink::onClosed);
    handshakeTimer_.start(kHandshakeTimeoutMs);
    connection_->open(host_, static_cast<quint16>(port_));
}

void RedisDictionaryLink::onOpened() {
    // SELECT also tells whether the server lets this program in at all.
    connection_->send({"SELECT", QByteArray::number(database_)},
                      [this](const redisReply& reply) { onSelected(reply); });
}

void RedisDictionaryLink::onSelected(const redisReply& reply) {
    handshakeTimer_.stop();
    // A full server turns the first connection away; a later one waits for room.
    if (isTransientError(reply) || (everConnected_ && isServerFull(reply))) {
        dropConnection();
        retryLater();
        return;
    }
    if (isError(reply)) {
        const int scode = isErrorCode(reply, "NOAUTH") || isErrorCode(reply, "WRONGPASS")
                              ? DictionaryScode::AccessDenied
                              : DictionaryScode::ServerRefused;
        fail(refusalText(host_, port_, reply), scode);
        return;
    }
    connected_ = true;
    everConnected_ = true;
    backoff_.reset();
    raiseServerConnected();
}

void RedisDictionaryLink::onClosed(RedisConnection::Closing how, const QString& cause) {
    const bool wasConnected = connected_;
    handshakeTimer_.stop();
    dropConnection();
    if (how == RedisConnection::Closing::ProtocolError) {
        fail(QStringLiteral("The dictionary server at %1:%2 sent a reply that is not valid (%3); "
                            "is it a Redis server?")
                 .arg(host_, QString::number(port_), cause),
             DictionaryScode::ProtocolError);
        return;
    }
    if (!everConnected_) {
        fail(QStringLiteral("Cannot connect to the dictionary server at %1:%2: %3")
                 .arg(host_, QString::number(port_), cause),
             DictionaryScode::ConnectFailed);
        return;
    }
    retryLater();
    if (wasConnected)
        raiseConnectionLost();
}

void RedisDictionaryLink::dropConnection() {
    connected_ = false;
    if (connection_) {
        connection_->close();
        connection_->deleteLater();
        connection_ = nullptr;
    }
}

void RedisDictionaryLink::retryLater() {
    if (!failed_)
        retryTimer_.start(backoff_.next());
}

void RedisDictionaryLink::fail(const QString& description, int scode) {
    dropConnection();
    failed_ = true;
    retryTimer_.stop();
    handshakeTimer_.stop();
    raiseError(description, scode);
}

} // namespace kavlet::dictionary
