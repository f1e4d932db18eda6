#include "dictionary/WatchConnections.h"

#include "contract/DictionaryLink.h"
#include "dictionary/ServerAnswers.h"
#include "dictionary/Timeouts.h"

#include <hiredis/hiredis.h>

namespace kavlet::dictionary {

namespace {

// Connections the reads are spread over, each key always on the same one so that its reads
// are answered in order. A busy server reads at most 16 KB of a connection's commands per
// turn of its loop: with one, a burst of writes from many clients takes the larger share and
// the reads fall behind.
constexpr size_t kReadConnections = 2;
// A command unanswered this long is a lost connection; so many of them, with no listing that
// came to its end between them, a server that does not work.
constexpr int kStallsToGiveUp = 3;

const QByteArray kInvalidateChannel = QByteArrayLiteral("__redis__:invalidate");

} // namespace

WatchConnections::WatchConnections(Owner& owner, WatchStates& states, const QString& host,
                                   quint16 port, int database, ServerLogin login)
    : owner_(owner)
    , states_(states)
    , host_(host)
    , port_(port)
    , database_(database)
    , login_(std::move(login)) {
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &WatchConnections::attempt);
    handshakeTimer_.setSingleShot(true);
    connect(&handshakeTimer_, &QTimer::timeout, this, [this] {
        retryLater(QStringLiteral("no answer within %1").arg(secondsText(timeouts().handshakeMs)));
    });
}

WatchConnections::~WatchConnections() {
    for (RedisConnection* connection : {subscriber_, data_})
        if (connection)
            connection->close();
    for (size_t i = 1; i < readers_.size(); ++i)
        readers_[i]->close();
}

void WatchConnections::start() {
    // From the event loop: nothing is raised before the listener has its handlers.
    retryTimer_.start(0);
}

void WatchConnections::relocate() {
    if (failed_)
        return;
    retryTimer_.stop();
    backoff_.reset();
    attempt();
}

QString WatchConnections::serverText() const {
    return host_ + QLatin1Char(':') + QString::number(port_);
}

void WatchConnections::attempt() {
    if (failed_)
        return;
    closeAll();
    if (locate_) {
        const std::optional<ServerAddress> where = locate_();
        if (!where) {
            retryLater(QStringLiteral("no master is known yet"));
            return;
        }
        host_ = where->host;
        port_ = where->port;
    }
    states_.enterAll(WatchState::Connecting, QStringLiteral("connecting to %1").arg(serverText()));
    subscriber_ = open(WatchRole::Subscriber);
    connect(subscriber_, &RedisConnection::connected, this, &WatchConnections::onSubscriberOpen);
    subscriber_->setMessageHandler(
        [this](const redisReply& message) { owner_.messageHeard(message); });
    handshakeTimer_.start(timeouts().handshakeMs);
}

RedisConnection* WatchConnections::open(WatchRole role) {
    auto* connection = new RedisConnection(this);
    connect(connection, &RedisConnection::reached, this, [this, role] {
        states_.enter(role, WatchState::LoggingIn, QStringLiteral("logging in"));
    });
    connect(connection, &RedisConnection::closed, this,
            [this, role](RedisConnection::Closing how, const QString& cause) {
                onClosed(role, how, cause);
            });
    states_.enter(role, WatchState::Connecting,
                  QStringLiteral("connecting to %1").arg(serverText()));
    connection->open(host_, port_, login_);
    return connection;
}

void WatchConnections::onSubscriberOpen() {
    subscriber_->send({"CLIENT", "ID"}, [this](const redisReply& reply) {
        if (!handshakeOk(reply, "CLIENT ID"))
            return;
        if (reply.type != REDIS_REPLY_INTEGER) {
            protocolFault(QStringLiteral("CLIENT ID gave no number"));
            return;
        }
        subscriberId_ = reply.integer;
    });
    subscriber_->send({"SUBSCRIBE", kInvalidateChannel}, [this](const redisReply& reply) {
        if (!handshakeOk(reply, "SUBSCRIBE"))
            return;
        states_.enter(WatchRole::Subscriber, WatchState::Tracking,
                      QStringLiteral("subscribed to the invalidations"));
        data_ = open(WatchRole::Data);
        connect(data_, &RedisConnection::connected, this, &WatchConnections::onDataOpen);
    });
}

void WatchConnections::onDataOpen() {
    data_->send({"SELECT", QByteArray::number(database_)},
                [this](const redisReply& reply) { handshakeOk(reply, "SELECT"); });
    if (!locate_) {
        track();
        return;
    }
    // A replica's keys may be behind its master's, and it sends no invalidations of writes
    // made on the master; a user who may not ask is taken at the locator's word.
    data_->send({"ROLE"}, [this](const redisReply& reply) {
        const bool refused = isErrorCode(reply, "NOPERM");
        if (!refused && !handshakeOk(reply, "ROLE"))
            return;
        if (!refused && (reply.type != REDIS_REPLY_ARRAY || reply.elements < 1 ||
                         replyBytes(*reply.element[0]) != "master")) {
            retryLater(QStringLiteral("%1 is no master").arg(serverText()));
            return;
        }
        track();
    });
}

void WatchConnections::track() {
    const QString why = QStringLiteral("turning tracking on");
    states_.enter(WatchRole::Watch, WatchState::Tracking, why);
    states_.enter(WatchRole::Data, WatchState::Tracking, why);
    data_->send(
        {"CLIENT", "TRACKING", "on", "BCAST", "REDIRECT", QByteArray::number(subscriberId_)},
        [this](const redisReply& reply) {
            if (handshakeOk(reply, "CLIENT TRACKING"))
                openReaders();
        });
}

void WatchConnections::openReaders() {
    readers_ = {data_};
    readersOpen_ = 1;
    while (readers_.size() < kReadConnections) {
        RedisConnection* reader = open(WatchRole::Reader);
        readers_.push_back(reader);
        connect(reader, &RedisConnection::connected, this,
                [this, reader] { onReaderOpen(reader); });
    }
    if (readersOpen_ == readers_.size())
        goUp();
}

void WatchConnections::onReaderOpen(RedisConnection* reader) {
    reader->send({"SELECT", QByteArray::number(database_)}, [this](const redisReply& reply) {
        if (handshakeOk(reply, "SELECT") && ++readersOpen_ == readers_.size())
            goUp();
    });
}

void WatchConnections::listingCompleted() {
    stalls_ = 0;
    listing_ = false;
    unfinished_ = 0;
    backoff_.reset();
}

void WatchConnections::goUp() {
    handshakeTimer_.stop();
    up_ = true;
    // The backoff goes on until a listing comes to its end: a server that closes during every
    // listing is not to be asked again ten times a second.
    listing_ = true;
    for (RedisConnection* reader : readers_)
        reader->setReplyTimeout(timeouts().replyMs);
    for (RedisConnection* connection : readers_)
        connection->setHeartbeat(timeouts().quietMs, timeouts().heartbeatMs);
    subscriber_->setHeartbeat(timeouts().quietMs, timeouts().heartbeatMs);
    owner_.connectionsUp();
}

bool WatchConnections::handshakeOk(const redisReply& reply, const char* step) {
    if (!isError(reply))
        return true;
    // The subscriber may have gone between its CLIENT ID and the TRACKING redirect to it.
    // A full server is a refusal for now: the dictionary's own connection, the first one, got
    // in.
    if (isTransientError(reply) || replyBytes(reply).contains("does not exist") ||
        isServerFull(reply)) {
        retryLater(QStringLiteral("%1: %2").arg(QString::fromLatin1(step),
                                                QString::fromUtf8(replyBytes(reply))));
        return false;
    }
    if (isErrorCode(reply, "NOAUTH") || isErrorCode(reply, "WRONGPASS")) {
        fail(refusalText(host_, port_, reply), DictionaryScode::AccessDenied);
        return false;
    }
    fail(QStringLiteral("The dictionary server at %1 cannot report key changes (%2: %3)")
             .arg(serverText(), QString::fromLatin1(step), QString::fromUtf8(replyBytes(reply))),
         DictionaryScode::ServerRefused);
    return false;
}

void WatchConnections::onClosed(WatchRole role, RedisConnection::Closing how,
                                const QString& cause) {
    if (how == RedisConnection::Closing::Refused) {
        fail(loginRefusalText(host_, port_, cause), DictionaryScode::AccessDenied);
        return;
    }
    if (how == RedisConnection::Closing::ProtocolError) {
        protocolFault(cause);
        return;
    }
    if (how == RedisConnection::Closing::TimedOut && ++stalls_ >= kStallsToGiveUp) {
        fail(QStringLiteral("The dictionary server at %1 stopped answering (%2, %3 times in a "
                            "row)")
                 .arg(serverText(), cause, QString::number(stalls_)),
             DictionaryScode::ProtocolError);
        return;
    }
    // Lost, not reached or turned away for now: the dictionary reports a server that is not
    // there; the watch keeps trying until it is back.
    states_.enter(role, WatchState::Retrying, cause);
    retryLater(
        QStringLiteral("the %1 connection: %2").arg(QString::fromLatin1(roleName(role)), cause));
}

void WatchConnections::retryLater(const QString& why) {
    if (failed_)
        return;
    if (listing_) {
        listing_ = false;
        ++unfinished_;
        unfinishedCause_ = why;
    }
    closeAll();
    // A connection's own cause, where it has one, stays with it.
    for (const WatchRole role : {WatchRole::Subscriber, WatchRole::Data, WatchRole::Reader}) {
        if (states_.of(role).state != WatchState::Retrying)
            states_.enter(role, WatchState::Retrying, why);
    }
    states_.enter(WatchRole::Watch, WatchState::Retrying, why);
    retryTimer_.start(backoff_.next());
}

void WatchConnections::fail(const QString& description, int scode) {
    closeAll();
    failed_ = true;
    retryTimer_.stop();
    states_.enterAll(WatchState::Ended, description);
    owner_.connectionsFailed(description, scode);
}

void WatchConnections::protocolFault(const QString& what) {
    fail(protocolFaultText(host_, port_, what), DictionaryScode::ProtocolError);
}

void WatchConnections::closeAll() {
    handshakeTimer_.stop();
    up_ = false;
    // The first reader is the data connection.
    for (size_t i = 1; i < readers_.size(); ++i) {
        readers_[i]->close();
        readers_[i]->deleteLater();
    }
    readers_.clear();
    readersOpen_ = 0;
    for (RedisConnection** connection : {&subscriber_, &data_}) {
        if (*connection) {
            (*connection)->close();
            (*connection)->deleteLater();
            *connection = nullptr;
        }
    }
    owner_.connectionsDown();
}

} // namespace kavlet::dictionary
