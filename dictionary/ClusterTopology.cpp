/*
 * Maps keys to the hash slots of a Redis Cluster and finds out which master serves each slot. ask
 * queues a handler and, when no question is out, uses the open connection or lets tryNext walk
 * through the candidate nodes. The reply to CLUSTER SHARDS, or to CLUSTER SLOTS where the first is
 * refused, is parsed into a layout, and answer gives one result to every handler waiting. The
 * connection is kept after a good answer and dropped after a failure.
 */
#include "dictionary/ClusterTopology.h"

#include "dictionary/ServerAnswers.h"
#include "dictionary/Timeouts.h"

#include <hiredis/hiredis.h>

#include <QHash>

namespace kavlet::dictionary {

namespace {

// Must agree with the servers bit for bit, or keys are sought on the wrong node. The text
// "123456789" gives 0x31C3, the check value known for this CRC, which is slot 12739.
quint16 crc16(QByteArrayView bytes) {
    // CRC-16/XMODEM, as the cluster hashes keys.
    quint16 crc = 0;
    for (const char byte : bytes) {
        crc ^= static_cast<quint16>(static_cast<quint8>(byte) << 8);
        // Each round shifts the top bit out and, if it was set, folds the polynomial 0x1021 in.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<quint16>((crc << 1) ^ 0x1021)
                                 : static_cast<quint16>(crc << 1);
    }
    return crc;
}

bool isArray(const redisReply& reply) {
    return reply.type == REDIS_REPLY_ARRAY;
}

// The value of field in a flat field, value, ... array.
const redisReply* field(const redisReply& map, const char* name) {
    if (!isArray(map))
        return nullptr;
    // The bound keeps i + 1 inside the array: a last name without a value is passed over.
    for (size_t i = 0; i + 1 < map.elements; i += 2) {
        if (replyBytes(*map.element[i]) == name)
            return map.element[i + 1];
    }
    return nullptr;
}

// Takes null so that the result of field can be passed straight in. A missing field, text that is
// no number, 0 and 65536 all give none.
std::optional<quint16> portOf(const redisReply* reply) {
    if (!reply)
        return std::nullopt;
    bool ok = false;
    const uint port = replyBytes(*reply).toUInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    return static_cast<quint16>(port);
}

// A node that has met no other does not know its own address: the one it was asked at.
QString hostOr(const QByteArray& ip, const QString& askedHost) {
    return ip.isEmpty() || ip == "?" ? askedHost : QString::fromUtf8(ip);
}

// Both ends belong to the range: 0 to 5460 is 5461 slots. They come from the server and index
// slotOwner, so they are checked before the first write.
bool claim(ClusterTopology& topology, long long first, long long last, int owner) {
    if (first < 0 || last >= kClusterSlots || first > last)
        return false;
    for (long long slot = first; slot <= last; ++slot)
        topology.slotOwner[static_cast<size_t>(slot)] = owner;
    return true;
}

} // namespace

// Only the part between the first { and the next } is hashed, if there is one, so that related
// keys share a slot: "{user1000}.following" and "{user1000}.followers" both hash "user1000". The
// mask works as a remainder because the number of slots is a power of two.
int keySlot(QByteArrayView key) {
    const qsizetype open = key.indexOf('{');
    if (open >= 0) {
        const qsizetype close = key.sliced(open + 1).indexOf('}');
        // close counts from behind the brace: 0 means an empty pair, as in "foo{}{bar}", and -1 an
        // open end; in both cases the whole key is hashed.
        if (close > 0)
            return crc16(key.sliced(open + 1, close)) & (kClusterSlots - 1);
    }
    return crc16(key) & (kClusterSlots - 1);
}

std::optional<ClusterTopology> topologyFromShards(const redisReply& reply, bool tls,
                                                  const QString& askedHost) {
    if (!isArray(reply))
        return std::nullopt;
    ClusterTopology topology;
    for (size_t s = 0; s < reply.elements; ++s) {
        const redisReply& shard = *reply.element[s];
        const redisReply* ranges = field(shard, "slots");
        const redisReply* nodes = field(shard, "nodes");
        // One shard of another shape refuses the whole reply, so that a layout with silent gaps is
        // never taken for the cluster's.
        if (!ranges || !nodes || !isArray(*ranges) || !isArray(*nodes))
            return std::nullopt;
        // The shard's master: the one that says it is online, as a failed one may still be
        // listed as master for a while.
        std::optional<ClusterTopology::Master> master;
        for (size_t n = 0; n < nodes->elements; ++n) {
            const redisReply& node = *nodes->element[n];
            const redisReply* ip = field(node, "ip");
            const redisReply* role = field(node, "role");
            const redisReply* health = field(node, "health");
            // Over TLS a node's tls-port is used where the reply has one, otherwise port.
            const std::optional<quint16> port =
                portOf(field(node, tls && field(node, "tls-port") ? "tls-port" : "port"));
            if (!ip || !role || !port)
                return std::nullopt;
            const ServerAddress address{hostOr(replyBytes(*ip), askedHost), *port};
            // A reply without a health field counts as online, since it gives no reason to doubt
            // the node.
            const bool online = !health || replyBytes(*health) == "online";
            if (replyBytes(*role) != "master") {
                // Kept whatever their health: replicas serve here only as further nodes to ask for
                // the layout.
                topology.replicas.push_back(address);
                continue;
            }
            // A master that failed may stay listed, in a shard of its own without slots, after
            // its replica took over.
            if (health && replyBytes(*health).startsWith("fail"))
                continue;
            const redisReply* id = field(node, "id");
            // The first master that has not failed is taken in any state, and one that is online
            // replaces it: with one loading and then one online, the second wins.
            if (!master || online)
                master = ClusterTopology::Master{
                    id ? QString::fromUtf8(replyBytes(*id)) : address.text(), address};
        }
        // Without a usable master the shard's slots are claimed for nobody, and only the other
        // shards' slots get an owner.
        if (!master)
            continue;
        // Read before the push_back, so it is the index the master is about to get.
        const int owner = static_cast<int>(topology.masters.size());
        topology.masters.push_back(*master);
        // The ranges are a flat list of pairs: 0, 5460, 10923, 10923 stands for 0 to 5460 and the
        // single slot 10923.
        for (size_t i = 0; i + 1 < ranges->elements; i += 2) {
            if (!claim(topology, ranges->element[i]->integer, ranges->element[i + 1]->integer,
                       owner))
                return std::nullopt;
        }
    }
    return topology;
}

std::optional<ClusterTopology> topologyFromSlots(const redisReply& reply,
                                                 const QString& askedHost) {
    if (!isArray(reply))
        return std::nullopt;
    ClusterTopology topology;
    // A master has one entry for each range it serves, so its place in masters is remembered by
    // id: 0 to 100 and 200 to 300 with the same id both get the same owner.
    QHash<QString, int> index;
    for (size_t r = 0; r < reply.elements; ++r) {
        const redisReply& range = *reply.element[r];
        // An entry is the first slot, the last slot, the master and then its replicas; without a
        // master of at least host and port it cannot be used.
        if (!isArray(range) || range.elements < 3 || !isArray(*range.element[2]) ||
            range.element[2]->elements < 2)
            return std::nullopt;
        const redisReply& node = *range.element[2];
        const std::optional<quint16> port = portOf(node.element[1]);
        if (!port)
            return std::nullopt;
        const ServerAddress address{hostOr(replyBytes(*node.element[0]), askedHost), *port};
        const QString id =
            node.elements >= 3 ? QString::fromUtf8(replyBytes(*node.element[2])) : address.text();
        auto it = index.find(id);
        if (it == index.end()) {
            it = index.insert(id, static_cast<int>(topology.masters.size()));
            topology.masters.push_back({id, address});
        }
        if (!claim(topology, range.element[0]->integer, range.element[1]->integer, *it))
            return std::nullopt;
        // A replica that cannot be read is left out without refusing the layout, unlike a master:
        // no slot depends on it.
        for (size_t i = 3; i < range.elements; ++i) {
            const redisReply& replica = *range.element[i];
            if (isArray(replica) && replica.elements >= 2)
                if (const std::optional<quint16> replicaPort = portOf(replica.element[1]))
                    topology.replicas.push_back(
                        {hostOr(replyBytes(*replica.element[0]), askedHost), *replicaPort});
        }
    }
    return topology;
}

ClusterTopologyReader::ClusterTopologyReader(QList<ServerAddress> seeds, ServerLogin login)
    : seeds_(std::move(seeds))
    , login_(std::move(login)) {}

ClusterTopologyReader::~ClusterTopologyReader() {
    drop();
}

void ClusterTopologyReader::ask(Handler handler) {
    waiting_.push_back(std::move(handler));
    // More than one waiting means a question is already out, and its answer goes to this handler
    // too.
    if (waiting_.size() > 1)
        return;
    if (connection_ && connection_->isOpen()) {
        onOpen();
        return;
    }
    // The node that answered last first, then the seeds, then every node it knows of.
    candidates_.clear();
    if (!at_.host.isEmpty())
        candidates_.append(at_);
    for (const ServerAddress& seed : seeds_) {
        if (!candidates_.contains(seed))
            candidates_.append(seed);
    }
    for (const ServerAddress& node : known_) {
        if (!candidates_.contains(node))
            candidates_.append(node);
    }
    // A node that froze answers no sooner for being asked first.
    if (lost_ && candidates_.removeAll(lostAt_) > 0)
        candidates_.append(lostAt_);
    // A new round starts from the first candidate, and the cause and notNow_ of an earlier round
    // must not colour its failure.
    next_ = 0;
    lastCause_.clear();
    notNow_ = false;
    tryNext();
}

void ClusterTopologyReader::tryNext() {
    drop();
    if (next_ >= candidates_.size()) {
        QStringList seeds;
        for (const ServerAddress& seed : seeds_)
            seeds.append(seed.text());
        // Not final: the nodes may come back, so a caller may ask again. Only the cause of the
        // last node that failed is told.
        answer({std::nullopt,
                {},
                QStringLiteral("Cannot reach any node of the cluster at %1: %2")
                    .arg(seeds.join(QStringLiteral(", ")), lastCause_),
                DictionaryScode::ConnectFailed,
                false,
                notNow_});
        return;
    }
    at_ = candidates_[next_++];
    connection_ = new RedisConnection(this);
    connect(connection_, &RedisConnection::connected, this, [this] {
        // Lets onClosed tell a connection that was lost from one that was never made.
        reached_ = true;
        connection_->setReplyTimeout(timeouts().heartbeatMs);
        connection_->setHeartbeat(timeouts().quietMs, timeouts().heartbeatMs);
        onOpen();
    });
    // A connection dropped meanwhile may still tell of its end: only the kept one counts.
    connect(connection_, &RedisConnection::closed, this,
            [this, connection = connection_](RedisConnection::Closing how, const QString& cause) {
                if (connection == connection_)
                    onClosed(how, cause);
            });
    connection_->open(at_.host, at_.port, login_);
}

LinkHealth ClusterTopologyReader::health() const {
    LinkHealth health;
    if (lost_) {
        health.live = false;
        health.notLive.append(*lost_);
    }
    return health;
}

void ClusterTopologyReader::onOpen() {
    connection_->send({"CLUSTER", "SHARDS"}, [this](const redisReply& reply) { onShards(reply); });
}

void ClusterTopologyReader::onShards(const redisReply& reply) {
    if (isError(reply)) {
        const QByteArray text = replyBytes(reply);
        if (text.contains("cluster support disabled")) {
            answer({std::nullopt, at_,
                    QStringLiteral("The dictionary server at %1 is not a node of a Redis Cluster "
                                   "(%2); start keywatch without --cluster")
                        .arg(at_.text(), QString::fromUtf8(text)),
                    DictionaryScode::ServerRefused, true});
            return;
        }
        // Both send the question on to the next node, but only a transient error sets notNow_,
        // which keeps a link that has never connected from giving up; CLUSTERDOWN alone does not.
        if (isTransientError(reply) || isErrorCode(reply, "CLUSTERDOWN")) {
            lastCause_ = QString::fromUtf8(text);
            notNow_ = notNow_ || isTransientError(reply);
            tryNext();
            return;
        }
        // A server before CLUSTER SHARDS, or a user who may only ask the older way.
        connection_->send({"CLUSTER", "SLOTS"},
                          [this](const redisReply& reply) { onSlots(reply); });
        return;
    }
    std::optional<ClusterTopology> topology = topologyFromShards(reply, login_.tls, at_.host);
    if (!topology) {
        lastCause_ = QStringLiteral("CLUSTER SHARDS gave a reply of another shape");
        tryNext();
        return;
    }
    answer({std::move(topology), at_, {}, 0, false});
}

void ClusterTopologyReader::onSlots(const redisReply& reply) {
    if (isError(reply)) {
        lastCause_ = QString::fromUtf8(replyBytes(reply));
        // Final at once, without trying the other nodes; any other error here only rules out this
        // node.
        if (isErrorCode(reply, "NOPERM")) {
            answer({std::nullopt, at_,
                    QStringLiteral("The dictionary server at %1 does not let this program read "
                                   "the cluster's layout, which takes the right to run "
                                   "cluster|shards or cluster|slots: %2")
                        .arg(at_.text(), lastCause_),
                    DictionaryScode::AccessDenied, true});
            return;
        }
        notNow_ = notNow_ || isTransientError(reply);
        tryNext();
        return;
    }
    std::optional<ClusterTopology> topology = topologyFromSlots(reply, at_.host);
    if (!topology) {
        lastCause_ = QStringLiteral("CLUSTER SLOTS gave a reply of another shape");
        tryNext();
        return;
    }
    answer({std::move(topology), at_, {}, 0, false});
}

void ClusterTopologyReader::onClosed(RedisConnection::Closing how, const QString& cause) {
    // A refused login ends the question for good, even with candidates left.
    if (how == RedisConnection::Closing::Refused) {
        answer({std::nullopt, at_, loginRefusalText(at_.host, at_.port, cause),
                DictionaryScode::AccessDenied, true});
        return;
    }
    lastCause_ = cause;
    notNow_ = notNow_ || how == RedisConnection::Closing::TurnedAway;
    // Only the first loss is recorded, so that the time and the node stay those of the connection
    // that went, however many tries fail after it.
    if (reached_ && !lost_) {
        // The connection every question goes over: lost until a node answers.
        LinkPart part;
        part.name = QStringLiteral("the cluster's layout at %1").arg(at_.text());
        part.state = QStringLiteral("retrying");
        part.reason = cause;
        part.since = QDateTime::currentDateTime();
        lost_ = part;
        lostAt_ = at_;
        Q_EMIT healthChanged();
    }
    reached_ = false;
    if (waiting_.empty()) {
        drop(); // an idle connection went; the next question makes a new one
        return;
    }
    tryNext();
}

void ClusterTopologyReader::answer(Answer answer) {
    if (answer.topology) {
        if (lost_) {
            lost_.reset();
            Q_EMIT healthChanged();
        }
        // Replaced with each good layout, so that nodes that joined can be asked when every seed
        // is gone, and nodes that left are forgotten.
        known_.clear();
        for (const ClusterTopology::Master& master : answer.topology->masters)
            known_.append(master.address);
        for (const ServerAddress& replica : answer.topology->replicas)
            known_.append(replica);
    } else {
        drop();
    }
    // Taken out before the calls: a handler that asks again then starts a question of its own
    // instead of adding to the list being walked.
    std::vector<Handler> handlers = std::move(waiting_);
    waiting_.clear();
    for (const Handler& handler : handlers)
        handler(answer);
}

void ClusterTopologyReader::drop() {
    // Cleared before the close, so that an end told from within it is not recorded as a loss.
    reached_ = false;
    if (connection_) {
        connection_->close();
        // Not deleted at once, as drop is also reached from the connection's own callbacks, such
        // as onShards through tryNext, which still have to return into it.
        connection_->deleteLater();
        connection_ = nullptr;
    }
}

} // namespace kavlet::dictionary
