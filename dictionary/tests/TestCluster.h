#pragma once

#include "RedisServer.h"

#include <QHash>
#include <QMap>
#include <QString>

#include <memory>
#include <vector>

namespace kavlet::dictionary::testing {

// A Redis Cluster of the test's own: masters with replicas on free loopback ports, no
// persistence, a short cluster-node-timeout so that a failover takes about a second. Stopped
// when the object goes.
class TestCluster {
public:
    explicit TestCluster(int masters = 3, int replicasPerMaster = 1);

    // Starts every node, makes the cluster (redis-cli --cluster create) and waits until it is
    // whole: every slot served, every replica in sync.
    bool start();
    // The cluster's state ok on every running node, every replica's link up.
    bool waitHealthy(int timeoutMs = 30000);

    std::vector<std::unique_ptr<RedisServer>> nodes;
    RedisServer& node(quint16 port);
    // The nodes that serve slots now, as CLUSTER SLOTS says.
    QList<quint16> masterPorts();
    QList<quint16> replicaPorts();
    QByteArray nodeId(quint16 port);
    QString url(quint16 port) const;

    // A command on the key args[1], sent where the cluster says (following MOVED and ASK).
    Reply command(const QList<QByteArray>& args);
    // Many SETs, pipelined per master.
    void setMany(const QList<QPair<QByteArray, QByteArray>>& pairs);
    // Every key and string value of every master, as the watch shows them.
    QMap<QString, QString> strings();

    // redis-cli --cluster with these arguments; true when it ends well.
    bool cli(const QStringList& arguments, int timeoutMs = 120000);
    // A new empty node, started and joined to the cluster as a master without slots.
    RedisServer* addEmptyMaster();

    // A cluster node's arguments, with a bus port of its own.
    static QStringList nodeArgs();
    // A lone node started with nodeArgs() made a cluster of its own: every slot given to it;
    // true once it says the cluster is ok.
    static bool serveEverySlot(RedisClient& node);

private:
    bool startNode();
    RedisClient& client(quint16 port);

    int masters_;
    int replicas_;
    QHash<quint16, std::shared_ptr<RedisClient>> clients_;
    QHash<int, quint16> slotPorts_;
};

} // namespace kavlet::dictionary::testing
