/*
 * Finds the master by asking one sentinel at a time, then opens a connection to it and confirms it
 * with SELECT and ROLE. presence_ starts a round by calling askSentinels(), and askNext() carries
 * it through the list until onMasterNamed() gets a usable address and passes it to useMaster(). A
 * switch message enters at useMaster() too, without a new round. Until a master has been confirmed
 * once, a round without result or a failed master connection ends the link through fail(), unless
 * the master only turned it away for now; later the same events lead to a retry.
 */
#include "dictionary/SentinelDictionaryLink.h"

#include "dictionary/RedisKeyWatch.h"
#include "dictionary/ServerAnswers.h"
#include "dictionary/Timeouts.h"

#include <hiredis/hiredis.h>

#include <memory>

namespace kavlet::dictionary {

namespace {
const QByteArray kSwitchChannel = QByteArrayLiteral("+switch-master");
}

SentinelDictionaryLink::SentinelDictionaryLink(ConnectOptions options)
    : options_(std::move(options))
    , presence_([this] { askSentinels(); }) {}

SentinelDictionaryLink::~SentinelDictionaryLink() {
    drop(sentinel_);
    drop(connection_);
}

void SentinelDictionaryLink::connectServer(const QString&, int, int) {
    // The sentinels name the server.
    presence_.start();
}

// A watch may be made before any master is named: it then starts with an empty host and port 0,
// and the locator given to followMaster() supplies the address once the link is connected. The
// caller owns the watch. watches_ holds QPointers, which turn null when a watch is destroyed, and
// those are cleared out before the new one is added.
std::unique_ptr<DictionaryWatch> SentinelDictionaryLink::listen(const KeyPattern& pattern) {
    const ServerAddress at = master_.value_or(ServerAddress{});
    auto watch = std::make_unique<RedisKeyWatch>(at.host, at.port, options_.database, pattern,
                                                 options_.login);
    watch->followMaster([this] { return presence_.isConnected() ? master_ : std::nullopt; });
    watches_.removeAll(nullptr);
    watches_.append(watch.get());
    return watch;
}

LinkHealth SentinelDictionaryLink::health() const {
    LinkHealth health = presence_.health(masterText().isEmpty() ? options_.master : masterText());
    // A confirmed master without the subscription still counts as connected, but the link is not
    // reported live.
    if (presence_.isConnected() && !subscribed_) {
        health.live = false;
        LinkPart part;
        part.name = QStringLiteral("the sentinels' +switch-master at %1").arg(sentinelList());
        part.state = QStringLiteral("retrying");
        part.reason = unsubscribedCause_;
        part.since = unsubscribedSince_;
        health.notLive.append(part);
    }
    return health;
}

void SentinelDictionaryLink::describeKey(const QString& key,
                                         std::function<void(const KeyDetails&)> answer) {
    // While no master is confirmed, nothing is asked and answer is not called.
    if (presence_.isConnected())
        askKeyDetailsOfText(*connection_, key, std::move(answer));
}

// ---- asking the sentinels ----

void SentinelDictionaryLink::askSentinels() {
    drop(sentinel_);
    nextSentinel_ = 0;
    unknownName_ = false;
    lastCause_.clear();
    askNext();
}

void SentinelDictionaryLink::askNext() {
    drop(sentinel_);
    if (nextSentinel_ >= options_.sentinels.size()) {
        noMaster();
        return;
    }
    // The index moves on before the connection is tried, so after a failure the next askNext()
    // takes the following sentinel. With three sentinels the indexes are 0, 1 and 2, and the call
    // that finds 3 ends in noMaster().
    const ServerAddress& at = options_.sentinels[nextSentinel_++];
    sentinel_ = new RedisConnection(this);
    connect(sentinel_, &RedisConnection::connected, this, &SentinelDictionaryLink::onSentinelOpen);
    connect(sentinel_, &RedisConnection::closed, this, &SentinelDictionaryLink::onSentinelClosed);
    sentinel_->setMessageHandler([this](const redisReply& message) { onSwitch(message); });
    subscribed_ = false;
    sentinel_->open(at.host, at.port);
}

void SentinelDictionaryLink::onSentinelOpen() {
    sentinel_->send({"SENTINEL", "get-master-addr-by-name", options_.master.toUtf8()},
                    [this](const redisReply& reply) { onMasterNamed(reply); });
}

void SentinelDictionaryLink::onMasterNamed(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_NIL) {
        unknownName_ = true;
        askNext();
        return;
    }
    std::optional<quint16> port;
    if (reply.type == REDIS_REPLY_ARRAY && reply.elements == 2) {
        bool ok = false;
        // The address comes as two strings, host and port. "6379" passes; "0", "70000" or a word
        // leaves port empty, and the next sentinel is asked.
        const uint number = replyBytes(*reply.element[1]).toUInt(&ok);
        if (ok && number >= 1 && number <= 65535)
            port = static_cast<quint16>(number);
    }
    if (!port) {
        // Not a sentinel, or one that refuses: another may answer.
        lastCause_ = isError(reply) ? QString::fromUtf8(replyBytes(reply))
                                    : QStringLiteral("it gave no master address");
        askNext();
        return;
    }
    // Stays on this sentinel to hear of the next switch; subscribed before the master is
    // used, so a switch from now on is not missed.
    sentinel_->send({"SUBSCRIBE", kSwitchChannel}, [this](const redisReply& reply) {
        // The master is used all the same, but subscribed_ stays false, which health() shows.
        if (isError(reply))
            return;
        subscribed_ = true;
        raiseHealthChanged();
    });
    sentinel_->setHeartbeat(timeouts().quietMs, timeouts().heartbeatMs);
    useMaster({QString::fromUtf8(replyBytes(*reply.element[0])), *port});
}

void SentinelDictionaryLink::onSentinelClosed(RedisConnection::Closing how, const QString& cause) {
    // With no master connection there is nothing to keep, so the next sentinel is asked at once.
    // With one, it stays open and only the loss of the subscription is recorded.
    const bool asking = !connection_ && !presence_.isConnected();
    drop(sentinel_);
    if (asking) {
        lastCause_ = cause;
        if (how == RedisConnection::Closing::ProtocolError)
            lastCause_ = QStringLiteral("a reply that is not valid (%1)").arg(cause);
        askNext();
        return;
    }
    // The subscription is gone: a switch could go unheard, so ask afresh.
    subscribed_ = false;
    unsubscribedSince_ = QDateTime::currentDateTime();
    unsubscribedCause_ = cause;
    raiseHealthChanged();
    presence_.retryLater();
}

void SentinelDictionaryLink::onSwitch(const redisReply& message) {
    if (replyBytes(*message.element[1]) != kSwitchChannel)
        return;
    // The text is the name, the old host and port, then the new host and port: "main hostA 6379
    // hostB 6380" leads to hostB at 6380. The channel carries the switches of other masters too,
    // so the name must match.
    const QList<QByteArray> words = replyBytes(*message.element[2]).split(' ');
    if (words.size() != 5 || QString::fromUtf8(words[0]) != options_.master)
        return;
    bool ok = false;
    const uint port = words[4].toUInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return;
    useMaster({QString::fromUtf8(words[3]), static_cast<quint16>(port)});
}

void SentinelDictionaryLink::noMaster() {
    // One sentinel that does not know the name decides the message, even when others could not be
    // reached. Otherwise lastCause_ tells only of the last sentinel that gave a cause.
    if (unknownName_ && !presence_.everConnected()) {
        fail(QStringLiteral("The sentinels at %1 know no master named %2")
                 .arg(sentinelList(), options_.master),
             DictionaryScode::ServerRefused);
        return;
    }
    if (!presence_.everConnected()) {
        fail(QStringLiteral("Cannot reach any of the sentinels at %1: %2")
                 .arg(sentinelList(), lastCause_),
             DictionaryScode::ConnectFailed);
        return;
    }
    presence_.retryLater();
}

// ---- the master ----

void SentinelDictionaryLink::useMaster(const ServerAddress& master) {
    // Hearing the same address again must not cut a connection that is open or being made. After
    // masterLost() connection_ is null, so the same address is then connected afresh.
    if (connection_ && master_ == master)
        return;
    master_ = master;
    connectMaster();
}

void SentinelDictionaryLink::connectMaster() {
    drop(connection_);
    presence_.away();
    connection_ = new RedisConnection(this);
    connect(connection_, &RedisConnection::connected, this, &SentinelDictionaryLink::onMasterOpen);
    connect(connection_, &RedisConnection::closed, this, &SentinelDictionaryLink::onMasterClosed);
    connection_->open(master_->host, master_->port, options_.login);
}

void SentinelDictionaryLink::onMasterOpen() {
    connection_->send({"SELECT", QByteArray::number(options_.database)},
                      [this](const redisReply& reply) {
                          // Loading or busy: asked again, as a master that is not there yet.
                          if (isTransientError(reply))
                              masterLost(QString::fromUtf8(replyBytes(reply)));
                          else if (isError(reply))
                              fail(refusalText(master_->host, master_->port, reply),
                                   DictionaryScode::ServerRefused);
                      });
    connection_->send({"ROLE"}, [this](const redisReply& reply) {
        // SELECT and ROLE are sent together, so a refused SELECT may already have ended the link;
        // this reply must not bring it up again.
        if (presence_.hasFailed())
            return;
        // A user who may not ask is taken at the sentinels' word.
        const bool master = isErrorCode(reply, "NOPERM") ||
                            (reply.type == REDIS_REPLY_ARRAY && reply.elements >= 1 &&
                             replyBytes(*reply.element[0]) == "master");
        if (!master) {
            // The sentinels have not caught up with a failover yet: ask again shortly.
            masterLost(QStringLiteral("%1 is no master").arg(masterText()));
            return;
        }
        // up() has to come before relocate(): the locator that listen() hands out gives an address
        // only while presence_ is connected, so a watch moved earlier would find no master.
        presence_.up();
        connection_->setHeartbeat(timeouts().quietMs, timeouts().heartbeatMs);
        reached_ = *master_;
        for (const QPointer<RedisKeyWatch>& watch : std::as_const(watches_)) {
            if (watch)
                watch->relocate();
        }
        raiseServerConnected();
    });
}

void SentinelDictionaryLink::onMasterClosed(RedisConnection::Closing how, const QString& cause) {
    // A refused login ends the link even after earlier success, unlike a lost connection.
    if (how == RedisConnection::Closing::Refused) {
        fail(loginRefusalText(master_->host, master_->port, cause), DictionaryScode::AccessDenied);
        return;
    }
    // Loading or busy: a master that answers soon, at the first connection too.
    if (!presence_.everConnected() && how != RedisConnection::Closing::TurnedAway) {
        fail(QStringLiteral("Cannot connect to the dictionary server at %1, the master %2: %3")
                 .arg(masterText(), options_.master, cause),
             DictionaryScode::ConnectFailed);
        return;
    }
    masterLost(cause);
}

void SentinelDictionaryLink::masterLost(const QString& cause) {
    // Not the old address again: the sentinels may name another master by now, and are asked
    // afresh after the backoff. The subscription stays meanwhile, so that a switch heard
    // during the backoff moves on at once.
    drop(connection_);
    // Without a subscription this sentinel can announce no switch, so its connection is not kept
    // through the backoff.
    if (!subscribed_)
        drop(sentinel_);
    if (presence_.lost(cause))
        raiseConnectionLost();
    else
        raiseHealthChanged();
}

// Takes the pointer by reference so that the member itself becomes null, which useMaster() and
// onSentinelClosed() test. The object is deleted later, from the event loop, because drop() is
// also reached from the connection's own signals and reply handlers, as when SELECT's reply calls
// masterLost().
void SentinelDictionaryLink::drop(RedisConnection*& connection) {
    if (connection) {
        connection->close();
        connection->deleteLater();
        connection = nullptr;
    }
}

void SentinelDictionaryLink::fail(const QString& description, int scode) {
    if (!presence_.fail())
        return;
    // Both connections go before the error is raised, so its handler meets a link with none open.
    drop(sentinel_);
    drop(connection_);
    raiseError(description, scode);
}

QString SentinelDictionaryLink::sentinelList() const {
    QStringList texts;
    for (const ServerAddress& sentinel : options_.sentinels)
        texts.append(sentinel.text());
    return texts.join(QStringLiteral(", "));
}

QString SentinelDictionaryLink::masterText() const {
    return master_ ? master_->text() : QString();
}

} // namespace kavlet::dictionary
