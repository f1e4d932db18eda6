#pragma once

#include "contract/DictionaryLink.h"
#include "dictionary/RedisConnection.h"
#include "dictionary/ServerLogin.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

struct redisReply;

namespace kavlet::dictionary {

inline constexpr int kClusterSlots = 16384;

// The hash slot of a key: CRC16 of the key, or of its {tag} where it has one.
int keySlot(QByteArrayView key);

// The masters of a Redis Cluster and the slots each serves.
struct ClusterTopology {
    struct Master {
        QString id;
        ServerAddress address;
    };
    std::vector<Master> masters;
    std::vector<ServerAddress> replicas;
    // The index in masters of each slot's master, -1 for a slot nobody serves.
    std::vector<int> slotOwner = std::vector<int>(kClusterSlots, -1);

    const Master* ownerOf(int slot) const {
        const int owner = slotOwner[static_cast<size_t>(slot)];
        return owner < 0 ? nullptr : &masters[static_cast<size_t>(owner)];
    }
};

// The topology from a CLUSTER SHARDS reply (masters without slots included), or from CLUSTER
// SLOTS (only masters that serve slots); none when the reply has another shape. With tls, the
// nodes' TLS ports. A node without an address of its own is taken to be at askedHost.
std::optional<ClusterTopology> topologyFromShards(const redisReply& reply, bool tls,
                                                  const QString& askedHost);
std::optional<ClusterTopology> topologyFromSlots(const redisReply& reply, const QString& askedHost);

// Asks a cluster for its topology, over one connection that it keeps: to the node that
// answered last, else to each of the addresses it knows in turn (the seeds, then every node of
// the last topology).
//
// The kept connection has the heartbeat of every other, and its questions (small ones) the
// heartbeat's deadline, so a frozen node is noticed within 2 s: the connection is not live
// from then until some node answers, the lost node asked last.
class ClusterTopologyReader : public QObject {
    Q_OBJECT

public:
    struct Answer {
        std::optional<ClusterTopology> topology;
        ServerAddress from;
        // Without a topology: why, and whether it is final (not a cluster, refused login), or
        // a node answered "not now" (loading its data, busy): a cluster that answers soon.
        QString failure;
        int scode = 0;
        bool final = false;
        bool notNow = false;
    };
    using Handler = std::function<void(const Answer& answer)>;

    ClusterTopologyReader(QList<ServerAddress> seeds, ServerLogin login);
    ~ClusterTopologyReader() override;

    // One question; handler gets the answer once. A question while one is open joins it.
    void ask(Handler handler);
    // Live unless the kept connection was lost and no node has answered since.
    LinkHealth health() const;

Q_SIGNALS:
    void healthChanged();

private:
    void tryNext();
    void onOpen();
    void onShards(const redisReply& reply);
    void onSlots(const redisReply& reply);
    void onClosed(RedisConnection::Closing how, const QString& cause);
    void answer(Answer answer);
    void drop();

    const QList<ServerAddress> seeds_;
    const ServerLogin login_;
    QList<ServerAddress> known_; // every node of the last topology
    QList<ServerAddress> candidates_;
    int next_ = 0;
    RedisConnection* connection_ = nullptr;
    bool reached_ = false; // connection_ is logged in
    ServerAddress at_;
    // The node whose kept connection was lost, since when and why, until a node answers.
    std::optional<LinkPart> lost_;
    ServerAddress lostAt_;
    QString lastCause_;
    bool notNow_ = false; // in this round of asking
    std::vector<Handler> waiting_;
};

} // namespace kavlet::dictionary
