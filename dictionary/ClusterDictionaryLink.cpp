/*
 * Keeps a program's link to a Redis Cluster: whether some node answers, which one, and the layout
 * it told. connectServer starts presence_, which calls ask; the reader's reply comes back to
 * onAnswer, which stores the layout and arms the timer for the next question, or reports a loss or
 * a final failure. describeKey picks a key's master from the stored layout.
 */
#include "dictionary/ClusterDictionaryLink.h"

#include "dictionary/ClusterKeyWatch.h"
#include "dictionary/ServerAnswers.h"
#include "dictionary/ValueText.h"

#include <hiredis/hiredis.h>

#include <memory>

namespace kavlet::dictionary {

namespace {
constexpr int kPollMs = 2000;
}

ClusterDictionaryLink::ClusterDictionaryLink(ConnectOptions options)
    : options_(std::move(options))
    , reader_(options_.seeds, options_.login)
    , presence_([this] { ask(); }) {
    // Armed again by each good answer, so the pause counts from the answer and a slow node never
    // has several timed questions waiting.
    pollTimer_.setSingleShot(true);
    connect(&pollTimer_, &QTimer::timeout, this, &ClusterDictionaryLink::ask);
    connect(&reader_, &ClusterTopologyReader::healthChanged, this,
            [this] { raiseHealthChanged(); });
}

void ClusterDictionaryLink::connectServer(const QString&, int, int) {
    // The options name the cluster.
    presence_.start();
}

std::unique_ptr<DictionaryWatch> ClusterDictionaryLink::listen(const KeyPattern& pattern) {
    return std::make_unique<ClusterKeyWatch>(options_.seeds, options_.login, pattern);
}

LinkHealth ClusterDictionaryLink::health() const {
    QStringList seeds;
    for (const ServerAddress& seed : options_.seeds)
        seeds.append(seed.text());
    LinkHealth health =
        presence_.health(QStringLiteral("the cluster at %1").arg(seeds.join(QStringLiteral(", "))));
    // While no node answers, the cluster's part above says so.
    if (presence_.isConnected())
        health.add(reader_.health());
    return health;
}

void ClusterDictionaryLink::describeKey(const QString& key,
                                        std::function<void(const KeyDetails&)> answer) {
    // The key the text stands for; a long key's short form does not tell it.
    const std::optional<QByteArray> found = keyBytes(key);
    if (!found)
        return;
    const QByteArray bytes = *found;
    // The layout stays stored after a loss but may be out of date, so it is used only while
    // connected. Without an owner the answer is not called at all.
    const ClusterTopology::Master* owner =
        presence_.isConnected() ? topology_.ownerOf(keySlot(bytes)) : nullptr;
    if (!owner)
        return;
    auto* connection = new RedisConnection(this);
    connect(connection, &RedisConnection::closed, connection, &QObject::deleteLater);
    connect(connection, &RedisConnection::connected, this, [connection, bytes, answer] {
        askKeyDetails(*connection, bytes, answer, [connection] {
            // closed may ask for the deletion as well; Qt allows deleteLater more than once.
            connection->close();
            connection->deleteLater();
        });
    });
    connection->open(owner->address.host, owner->address.port, options_.login);
}

void ClusterDictionaryLink::ask() {
    reader_.ask([this](const ClusterTopologyReader::Answer& answer) { onAnswer(answer); });
}

void ClusterDictionaryLink::onAnswer(const ClusterTopologyReader::Answer& answer) {
    // Once failed, the link stays failed: a late answer must not raise anything more.
    if (presence_.hasFailed())
        return;
    if (!answer.topology) {
        pollTimer_.stop();
        // A cluster whose nodes are loading or busy answers soon, at the first connection too.
        if (answer.final || (!presence_.everConnected() && !answer.notNow)) {
            presence_.fail();
            raiseError(answer.failure, answer.scode);
        } else if (presence_.lost(answer.failure)) {
            raiseConnectionLost();
        } else {
            raiseHealthChanged();
        }
        return;
    }
    // Stored before serverConnected is raised, so that its handlers read the new node from
    // serverAddress and serverPort.
    reached_ = answer.from;
    topology_ = *answer.topology;
    // While it is there, the layout is asked again now and then.
    pollTimer_.start(kPollMs);
    if (presence_.up())
        raiseServerConnected();
}

} // namespace kavlet::dictionary
