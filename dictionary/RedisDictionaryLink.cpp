/*
 * Holds one Redis connection and turns what happens to it into the events of a dictionary link.
 * presence_ decides when attempt() runs; onOpened() then asks for the database and for the cluster
 * id, and the answer to the second brings the link up. Failures end either in fail(), which
 * reports an error, or in presence_.lost(), which leaves the link to be tried again. Both paths
 * drop the connection first, as attempt() does, so the link holds at most one at a time.
 */
#include "dictionary/RedisDictionaryLink.h"

#include "dictionary/ClusterKeyWatch.h"
#include "dictionary/RedisKeyWatch.h"
#include "dictionary/ServerAnswers.h"
#include "dictionary/Timeouts.h"
#include "dictionary/ValueText.h"

#include <hiredis/hiredis.h>

#include <memory>

namespace kavlet::dictionary {

RedisDictionaryLink::RedisDictionaryLink(ConnectOptions options)
    : options_(std::move(options))
    , presence_([this] { attempt(); }) {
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
    // A server in the options overrides all three arguments, the database included, so host and
    // port never come from one source and the database from the other.
    host_ = options_.server ? options_.server->host : host;
    port_ = options_.server ? options_.server->port : port;
    database_ = options_.server ? options_.database : database;
    presence_.start();
}

std::unique_ptr<DictionaryWatch> RedisDictionaryLink::listen(const KeyPattern& pattern) {
    // clusterNode_ stays false until CLUSTER MYID is answered, so a watch asked for before the
    // link is up follows the single server.
    if (clusterNode_)
        return std::make_unique<ClusterKeyWatch>(
            QList<ServerAddress>{{host_, static_cast<quint16>(port_)}}, options_.login, pattern);
    return std::make_unique<RedisKeyWatch>(host_, static_cast<quint16>(port_), database_, pattern,
                                           options_.login);
}

LinkHealth RedisDictionaryLink::health() const {
    return presence_.health(host_ + QLatin1Char(':') + QString::number(port_));
}

void RedisDictionaryLink::describeKey(const QString& key,
                                      std::function<void(const KeyDetails&)> answer) {
    // Without a connection the question is dropped and answer is not called, so a caller must not
    // wait for it.
    if (presence_.isConnected())
        askKeyDetailsOfText(*connection_, key, std::move(answer));
}

void RedisDictionaryLink::attempt() {
    dropConnection();
    connection_ = new RedisConnection(this);
    connect(connection_, &RedisConnection::connected, this, &RedisDictionaryLink::onOpened);
    connect(connection_, &RedisConnection::closed, this, &RedisDictionaryLink::onClosed);
    // Started before open(), so that one time limit covers connecting, logging in and the answer
    // to SELECT; onSelected() stops it.
    handshakeTimer_.start(timeouts().handshakeMs);
    connection_->open(host_, static_cast<quint16>(port_), options_.login);
}

// Both commands go out at once. Redis answers in order, so onSelected() has judged the database
// before the cluster answer marks the link as up.
void RedisDictionaryLink::onOpened() {
    // SELECT also tells whether the server lets this program in at all.
    connection_->send({"SELECT", QByteArray::number(database_)},
                      [this](const redisReply& reply) { onSelected(reply); });
    // A node of a cluster holds only part of the keys: its watches follow the whole cluster.
    // Any error (no cluster, a user who may not ask) means a server of its own.
    connection_->send({"CLUSTER", "MYID"}, [this](const redisReply& reply) {
        // Loading or busy: it may be a cluster's node all the same.
        if (isTransientError(reply)) {
            turnedAway(QString::fromUtf8(replyBytes(reply)));
            return;
        }
        clusterNode_ = reply.type == REDIS_REPLY_STRING;
        connection_->setHeartbeat(timeouts().quietMs, timeouts().heartbeatMs);
        // The presence changes before the event, so a listener that queries the link from its
        // handler reads the new state.
        presence_.up();
        raiseServerConnected();
    });
}

void RedisDictionaryLink::onSelected(const redisReply& reply) {
    handshakeTimer_.stop();
    // A full server turns the first connection away; a later one waits for room.
    if (isTransientError(reply) || (presence_.everConnected() && isServerFull(reply))) {
        turnedAway(QString::fromUtf8(replyBytes(reply)));
        return;
    }
    // Success needs nothing here, as the cluster answer completes the opening. A NOAUTH error
    // becomes AccessDenied, while an index out of range becomes ServerRefused.
    if (isError(reply)) {
        const int scode = isErrorCode(reply, "NOAUTH") || isErrorCode(reply, "WRONGPASS")
                              ? DictionaryScode::AccessDenied
                              : DictionaryScode::ServerRefused;
        fail(refusalText(host_, port_, reply), scode);
    }
}

void RedisDictionaryLink::onClosed(RedisConnection::Closing how, const QString& cause) {
    handshakeTimer_.stop();
    dropConnection();
    if (how == RedisConnection::Closing::Refused) {
        fail(loginRefusalText(host_, port_, cause), DictionaryScode::AccessDenied);
        return;
    }
    if (how == RedisConnection::Closing::ProtocolError) {
        fail(protocolFaultText(host_, port_, cause), DictionaryScode::ProtocolError);
        return;
    }
    if (how == RedisConnection::Closing::TurnedAway) {
        turnedAway(cause);
        return;
    }
    // The same cause is an error before the first success and a loss to retry after it, the
    // handshake timeout included.
    if (!presence_.everConnected()) {
        fail(QStringLiteral("Cannot connect to the dictionary server at %1:%2: %3")
                 .arg(host_, QString::number(port_), cause),
             DictionaryScode::ConnectFailed);
        return;
    }
    if (presence_.lost(cause))
        raiseConnectionLost();
}

void RedisDictionaryLink::turnedAway(const QString& cause) {
    // A server that is loading or busy answers soon, at the first connection too.
    handshakeTimer_.stop();
    dropConnection();
    if (presence_.lost(cause))
        raiseConnectionLost();
    else
        raiseHealthChanged();
}

void RedisDictionaryLink::dropConnection() {
    if (connection_) {
        connection_->close();
        // Deletion is deferred because this also runs inside the connection's own signals and
        // reply callbacks.
        connection_->deleteLater();
        connection_ = nullptr;
    }
}

// The event comes last, so a handler that calls connectServer() again does not have its new
// attempt dropped by the cleanup.
void RedisDictionaryLink::fail(const QString& description, int scode) {
    dropConnection();
    handshakeTimer_.stop();
    if (presence_.fail())
        raiseError(description, scode);
}

} // namespace kavlet::dictionary
