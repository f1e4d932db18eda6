/*
 * Keeps a link to a cluster current by asking for its layout again and again. connectServer starts
 * the timer, ask puts the question to the reader, and onAnswer stores the layout, raises what
 * changed and starts the timer again. describeKey finds a key's master in the layout stored last.
 */
#include "dictionary/ClusterDictionaryLink.h"

#include "dictionary/ClusterKeyWatch.h"
#include "dictionary/RedisDictionaryLink.h"
#include "dictionary/ValueText.h"

#include <hiredis/hiredis.h>

#include <memory>

namespace kavlet::dictionary {

namespace {
constexpr int kPollMs = 2000;
}

ClusterDictionaryLink::ClusterDictionaryLink(ConnectOptions options)
    : options_(std::move(options))
    , reader_(options_.seeds, options_.login) {
    pollTimer_.setSingleShot(true);
    connect(&pollTimer_, &QTimer::timeout, this, &ClusterDictionaryLink::ask);
}

void ClusterDictionaryLink::connectServer(const QString&, int, int) {
    // The options name the cluster; from the event loop, so no event comes inside this call.
    pollTimer_.start(0);
}

std::unique_ptr<DictionaryWatch> ClusterDictionaryLink::listen(const KeyPattern& pattern) {
    return std::make_unique<ClusterKeyWatch>(options_.seeds, options_.login, pattern);
}

void ClusterDictionaryLink::describeKey(const QString& key,
                                        std::function<void(const KeyDetails&)> answer) {
    // The key the text stands for; a long key's short form does not tell it.
    const std::optional<QByteArray> found = keyBytes(key);
    if (!found)
        return;
    const QByteArray bytes = *found;
    // Null while not connected or when no master is known for the slot; then answer is not called.
    const ClusterTopology::Master* owner = connected_ ? topology_.ownerOf(keySlot(bytes)) : nullptr;
    if (!owner)
        return;
    // A child of the link, so it goes with the link if neither the answer nor a close comes first.
    auto* connection = new RedisConnection(this);
    connect(connection, &RedisConnection::closed, connection, &QObject::deleteLater);
    connect(connection, &RedisConnection::connected, this, [connection, bytes, answer] {
        askKeyDetails(*connection, bytes, answer, [connection] {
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
    if (failed_)
        return;
    if (!answer.topology) {
        // A first question that no node answers ends the link for good; after one success only a
        // final answer does, and other failures are retried every 2 seconds.
        if (answer.final || !everConnected_) {
            failed_ = true;
            connected_ = false;
            raiseError(answer.failure, answer.scode);
            return;
        }
        if (connected_)
            raiseConnectionLost();
        connected_ = false;
        pollTimer_.start(kPollMs);
        return;
    }
    // The state is stored before serverConnected is raised, so a handler reads the new address.
    const bool again = !connected_;
    reached_ = answer.from;
    topology_ = *answer.topology;
    connected_ = true;
    everConnected_ = true;
    pollTimer_.start(kPollMs);
    if (again)
        raiseServerConnected();
}

} // namespace kavlet::dictionary
