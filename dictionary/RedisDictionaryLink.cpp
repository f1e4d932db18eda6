#include "dictionary/RedisDictionaryLink.h"

#include "dictionary/ClusterKeyWatch.h"
#include "dictionary/RedisKeyWatch.h"
#include "dictionary/Timeouts.h"
#include "dictionary/ValueText.h"

#include <hiredis/hiredis.h>

#include <memory>

namespace kavlet::dictionary {

namespace {}

QString refusalText(const QString& host, int port, const redisReply& reply) {
    const QString answer = QString::fromUtf8(replyBytes(reply));
    if (isErrorCode(reply, "NOAUTH") || isErrorCode(reply, "WRONGPASS"))
        return QStringLiteral("The dictionary server at %1:%2 requires a password, which this "
                              "program does not have (%3)")
            .arg(host, QString::number(port), answer);
    return QStringLiteral("The dictionary server at %1:%2 refused the connection: %3")
        .arg(host, QString::number(port), answer);
}

QString loginRefusalText(const QString& host, int port, const QString& cause) {
    return QStringLiteral("The dictionary server at %1:%2 did not let this program in: %3")
        .arg(host)
        .arg(port)
        .arg(cause);
}

RedisDictionaryLink::RedisDictionaryLink(ConnectOptions options)
    : options_(std::move(options)) {
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &RedisDictionaryLink::attempt);
    handshakeTimer_.setSingleShot(true);
    connect(&handshakeTimer_, &QTimer::timeout, this, [this] {
        onClosed(
            RedisConnection::Closing::ConnectFailed,
            QStringLiteral("it did not answer within %1").arg(secondsText(timeouts().handshakeMs)));
    });
}

RedisDictionaryLink::~RedisDictionaryLink() {
    dropConnection();
}

void RedisDictionaryLink::connectServer(const QString& host, int port, int database) {
    host_ = options_.server ? options_.server->host : host;
    port_ = options_.server ? options_.server->port : port;
    database_ = options_.server ? options_.database : database;
    // From the event loop, so that no event is raised inside this call.
    retryTimer_.start(0);
}

std::unique_ptr<DictionaryWatch> RedisDictionaryLink::listen(const KeyPattern& pattern) {
    if (clusterNode_)
        return std::make_unique<ClusterKeyWatch>(
            QList<ServerAddress>{{host_, static_cast<quint16>(port_)}}, options_.login, pattern);
    return std::make_unique<RedisKeyWatch>(host_, static_cast<quint16>(port_), database_, pattern,
                                           options_.login);
}

void RedisDictionaryLink::describeKey(const QString& key,
                                      std::function<void(const KeyDetails&)> answer) {
    if (connected_)
        askKeyDetailsOfText(*connection_, key, std::move(answer));
}

void askKeyDetailsOfText(RedisConnection& connection, const QString& key,
                         std::function<void(const KeyDetails&)> answer) {
    if (const std::optional<QByteArray> found = keyBytes(key))
        askKeyDetails(connection, *found, std::move(answer));
}

void askKeyDetails(RedisConnection& connection, const QByteArray& key,
                   std::function<void(const KeyDetails&)> answer, std::function<void()> done) {
    auto details = std::make_shared<KeyDetails>();
    connection.send({"TYPE", key}, [details](const redisReply& reply) {
        if (reply.type == REDIS_REPLY_STATUS)
            details->type = QString::fromUtf8(replyBytes(reply));
    });
    connection.send({"TTL", key}, [details, answer = std::move(answer),
                                   done = std::move(done)](const redisReply& reply) {
        if (reply.type == REDIS_REPLY_INTEGER) {
            details->ttlSeconds = reply.integer;
            // A key gone since it was shown has type "none": no type to tell.
            if (details->type == QLatin1String("none"))
                details->type.clear();
            answer(*details);
        }
        if (done)
            done();
    });
}

void RedisDictionaryLink::attempt() {
    if (failed_)
        return;
    dropConnection();
    connection_ = new RedisConnection(this);
    connect(connection_, &RedisConnection::connected, this, &RedisDictionaryLink::onOpened);
    connect(connection_, &RedisConnection::closed, this, &RedisDictionaryLink::onClosed);
    handshakeTimer_.start(timeouts().handshakeMs);
    connection_->open(host_, static_cast<quint16>(port_), options_.login);
}

void RedisDictionaryLink::onOpened() {
    // SELECT also tells whether the server lets this program in at all.
    connection_->send({"SELECT", QByteArray::number(database_)},
                      [this](const redisReply& reply) { onSelected(reply); });
    // A node of a cluster holds only part of the keys: its watches follow the whole cluster.
    // Any error (no cluster, a user who may not ask) means a server of its own.
    connection_->send({"CLUSTER", "MYID"}, [this](const redisReply& reply) {
        // Loading or busy: it may be a cluster's node all the same.
        if (isTransientError(reply)) {
            dropConnection();
            retryLater();
            return;
        }
        clusterNode_ = reply.type == REDIS_REPLY_STRING;
        connected_ = true;
        everConnected_ = true;
        backoff_.reset();
        raiseServerConnected();
    });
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
    }
}

void RedisDictionaryLink::onClosed(RedisConnection::Closing how, const QString& cause) {
    const bool wasConnected = connected_;
    handshakeTimer_.stop();
    dropConnection();
    if (how == RedisConnection::Closing::Refused) {
        fail(loginRefusalText(host_, port_, cause), DictionaryScode::AccessDenied);
        return;
    }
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
