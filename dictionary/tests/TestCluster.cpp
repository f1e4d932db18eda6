/*
 * Runs real redis-server processes as one Redis Cluster and talks to them through blocking hiredis
 * clients, cached per port in clients_. start() launches the nodes, lets redis-cli assign the
 * roles and waits until the nodes agree; it has to succeed before the other calls, as several fall
 * back to nodes.front(). Roles change with failovers and reshards, so they are read from CLUSTER
 * SLOTS on demand, while command() remembers the port per slot and corrects it when a node answers
 * MOVED. Stopped nodes are skipped, which keeps the helpers usable while a test has a master down.
 */
#include "TestCluster.h"

#include "Watching.h"
#include "dictionary/ClusterTopology.h"

#include <QProcess>

#include <hiredis/hiredis.h>

namespace kavlet::dictionary::testing {

namespace {

QByteArray text(const redisReply* reply) {
    return reply ? QByteArray(reply->str, static_cast<qsizetype>(reply->len)) : QByteArray();
}

// "MOVED 3999 127.0.0.1:6381": the port.
quint16 redirectPort(const QByteArray& error) {
    // Cut after the last colon, so the address before it may have colons of its own; text that is
    // no port number gives 0.
    return error.mid(error.lastIndexOf(':') + 1).toUShort();
}

} // namespace

TestCluster::TestCluster(int masters, int replicasPerMaster)
    : masters_(masters)
    , replicas_(replicasPerMaster) {}

QStringList TestCluster::nodeArgs() {
    // A bus port of its own, found free: the default (the port plus 10000) may be another
    // server's.
    return {"--cluster-enabled",
            "yes",
            "--cluster-config-file",
            "nodes.conf",
            "--cluster-port",
            QString::number(RedisServer::freePort()),
            "--cluster-node-timeout",
            "1000",
            "--repl-diskless-sync-delay",
            "0"};
}

bool TestCluster::serveEverySlot(RedisClient& node) {
    // Slots run from 0 to 16383, and the command is refused if one is already assigned; then this
    // returns false without waiting.
    return node.text({"CLUSTER", "ADDSLOTSRANGE", "0", "16383"}) == "OK" && waitUntil([&] {
               return node.text({"CLUSTER", "INFO"}).contains("cluster_state:ok");
           });
}

bool TestCluster::start() {
    QStringList addresses;
    // With 3 masters and 1 replica each, 3 * (1 + 1) = 6 nodes. Their order in nodes does not tell
    // which become masters.
    for (int i = 0; i < masters_ * (1 + replicas_); ++i) {
        if (!startNode())
            return false;
        addresses.append(QStringLiteral("127.0.0.1:%1").arg(nodes.back()->port()));
    }
    if (!cli(QStringList{"create"} + addresses +
             QStringList{"--cluster-replicas", QString::number(replicas_), "--cluster-yes"}))
        return false;
    return waitHealthy();
}

bool TestCluster::startNode() {
    // A port found free may be taken before the node binds it, its bus port too: then a node
    // with other ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Made anew on each attempt, because nodeArgs() picks the bus port; a server that failed
        // is destroyed before the next try.
        auto server = std::make_unique<RedisServer>(nodeArgs());
        if (server->start()) {
            nodes.push_back(std::move(server));
            return true;
        }
    }
    return false;
}

bool TestCluster::waitHealthy(int timeoutMs) {
    return waitUntil(
        [&] {
            for (const auto& server : nodes) {
                // A killed node does not count against health, so this can hold once the survivors
                // have finished a failover.
                if (!server->isRunning())
                    continue;
                RedisClient& c = client(server->port());
                const QByteArray info = c.text({"CLUSTER", "INFO"});
                if (!info.contains("cluster_state:ok"))
                    return false;
                const QByteArray replication = c.text({"INFO", "replication"});
                // Only replicas report master_link_status, so the role is looked at first.
                if (replication.contains("role:slave") &&
                    !replication.contains("master_link_status:up"))
                    return false;
            }
            return true;
        },
        timeoutMs);
}

RedisServer& TestCluster::node(quint16 port) {
    for (const auto& server : nodes) {
        if (server->port() == port)
            return *server;
    }
    return *nodes.front();
}

RedisClient& TestCluster::client(quint16 port) {
    // An unseen port gets an empty entry here, filled below. A client that lost its connection is
    // replaced, as after a node restarts on its port, so a reference returned earlier must not be
    // kept across calls.
    std::shared_ptr<RedisClient>& slot = clients_[port];
    if (!slot || !slot->isConnected())
        slot = std::make_shared<RedisClient>(port);
    return *slot;
}

QList<quint16> TestCluster::masterPorts() {
    QList<quint16> ports;
    for (const auto& server : nodes) {
        if (!server->isRunning())
            continue;
        const Reply layout = client(server->port()).command({"CLUSTER", "SLOTS"});
        if (!layout || layout->type != REDIS_REPLY_ARRAY)
            continue;
        for (size_t i = 0; i < layout->elements; ++i) {
            // An entry is first slot, last slot, master, then replicas, and a node is address,
            // port, id: element[2]->element[1] is the master's port. A master with several ranges
            // appears several times, hence the check for duplicates.
            const quint16 port =
                static_cast<quint16>(layout->element[i]->element[2]->element[1]->integer);
            if (!ports.contains(port))
                ports.append(port);
        }
        // The first node that answers decides; during a failover its view may lag, so callers
        // poll.
        return ports;
    }
    return ports;
}

QList<quint16> TestCluster::replicaPorts() {
    QList<quint16> ports;
    const QList<quint16> masters = masterPorts();
    for (const auto& server : nodes) {
        // A running master without slots is counted here too, since CLUSTER SLOTS does not list
        // it.
        if (server->isRunning() && !masters.contains(server->port()))
            ports.append(server->port());
    }
    return ports;
}

QByteArray TestCluster::nodeId(quint16 port) {
    return client(port).text({"CLUSTER", "MYID"});
}

QString TestCluster::url(quint16 port) const {
    return QStringLiteral("redis://127.0.0.1:%1").arg(port);
}

Reply TestCluster::command(const QList<QByteArray>& args) {
    // args[1] is hashed whatever the command is: for CLUSTER KEYSLOT the word KEYSLOT picks the
    // node.
    const int slot = keySlot(args.value(1));
    quint16 port = slotPorts_.value(slot, nodes.front()->port());
    for (int hop = 0; hop < 8; ++hop) {
        // Any live master will do as a start: if it does not serve the slot, its MOVED names the
        // one that does.
        if (!node(port).isRunning())
            port = masterPorts().value(0, port);
        Reply reply = client(port).command(args);
        if (!reply || reply->type != REDIS_REPLY_ERROR)
            return reply;
        const QByteArray error = text(reply.get());
        if (error.startsWith("MOVED ")) {
            port = redirectPort(error);
            slotPorts_.insert(slot, port);
        } else if (error.startsWith("ASK ")) {
            // ASK holds for this command only, as the slot still belongs to the source, so
            // slotPorts_ stays unchanged. ASKING covers just the next command on the same
            // connection, so both go through one client.
            RedisClient& target = client(redirectPort(error));
            target.command({"ASKING"});
            return target.command(args);
        } else if (error.startsWith("TRYAGAIN") || error.startsWith("CLUSTERDOWN")) {
            // Runs the event loop instead of sleeping, so timers fire meanwhile and one of them
            // may call command() again. Eight such answers end the loop after about 400 ms with a
            // null reply.
            runFor(50);
        } else {
            return reply;
        }
    }
    return Reply(nullptr, freeReplyObject);
}

void TestCluster::setMany(const QList<QPair<QByteArray, QByteArray>>& pairs) {
    // Where each slot is served, from one CLUSTER SLOTS.
    std::vector<quint16> owner(kClusterSlots, 0);
    const Reply layout = client(masterPorts().value(0)).command({"CLUSTER", "SLOTS"});
    for (size_t i = 0; layout && i < layout->elements; ++i) {
        const redisReply* range = layout->element[i];
        // Both ends are inclusive: a range 0 to 5460 fills 5461 entries.
        for (long long s = range->element[0]->integer; s <= range->element[1]->integer; ++s)
            owner[static_cast<size_t>(s)] =
                static_cast<quint16>(range->element[2]->element[1]->integer);
    }
    QHash<quint16, int> counts;
    for (const auto& [key, value] : pairs) {
        const quint16 port = owner[static_cast<size_t>(keySlot(key))];
        client(port).append({"SET", key, value});
        // Limits how many replies pile up unread: 25000 keys for one port are flushed at 10000 and
        // 20000, the last 5000 by the loop below. No reply is looked at, so a redirected SET is
        // not sent again.
        if (++counts[port] % 10000 == 0)
            client(port).flush();
    }
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        client(it.key()).flush();
}

QMap<QString, QString> TestCluster::strings() {
    QMap<QString, QString> all;
    for (const quint16 port : masterPorts())
        all.insert(serverStrings(client(port)));
    return all;
}

bool TestCluster::cli(const QStringList& arguments, int timeoutMs) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("redis-cli"), QStringList{"--cluster"} + arguments);
    // Also false when redis-cli could not be started. After a timeout the second wait lets the
    // killed process end before its QProcess is destroyed.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        qWarning("redis-cli --cluster %s: %s", qPrintable(arguments.join(' ')),
                 process.readAll().constData());
    return ok;
}

RedisServer* TestCluster::addEmptyMaster() {
    if (!startNode())
        return nullptr;
    RedisServer* added = nodes.back().get();
    // The new node is last in nodes, so the cluster's older members are asked first; it knows no
    // slots yet.
    const quint16 existing = masterPorts().value(0);
    if (!cli({"add-node", QStringLiteral("127.0.0.1:%1").arg(added->port()),
              QStringLiteral("127.0.0.1:%1").arg(existing)}))
        return nullptr;
    // Known to every node before anything is moved to it.
    const QByteArray id = nodeId(added->port());
    // Gossip spreads the new id gradually, and a node refuses CLUSTER SETSLOT for an id it does
    // not know.
    const bool known = waitUntil([&] {
        for (const auto& server : nodes) {
            if (server->isRunning() &&
                !client(server->port()).text({"CLUSTER", "NODES"}).contains(id))
                return false;
        }
        return true;
    });
    // nodes keeps ownership, and the node stays there even when null is returned.
    return known && waitHealthy() ? added : nullptr;
}

} // namespace kavlet::dictionary::testing
