// The dictionary and its listener on a Redis Cluster of the harness's own, under the faults of
// a cluster, round after round: after each, the listener's keys must equal the masters' within
// two seconds of the fault's end (or of the last write), with no error. The soak of failovers
// and reshards under writes runs only when asked for (scripts/keywatch-faults): a round of it
// lasts several seconds.

#include "ConfiguredLink.h"
#include "FaultRounds.h"
#include "TestCluster.h"
#include "Watching.h"

#include <QElapsedTimer>
#include <QHash>
#include <QProcess>

#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace kavlet::dictionary::testing {
namespace {

// Every key and string value of every master, as the watch shows them; none when a master
// cannot be read.
std::optional<QMap<QString, QString>> clusterStrings(TestCluster& cluster) {
    QMap<QString, QString> all;
    for (const quint16 port : cluster.masterPorts()) {
        const std::unique_ptr<RedisClient> client = cluster.node(port).client();
        const std::optional<QMap<QString, QString>> held = stringsOf(*client);
        if (!held)
            return std::nullopt;
        all.insert(*held);
    }
    return all;
}

// Writes from the event loop while it runs, over a bounded set of keys: sets and deletes.
struct Writer {
    TestCluster& cluster;
    QByteArray prefix;
    int written = 0;
    QTimer timer;

    Writer(TestCluster& c, const QByteArray& p)
        : cluster(c)
        , prefix(p) {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (int i = 0; i < 10; ++i, ++written) {
                const QByteArray key = prefix + QByteArray::number((written * 7919) % 3000);
                if (written % 5 == 4)
                    cluster.command({"DEL", key});
                else
                    cluster.command({"SET", key, QByteArray::number(written)});
            }
        });
        timer.start(5);
    }
    void stop() { timer.stop(); }
};

struct Harness {
    TestCluster& cluster;
    Watching& w;
    int round = 0;

    // The cluster's state as one of its nodes says it.
    bool says(quint16 port, const QByteArray& state) {
        return cluster.node(port)
            .client()
            ->text({"CLUSTER", "INFO"})
            .contains("cluster_state:" + state);
    }

    QList<quint16> replicasOf(quint16 master) {
        QList<quint16> replicas;
        for (const quint16 port : cluster.replicaPorts()) {
            if (cluster.node(port)
                    .client()
                    ->text({"INFO", "replication"})
                    .contains("master_port:" + QByteArray::number(master) + "\r\n"))
                replicas.append(port);
        }
        return replicas;
    }

    // How many slots each master serves, as CLUSTER SLOTS says.
    QHash<quint16, int> slotsServed() {
        QHash<quint16, int> served;
        const Reply layout =
            cluster.node(cluster.masterPorts().value(0)).client()->command({"CLUSTER", "SLOTS"});
        for (size_t i = 0; layout && layout->type == REDIS_REPLY_ARRAY && i < layout->elements;
             ++i) {
            const redisReply* range = layout->element[i];
            served[static_cast<quint16>(range->element[2]->element[1]->integer)] +=
                static_cast<int>(range->element[1]->integer - range->element[0]->integer + 1);
        }
        return served;
    }

    // redis-cli --cluster, with the event loop going on meanwhile (the writes, the watch).
    bool cli(const QStringList& arguments, int timeoutMs = 120000) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("redis-cli"), QStringList{"--cluster"} + arguments);
        const bool ended =
            waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
        if (!ended) {
            process.kill();
            process.waitForFinished();
            return false;
        }
        const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!ok)
            ADD_FAILURE() << "redis-cli --cluster " << arguments.join(' ').toStdString() << ": "
                          << process.readAll().right(2000).toStdString();
        return ok;
    }
};

struct ClusterFault {
    const char* name;
    std::function<void(Harness&)> apply;
    friend void PrintTo(const ClusterFault& f, std::ostream* os) { *os << f.name; }
};

class ClusterFaults : public ::testing::TestWithParam<ClusterFault> {};

TEST_P(ClusterFaults, TheListenerConvergesAfterEachRound) {
    const ClusterFault& fault = GetParam();
    TestCluster cluster;
    ASSERT_TRUE(cluster.start());
    QList<QPair<QByteArray, QByteArray>> base;
    for (int i = 0; i < 2000; ++i)
        base.append({"base:" + QByteArray::number(i), QByteArray::number(i)});
    cluster.setMany(base);
    ConfiguredLink options({"--cluster", "-u", cluster.url(cluster.masterPorts().value(0))});
    Watching w;
    Harness h{cluster, w};
    ASSERT_TRUE(w.connectAndListen(5001));

    FaultRounds rounds(fault.name, kCatchUpMs);
    const bool listed = rounds.listed(w, clusterStrings(cluster));
    for (h.round = 1; listed && h.round <= rounds.tried(); ++h.round) {
        fault.apply(h);
        if (HasFatalFailure()) {
            rounds.notMade(h.round);
            break;
        }
        QElapsedTimer ended;
        ended.start();
        const QByteArray marker = "after:" + QByteArray::number(h.round);
        const Reply written = cluster.command({"SET", marker, "written after"});
        ASSERT_TRUE(written && written->type == REDIS_REPLY_STATUS);
        if (!rounds.check(h.round, w, clusterStrings(cluster), ended))
            break;
    }
    qsizetype drops = 0;
    for (const auto& node : cluster.nodes)
        drops += node->log().count(QStringLiteral("output buffer limits"));
    rounds.report(drops);
}

INSTANTIATE_TEST_SUITE_P(
    KeyWatch, ClusterFaults,
    ::testing::Values(
        // A master and its replica killed together: the cluster is down for a few seconds,
        // then both come back without the keys they held.
        ClusterFault{"ShardWithoutMaster",
                     [](Harness& h) {
                         QList<QPair<QByteArray, QByteArray>> keys;
                         for (int i = 0; i < 300; ++i)
                             keys.append({"shard:" + QByteArray::number(h.round) + ':' +
                                              QByteArray::number(i),
                                          "s"});
                         h.cluster.setMany(keys);
                         const QList<quint16> masters = h.cluster.masterPorts();
                         ASSERT_EQ(masters.size(), 3);
                         const quint16 master = masters[h.round % 3];
                         const QList<quint16> replicas = h.replicasOf(master);
                         ASSERT_FALSE(replicas.isEmpty());
                         const quint16 survivor = masters[(h.round + 1) % 3];
                         for (const quint16 replica : replicas)
                             h.cluster.node(replica).kill();
                         h.cluster.node(master).kill();
                         ASSERT_TRUE(waitUntil([&] { return h.says(survivor, "fail"); }, 15000));
                         runFor(2000);
                         ASSERT_TRUE(h.cluster.node(master).start());
                         for (const quint16 replica : replicas)
                             ASSERT_TRUE(h.cluster.node(replica).start());
                         ASSERT_TRUE(h.cluster.waitHealthy());
                     }},
        // A node frozen (SIGSTOP) for 3 s, past the cluster's node timeout, then let go: in
        // turn the node the link reads the layout from, a replica, and another master. A
        // frozen master's replica takes over, and the master comes back as its replica.
        ClusterFault{"FrozenNode",
                     [](Harness& h) {
                         const quint16 layout = static_cast<quint16>(h.w.dict->ServerPort());
                         const QList<quint16> masters = h.cluster.masterPorts();
                         const QList<quint16> replicas = h.cluster.replicaPorts();
                         ASSERT_FALSE(replicas.isEmpty());
                         quint16 frozen = layout;
                         if (h.round % 3 == 2)
                             frozen = replicas[h.round % replicas.size()];
                         for (const quint16 master : masters) {
                             if (h.round % 3 == 0 && master != layout)
                                 frozen = master;
                         }
                         QList<QPair<QByteArray, QByteArray>> keys;
                         for (int i = 0; i < 100; ++i)
                             keys.append({"frozen:" + QByteArray::number(h.round) + ':' +
                                              QByteArray::number(i),
                                          "before"});
                         h.cluster.setMany(keys);
                         // Nothing is written meanwhile: the test's own client would wait for
                         // the frozen node, and the watch with it.
                         h.cluster.node(frozen).freeze();
                         runFor(3000);
                         h.cluster.node(frozen).thaw();
                         ASSERT_TRUE(h.cluster.waitHealthy());
                         for (auto& key : keys)
                             key.second = "after";
                         h.cluster.setMany(keys);
                     }},
        // A master killed under writes and its replica promoted; the old master back as a
        // replica; a thousand slots moved from one master to another, the writes going on;
        // then the writes stop.
        ClusterFault{"DISABLED_FailoverAndReshardSoak",
                     [](Harness& h) {
                         Writer writer(h.cluster, "soak:");
                         runFor(500);
                         const QList<quint16> before = h.cluster.masterPorts();
                         ASSERT_EQ(before.size(), 3);
                         const quint16 victim = before[h.round % 3];
                         h.cluster.node(victim).kill();
                         ASSERT_TRUE(waitUntil(
                             [&] {
                                 const QList<quint16> masters = h.cluster.masterPorts();
                                 return masters.size() == 3 && !masters.contains(victim);
                             },
                             30000));
                         ASSERT_TRUE(h.cluster.node(victim).start());
                         ASSERT_TRUE(h.cluster.waitHealthy());
                         // From the master with the most slots to the one with the fewest,
                         // so that no master is ever emptied.
                         const QHash<quint16, int> served = h.slotsServed();
                         ASSERT_EQ(served.size(), 3);
                         quint16 from = served.cbegin().key();
                         quint16 to = from;
                         for (auto it = served.cbegin(); it != served.cend(); ++it) {
                             if (it.value() > served.value(from))
                                 from = it.key();
                             if (it.value() < served.value(to))
                                 to = it.key();
                         }
                         ASSERT_NE(from, to);
                         ASSERT_TRUE(h.cli({"reshard", QStringLiteral("127.0.0.1:%1").arg(from),
                                            "--cluster-from", h.cluster.nodeId(from),
                                            "--cluster-to", h.cluster.nodeId(to), "--cluster-slots",
                                            "1000", "--cluster-yes"}));
                         ASSERT_TRUE(h.cluster.waitHealthy());
                         runFor(500);
                         writer.stop();
                         ASSERT_GT(writer.written, 100);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavlet::dictionary::testing
