// The dictionary on a Redis Cluster of the test's own: the mirror is the union of the masters'
// keys after writes during the listing, a flush of one master, a seed that is down or a
// replica, a slot migration with a hash and a list in it, a reshard, a node added and one
// removed, a master killed and back, the whole cluster restarted, the link's liveness through
// a failover, a frozen node the layout is read from. Each test shares one cluster between its
// cases.

#include "ConfiguredLink.h"
#include "TestCluster.h"
#include "Watching.h"

#include "dictionary/ClusterTopology.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include <optional>

namespace kavlet::dictionary::testing {
namespace {

QString firstError(const Watching& w) {
    return w.errors.isEmpty() ? QString() : w.errors.first().description;
}

// No value the window was ever given is a redirect or an unreadable key.
void expectNoRedirectShown(const Watching& w) {
    static const QRegularExpression redirect("=(MOVED|ASK|TRYAGAIN|CLUSTERDOWN|\\(unreadable)");
    for (const QString& line : w.log)
        EXPECT_FALSE(redirect.match(line).hasMatch()) << line.toStdString();
}

// Keys the log removed that the cluster still holds.
QStringList wronglyRemoved(const Watching& w, const QMap<QString, QString>& cluster) {
    QStringList wrong;
    for (const QString& line : w.log) {
        if (line.startsWith("remove ") && cluster.contains(line.mid(7)))
            wrong.append(line.mid(7));
    }
    return wrong;
}

// The mirror equals the cluster's string keys; keys of other types (others) are checked by
// the test itself.
bool converges(Watching& w, TestCluster& cluster, int timeoutMs = 30000,
               const QStringList& others = {}) {
    // Reading the whole cluster takes a while: at most a few times a second.
    QMap<QString, QString> expected;
    QMap<QString, QString> strings;
    QElapsedTimer sinceRead;
    const bool equal = waitUntil(
        [&] {
            if (sinceRead.isValid() && sinceRead.elapsed() < 200)
                return false;
            sinceRead.start();
            expected = cluster.strings();
            strings = w.mirror;
            for (const QString& key : others)
                strings.remove(key);
            return strings == expected;
        },
        timeoutMs);
    if (!equal) {
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            if (w.mirror.value(it.key(), "<missing>") != it.value())
                ADD_FAILURE() << it.key().toStdString() << ": shown "
                              << w.mirror.value(it.key(), "<missing>").toStdString() << ", holds "
                              << it.value().toStdString();
        }
        for (auto it = w.mirror.cbegin(); it != w.mirror.cend(); ++it) {
            if (!expected.contains(it.key()))
                ADD_FAILURE() << it.key().toStdString() << " shown, not in the cluster";
        }
    }
    return equal;
}

// Writes keys on every master from the event loop while it runs, and changes old ones.
struct Writer {
    TestCluster& cluster;
    QString prefix;
    int written = 0;
    QTimer timer;

    Writer(TestCluster& c, const QString& p)
        : cluster(c)
        , prefix(p) {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (int i = 0; i < 10; ++i, ++written) {
                cluster.command({"SET", (prefix + QString::number(written)).toUtf8(),
                                 QByteArray::number(written)});
                if (written % 7 == 0)
                    cluster.command({"SET", "k:" + QByteArray::number(written % 500), "changed"});
            }
        });
        timer.start(2);
    }
    void stop() { timer.stop(); }
};

void fill(TestCluster& cluster, int count) {
    QList<QPair<QByteArray, QByteArray>> pairs;
    for (int i = 0; i < count; ++i)
        pairs.append({"k:" + QByteArray::number(i), QByteArray::number(i)});
    // Keys of one slot by their tag.
    for (const char* key : {"{user1}:name", "{user1}:mail", "{user1}:age"})
        pairs.append({QByteArray(key), QByteArray(key)});
    cluster.setMany(pairs);
}

// One subscriber (a session's change feed) on every master, none on a replica. A connection
// that a session has just replaced may stay listed for a moment on a loaded server: a
// duplicate session stays.
void expectOneSessionPerMaster(TestCluster& cluster) {
    const auto subscribers = [&](quint16 port) {
        return cluster.node(port).client()->text({"CLIENT", "LIST", "TYPE", "pubsub"});
    };
    const auto right = [&] {
        for (const quint16 port : cluster.masterPorts()) {
            if (subscribers(port).count("sub=1") != 1)
                return false;
        }
        for (const quint16 port : cluster.replicaPorts()) {
            if (subscribers(port).count("sub=1") != 0)
                return false;
        }
        return true;
    };
    if (waitUntil(right, 5000))
        return;
    for (const quint16 port : cluster.masterPorts())
        EXPECT_EQ(subscribers(port).count("sub=1"), 1) << "master " << port << ":\n"
                                                       << subscribers(port).toStdString();
    for (const quint16 port : cluster.replicaPorts())
        EXPECT_EQ(subscribers(port).count("sub=1"), 0) << "replica " << port;
}

TEST(DictionaryCluster, MirrorIsTheUnionOfTheMastersWhateverTheSeed) {
    TestCluster cluster;
    ASSERT_TRUE(cluster.start());
    fill(cluster, 3000);
    const QList<quint16> masters = cluster.masterPorts();
    ASSERT_EQ(masters.size(), 3);
    const quint16 replica = cluster.replicaPorts().value(0);
    ASSERT_NE(replica, 0);
    const quint16 down = RedisServer::freePort();

    // The first seed is down, the next one a replica: reads still go to the masters.
    {
        ConfiguredLink options({"--cluster", "-u", cluster.url(down), "-u", cluster.url(replica)});
        Watching w;
        Writer writer(cluster, "w:");
        ASSERT_TRUE(w.connectAndListen(5001)) << firstError(w).toStdString();
        EXPECT_EQ(w.dict->ServerPort(), replica);
        runFor(1000); // writes go on during the listing
        writer.stop();
        ASSERT_TRUE(converges(w, cluster));
        EXPECT_EQ(w.mirror.value("{user1}:mail"), "{user1}:mail");
        // A key's details come from the master of its slot.
        cluster.command({"EXPIRE", "{user1}:age", "600"});
        std::optional<KeyDetails> details;
        w.dict->describeKey("{user1}:age", [&](const KeyDetails& answer) { details = answer; });
        ASSERT_TRUE(waitUntil([&] { return details.has_value(); }));
        EXPECT_EQ(details->type, "string");
        EXPECT_GT(details->ttlSeconds, 500);
        EXPECT_GT(writer.written, 100);
        expectNoRedirectShown(w);
        expectOneSessionPerMaster(cluster);

        // A flush of one master removes its keys only.
        w.log.clear();
        const QMap<QString, QString> before = w.mirror;
        cluster.node(masters[1]).client()->command({"FLUSHALL"});
        ASSERT_TRUE(converges(w, cluster));
        const QMap<QString, QString> after = cluster.strings();
        EXPECT_LT(after.size(), before.size());
        EXPECT_EQ(w.log.count(), before.size() - after.size()) << "only the flushed keys go";
        EXPECT_TRUE(wronglyRemoved(w, after).isEmpty());
    }

    // Without options, at a node of the cluster: the whole cluster, not that node's part. A
    // start is no loss: no part of the link is ever said to be retrying.
    {
        Watching w;
        QStringList retrying;
        QObject::connect(w.dict, &KavletDictionary::linkHealthChanged, w.owner.get(), [&] {
            for (const LinkPart& part : w.dict->linkHealth().notLive) {
                if (part.state == "retrying")
                    retrying.append(part.name + ": " + part.reason);
            }
        });
        ASSERT_TRUE(w.connectAndListen(masters[0])) << firstError(w).toStdString();
        ASSERT_TRUE(converges(w, cluster));
        expectNoRedirectShown(w);
        EXPECT_TRUE(w.dict->linkHealth().live);
        EXPECT_TRUE(retrying.isEmpty()) << retrying.join("; ").toStdString();
    }

    // Every seed down: an error that names them.
    {
        const quint16 alsoDown = RedisServer::freePort();
        ConfiguredLink options({"--cluster", "-u", cluster.url(down), "-u", cluster.url(alsoDown)});
        Watching w;
        EXPECT_FALSE(w.connectAndListen(5001));
        const QString error = firstError(w);
        EXPECT_TRUE(error.contains("Cannot reach any node of the cluster")) << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("127.0.0.1:%1").arg(down)));
        EXPECT_TRUE(error.contains(QStringLiteral("127.0.0.1:%1").arg(alsoDown)));
    }
}

// A login that may read only the keys named app:... on every master: the others are left out
// of the union and counted over all the masters, as they come and go.
TEST(DictionaryCluster, KeysALimitedLoginMayNotReadAreLeftOutOnEveryMaster) {
    TestCluster cluster(3, 0);
    ASSERT_TRUE(cluster.start());
    for (const quint16 port : cluster.masterPorts())
        ASSERT_EQ(cluster.node(port).client()->text(
                      {"ACL", "SETUSER", "app", "on", ">pw", "~app:*", "+@read", "+@connection",
                       "-@dangerous", "+subscribe", "&__redis__:invalidate", "+cluster|shards"}),
                  "OK");
    QList<QPair<QByteArray, QByteArray>> pairs;
    QMap<QString, QString> readable;
    for (int i = 0; i < 30; ++i) {
        const QByteArray n = QByteArray::number(i);
        pairs.append({"app:" + n, n});
        pairs.append({"other:" + n, n});
        readable.insert(QString::fromLatin1("app:" + n), QString::fromLatin1(n));
    }
    cluster.setMany(pairs);
    const quint16 seed = cluster.masterPorts().value(0);
    ConfiguredLink options(
        {"--cluster", "-u", QStringLiteral("redis://app:pw@127.0.0.1:%1").arg(seed)});
    Watching w;
    ASSERT_TRUE(w.connectAndListen(5001)) << firstError(w).toStdString();
    const auto leftOut = [&] { return w.dict->linkHealth().keysLeftOut; };
    ASSERT_TRUE(waitUntil([&] { return w.mirror == readable && leftOut() == 30; }))
        << w.mirror.size() << " shown, " << leftOut() << " left out";

    cluster.command({"SET", "other:new", "n"});
    cluster.command({"DEL", "app:0"});
    readable.remove("app:0");
    cluster.command({"SET", "app:new", "n"});
    readable.insert("app:new", "n");
    EXPECT_TRUE(waitUntil([&] { return w.mirror == readable && leftOut() == 31; }))
        << w.mirror.size() << " shown, " << leftOut() << " left out";
    expectNoRedirectShown(w);
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
}

TEST(DictionaryCluster, ClusterOptionAtAServerOfItsOwnIsRefused) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    ConfiguredLink options(
        {"--cluster", "-u", QStringLiteral("redis://127.0.0.1:%1").arg(server.port())});
    Watching w;
    EXPECT_FALSE(w.connectAndListen(5001));
    EXPECT_TRUE(firstError(w).contains("not a node of a Redis Cluster"))
        << firstError(w).toStdString();
}

// A cluster that says it is down (a slot nobody serves) is read again when it is back, never
// shown as unreadable.
TEST(DictionaryCluster, ReadsThatMeetAClusterDownAreReadAgainLater) {
    RedisServer node(TestCluster::nodeArgs());
    ASSERT_TRUE(node.start());
    auto client = node.client();
    ASSERT_TRUE(TestCluster::serveEverySlot(*client));
    client->command({"SET", "{a}first", "1"});
    ConfiguredLink options(
        {"--cluster", "-u", QStringLiteral("redis://127.0.0.1:%1").arg(node.port())});
    Watching w;
    ASSERT_TRUE(w.connectAndListen(5001)) << firstError(w).toStdString();
    ASSERT_TRUE(waitUntil([&] { return w.mirror.contains("{a}first"); }));

    // Written while the watch does not run; then a slot goes unserved before it reads them.
    for (int i = 0; i < 50; ++i)
        client->command({"SET", "{a}k" + QByteArray::number(i), QByteArray::number(i)});
    const QByteArray other = QByteArray::number((keySlot("{a}") + 1) % kClusterSlots);
    ASSERT_EQ(client->text({"CLUSTER", "DELSLOTS", other}), "OK");
    ASSERT_TRUE(waitUntil(
        [&] {
            return client->text({"CLUSTER", "INFO"}).contains("cluster_state:fail");
        },
        5000));
    runFor(1500);
    EXPECT_EQ(w.mirror.size(), 1);
    expectNoRedirectShown(w);

    ASSERT_EQ(client->text({"CLUSTER", "ADDSLOTS", other}), "OK");
    ASSERT_TRUE(waitUntil([&] { return w.mirror.size() == 51; }, 15000));
    EXPECT_EQ(w.mirror.value("{a}k7"), "7");
    expectNoRedirectShown(w);
}

// A script past busy-reply-threshold on a node: the node's session waits, through its slow
// listing and its reads, and ends equal to the node.
TEST(DictionaryCluster, ANodeBusyWithAScriptIsWaitedFor) {
    const AuditPaceFor fast; // the slow listing's pages meet the script
    RedisServer node(TestCluster::nodeArgs() + QStringList{"--busy-reply-threshold", "200"});
    ASSERT_TRUE(node.start());
    auto client = node.client();
    ASSERT_TRUE(TestCluster::serveEverySlot(*client));
    client->command({"SET", "{a}first", "1"});
    ConfiguredLink options(
        {"--cluster", "-u", QStringLiteral("redis://127.0.0.1:%1").arg(node.port())});
    Watching w;
    ASSERT_TRUE(w.connectAndListen(5001)) << firstError(w).toStdString();
    ASSERT_TRUE(waitUntil([&] { return w.mirror.contains("{a}first"); }));
    runFor(1500); // the slow listing runs by now

    auto busy = openConnection(node.port());
    ASSERT_TRUE(busy);
    busy->send({"SET", "{a}second", "2"}, {});
    busy->send({"EVAL", busyScript(1.5), "0"}, {});
    runFor(2500);
    const QMap<QString, QString> expected{{"{a}first", "1"}, {"{a}second", "2"}};
    ASSERT_TRUE(waitUntil([&] { return w.mirror == expected; }, 5000));
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
}

// A tag whose slot is one of the first the cluster's first master serves.
QByteArray tagInFirstSlots() {
    for (int i = 0;; ++i) {
        const QByteArray tag = "{mig" + QByteArray::number(i) + "}";
        if (keySlot(tag) < 100)
            return tag;
    }
}

TEST(DictionaryCluster, MigrationReshardAddedAndRemovedNodes) {
    TestCluster cluster(3, 0);
    ASSERT_TRUE(cluster.start());
    fill(cluster, 3000);
    const QByteArray tag = tagInFirstSlots();
    const QByteArray hash = tag + "hash";
    const QByteArray list = tag + "list";
    cluster.command({"HSET", hash, "a", "1"});
    cluster.command({"RPUSH", list, "x", "y"});
    const QStringList collections{QString::fromUtf8(hash), QString::fromUtf8(list)};
    ConfiguredLink options({"--cluster", "-u", cluster.url(cluster.masterPorts()[0])});
    Watching w;
    ASSERT_TRUE(w.connectAndListen(5001)) << firstError(w).toStdString();
    ASSERT_TRUE(converges(w, cluster, 30000, collections));

    // One slot half migrated: the hash on the target, the list still on the source. Both
    // change there, and the summaries are read through ASKING on the target.
    {
        const int slot = keySlot(tag);
        const QByteArray slotText = QByteArray::number(slot);
        const Reply owner = cluster.command({"CLUSTER", "KEYSLOT", hash}); // any node answers
        ASSERT_TRUE(owner);
        quint16 source = 0;
        for (const quint16 port : cluster.masterPorts()) {
            if (cluster.node(port)
                    .client()
                    ->command({"CLUSTER", "COUNTKEYSINSLOT", slotText})
                    ->integer > 0)
                source = port;
        }
        ASSERT_NE(source, 0);
        const quint16 target =
            cluster.masterPorts()[cluster.masterPorts().indexOf(source) == 0 ? 1 : 0];
        auto onSource = cluster.node(source).client();
        auto onTarget = cluster.node(target).client();
        ASSERT_EQ(
            onTarget->text({"CLUSTER", "SETSLOT", slotText, "IMPORTING", cluster.nodeId(source)}),
            "OK");
        ASSERT_EQ(
            onSource->text({"CLUSTER", "SETSLOT", slotText, "MIGRATING", cluster.nodeId(target)}),
            "OK");
        ASSERT_EQ(
            onSource->text({"MIGRATE", "127.0.0.1", QByteArray::number(target), hash, "0", "5000"}),
            "OK");
        onTarget->command({"ASKING"});
        onTarget->command({"HSET", hash, "b", "2"});
        onSource->command({"RPUSH", list, "z"});
        ASSERT_TRUE(waitUntil([&] {
            return w.mirror.value(hash).contains("2") && w.mirror.value(list).contains("z");
        })) << w.mirror.value(hash).toStdString()
            << " / " << w.mirror.value(list).toStdString();
        EXPECT_TRUE(w.mirror.value(hash) == "hash, 2 fields: a=1, b=2")
            << w.mirror.value(hash).toStdString();
        EXPECT_TRUE(w.mirror.value(list) == "list, 3 items: x, y, z")
            << w.mirror.value(list).toStdString();
        ASSERT_EQ(
            onSource->text({"MIGRATE", "127.0.0.1", QByteArray::number(target), list, "0", "5000"}),
            "OK");
        for (const quint16 port : cluster.masterPorts())
            cluster.node(port).client()->command(
                {"CLUSTER", "SETSLOT", slotText, "NODE", cluster.nodeId(target)});
        ASSERT_TRUE(cluster.waitHealthy());
        onTarget->command({"RPUSH", list, "after"});
        ASSERT_TRUE(waitUntil([&] { return w.mirror.value(list).contains("after"); }));
        expectNoRedirectShown(w);
    }

    // A reshard of 1,000 slots under writes.
    {
        const QList<quint16> masters = cluster.masterPorts();
        Writer writer(cluster, "r:");
        ASSERT_TRUE(
            cluster.cli({"reshard", QStringLiteral("127.0.0.1:%1").arg(masters[0]),
                         "--cluster-from", cluster.nodeId(masters[1]), "--cluster-to",
                         cluster.nodeId(masters[2]), "--cluster-slots", "1000", "--cluster-yes"}));
        writer.stop();
        ASSERT_TRUE(cluster.waitHealthy());
        ASSERT_TRUE(converges(w, cluster, 30000, collections));
        EXPECT_EQ(wronglyRemoved(w, cluster.strings()), QStringList());
        expectNoRedirectShown(w);
    }

    // An empty node added, then given slots: its keys are listed.
    {
        RedisServer* added = cluster.addEmptyMaster();
        ASSERT_NE(added, nullptr);
        ASSERT_TRUE(
            cluster.cli({"reshard", QStringLiteral("127.0.0.1:%1").arg(added->port()),
                         "--cluster-from", "all", "--cluster-to", cluster.nodeId(added->port()),
                         "--cluster-slots", "600", "--cluster-yes"}));
        ASSERT_TRUE(cluster.waitHealthy());
        fill(cluster, 3500); // new keys, some on the new node
        ASSERT_TRUE(converges(w, cluster, 30000, collections));
        EXPECT_GT(added->client()->command({"DBSIZE"})->integer, 0);
        expectOneSessionPerMaster(cluster);
    }

    // A master emptied and removed: no key lost.
    {
        const QList<quint16> masters = cluster.masterPorts();
        const quint16 leaving = masters[0];
        const quint16 staying = masters[1];
        int owned = 0;
        const Reply ranges = cluster.node(staying).client()->command({"CLUSTER", "SLOTS"});
        for (size_t i = 0; i < ranges->elements; ++i) {
            if (ranges->element[i]->element[2]->element[1]->integer == leaving)
                owned += static_cast<int>(ranges->element[i]->element[1]->integer -
                                          ranges->element[i]->element[0]->integer + 1);
        }
        ASSERT_GT(owned, 0);
        ASSERT_TRUE(
            cluster.cli({"reshard", QStringLiteral("127.0.0.1:%1").arg(staying), "--cluster-from",
                         cluster.nodeId(leaving), "--cluster-to", cluster.nodeId(staying),
                         "--cluster-slots", QString::number(owned), "--cluster-yes"}));
        ASSERT_TRUE(cluster.cli(
            {"del-node", QStringLiteral("127.0.0.1:%1").arg(staying), cluster.nodeId(leaving)}));
        cluster.node(leaving).stop();
        ASSERT_TRUE(cluster.waitHealthy());
        ASSERT_TRUE(converges(w, cluster, 30000, collections));
        EXPECT_EQ(wronglyRemoved(w, cluster.strings()), QStringList());
    }
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
}

// The parts of the link that are not live and name the node, or say that the cluster has no
// master for some slots.
std::optional<LinkPart> partNamed(const LinkHealth& health, const QString& name) {
    for (const LinkPart& part : health.notLive) {
        if (part.name == name)
            return part;
    }
    return std::nullopt;
}

// A master killed, with no replica to take over: the link is not live and names the node with
// its share of the slots and keys, since it was lost, and is live again once the node is back.
TEST(DictionaryCluster, AMasterKilledIsNamedWithItsShareUntilItIsBack) {
    TestCluster cluster(3, 0);
    ASSERT_TRUE(cluster.start());
    fill(cluster, 3000);
    ConfiguredLink options({"--cluster", "-u", cluster.url(cluster.masterPorts()[0])});
    Watching w;
    ASSERT_TRUE(w.connectAndListen(5001)) << firstError(w).toStdString();
    ASSERT_TRUE(converges(w, cluster));
    ASSERT_TRUE(waitUntil([&] { return w.dict->linkHealth().live; }, 5000));

    const quint16 victim = cluster.masterPorts()[1];
    const QString name = QStringLiteral("127.0.0.1:%1").arg(victim);
    cluster.node(victim).kill();
    std::optional<LinkPart> part;
    ASSERT_TRUE(waitUntil(
        [&] {
            part = partNamed(w.dict->linkHealth(), name);
            return part.has_value();
        },
        2000))
        << "the killed master is not named within 2 s";
    EXPECT_FALSE(w.dict->linkHealth().live);
    EXPECT_EQ(part->state, "retrying");
    // Three masters: about a third of the slots and of the keys.
    EXPECT_GT(part->slotCount, 5000);
    EXPECT_LT(part->slotCount, 5600);
    EXPECT_GT(part->keys, 700);
    EXPECT_LT(part->keys, 1300);
    EXPECT_EQ(w.dict->linkHealth().keys, w.mirror.size());
    // Until it is back the node is named, also once the cluster calls it failed and its slots
    // have no master.
    std::optional<LinkPart> still;
    ASSERT_TRUE(waitUntil(
        [&] {
            still = partNamed(w.dict->linkHealth(), name);
            return still && still->reason == "no master serves these slots";
        },
        10000))
        << (still ? still->reason.toStdString() : "not named");
    EXPECT_FALSE(w.dict->linkHealth().live);
    EXPECT_GT(still->slotCount, 5000);
    EXPECT_LE(qAbs(still->since.msecsTo(part->since)), 100) << "lost since it was killed";

    ASSERT_TRUE(cluster.node(victim).start());
    EXPECT_TRUE(waitUntil([&] { return w.dict->linkHealth().live; }, 20000));
    EXPECT_TRUE(converges(w, cluster));
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
}

// A master killed: the list is not live from then (noticed within 2 s) until its replica
// serves its slots, and live again and equal to the cluster within 2 s after the cluster is
// whole again.
TEST(DictionaryCluster, NotLiveDuringAFailoverAndLiveAndEqualSoonAfter) {
    TestCluster cluster;
    ASSERT_TRUE(cluster.start());
    fill(cluster, 1000);
    ConfiguredLink options({"--cluster", "-u", cluster.url(cluster.masterPorts()[0])});
    Watching w;
    ASSERT_TRUE(w.connectAndListen(5001)) << firstError(w).toStdString();
    ASSERT_TRUE(converges(w, cluster));
    ASSERT_TRUE(waitUntil([&] { return w.dict->linkHealth().live; }, 5000));
    ASSERT_TRUE(cluster.waitHealthy()); // every replica in sync before its master goes

    LiveSampler live(*w.dict);
    const QList<quint16> before = cluster.masterPorts();
    const quint16 victim = before[1];
    const qint64 killed = live.now();
    cluster.node(victim).kill();
    ASSERT_TRUE(waitUntil(
        [&] {
            const QList<quint16> masters = cluster.masterPorts();
            return !masters.contains(victim) && masters.size() == before.size();
        },
        30000));
    const qint64 switched = live.now();
    ASSERT_TRUE(cluster.waitHealthy());
    const qint64 converged = live.now();
    const QMap<QString, QString> expected = cluster.strings();

    const std::optional<qint64> down = live.firstChange(false, killed);
    ASSERT_TRUE(down) << "never said not live";
    EXPECT_LE(*down - killed, 2000) << "not live said after " << *down - killed << " ms";
    const std::optional<qint64> up = live.firstChange(true, *down);
    EXPECT_TRUE(!up || *up >= switched)
        << "live again " << *up - killed << " ms after the kill, before the replica took over ("
        << switched - killed << " ms)";
    EXPECT_TRUE(waitUntil([&] { return w.dict->linkHealth().live && w.mirror == expected; },
                          int(qMax<qint64>(0, 2000 - (live.now() - converged)))))
        << "not live and equal within 2 s of the failover; " << w.mirror.size() << " of "
        << expected.size() << " keys";
    RecordProperty("noticedMs", int(*down - killed));
    RecordProperty("switchedMs", int(switched - killed));
    RecordProperty("liveAndEqualAfterConvergedMs", int(live.now() - converged));
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
}

// The layout is read over a connection of its own, from a replica here, so no master's
// session is on it. Frozen, the replica is noticed within 2 s: the connection is not live,
// naming it, until another node has answered, which is asked at once.
TEST(ClusterLayout, AFrozenNodeIsNoticedWithinTwoSecondsAndAnotherIsAsked) {
    TestCluster cluster(3, 1);
    ASSERT_TRUE(cluster.start());
    const quint16 replica = cluster.replicaPorts().value(0);
    ASSERT_NE(replica, 0);
    ClusterTopologyReader reader({{QStringLiteral("127.0.0.1"), replica}}, {});
    const QString name = QStringLiteral("the cluster's layout at 127.0.0.1:%1").arg(replica);
    std::optional<LinkPart> told;
    QObject::connect(&reader, &ClusterTopologyReader::healthChanged, [&] {
        for (const LinkPart& part : reader.health().notLive) {
            if (part.name == name)
                told = part;
        }
    });
    QList<ClusterTopologyReader::Answer> answers;
    const auto ask = [&] {
        reader.ask([&](const ClusterTopologyReader::Answer& answer) { answers.append(answer); });
    };
    ask();
    ASSERT_TRUE(waitUntil([&] { return !answers.isEmpty(); }, 5000));
    ASSERT_TRUE(answers.last().topology);
    EXPECT_EQ(answers.last().from.port, replica);
    // Asked every second, as the watch does.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, ask);
    poll.start(1000);

    cluster.node(replica).freeze();
    ASSERT_TRUE(waitUntil([&] { return told.has_value(); }, 2000)) << "not noticed within 2 s";
    EXPECT_EQ(told->state, "retrying");
    EXPECT_FALSE(told->reason.isEmpty());
    ASSERT_TRUE(waitUntil(
        [&] { return answers.last().topology && answers.last().from.port != replica; }, 3000))
        << "no other node asked";
    EXPECT_TRUE(reader.health().live);
    cluster.node(replica).thaw();
}

// The same through the link and a watch that read the layout from that replica: they leave it
// within 2 s, follow a failover of the master meanwhile, and are live and equal to the cluster.
TEST(DictionaryCluster, AFrozenNodeTheLayoutIsReadFromIsLeftAndAFailoverFollowed) {
    TestCluster cluster(3, 1);
    ASSERT_TRUE(cluster.start());
    fill(cluster, 500);
    const QList<quint16> replicas = cluster.replicaPorts();
    ASSERT_EQ(replicas.size(), 3);
    const quint16 seed = replicas[0];
    ConfiguredLink options({"--cluster", "-u", cluster.url(seed)});
    Watching w;
    ASSERT_TRUE(w.connectAndListen(5001)) << firstError(w).toStdString();
    ASSERT_TRUE(converges(w, cluster));
    ASSERT_TRUE(waitUntil([&] { return w.dict->linkHealth().live; }, 5000));
    EXPECT_EQ(w.dict->ServerPort(), seed);

    cluster.node(seed).freeze();
    EXPECT_TRUE(waitUntil([&] { return w.dict->ServerPort() != seed; }, 3000))
        << "the layout is still read from the frozen node";
    // The other replica takes over its master's slots: only a layout read meanwhile shows the
    // new master, whose writes its session alone hears.
    const Reply failover = cluster.node(replicas[1]).client()->command({"CLUSTER", "FAILOVER"});
    ASSERT_TRUE(failover && failover->type == REDIS_REPLY_STATUS);
    ASSERT_TRUE(waitUntil([&] { return cluster.masterPorts().contains(replicas[1]); }, 10000));
    for (int i = 0; i < 50; ++i)
        cluster.command({"SET", "after:" + QByteArray::number(i), "failover"});
    EXPECT_TRUE(converges(w, cluster, 5000));
    EXPECT_TRUE(waitUntil([&] { return w.dict->linkHealth().live; }, 3000));
    cluster.node(seed).thaw();
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
}

TEST(DictionaryCluster, MasterKilledAndBackAndTheWholeClusterRestarted) {
    TestCluster cluster;
    ASSERT_TRUE(cluster.start());
    fill(cluster, 2000);
    ConfiguredLink options({"--cluster", "-u", cluster.url(cluster.masterPorts()[0])});
    Watching w;
    ASSERT_TRUE(w.connectAndListen(5001)) << firstError(w).toStdString();
    ASSERT_TRUE(converges(w, cluster));
    const int listed = static_cast<int>(w.mirror.size());
    int fewest = listed;
    QTimer watchSize;
    QObject::connect(&watchSize, &QTimer::timeout,
                     [&] { fewest = qMin(fewest, static_cast<int>(w.mirror.size())); });
    watchSize.start(5);

    // A master killed under writes, its replica promoted.
    const QList<quint16> before = cluster.masterPorts();
    const quint16 victim = before[1];
    {
        Writer writer(cluster, "f:");
        ASSERT_TRUE(cluster.waitHealthy()); // every replica in sync before its master goes
        // The watch does not run until the replica has taken over and lost some keys: only
        // a read of every key it held before shows them gone.
        cluster.node(victim).kill();
        QDeadlineTimer deadline(30000);
        QList<quint16> masters;
        do {
            QThread::msleep(50);
            masters = cluster.masterPorts();
        } while ((masters.contains(victim) || masters.size() != 3) && !deadline.hasExpired());
        ASSERT_FALSE(deadline.hasExpired());
        quint16 promoted = 0;
        for (const quint16 port : masters) {
            if (!before.contains(port))
                promoted = port;
        }
        ASSERT_NE(promoted, 0);
        auto onPromoted = cluster.node(promoted).client();
        const Reply page = onPromoted->command({"SCAN", "0", "MATCH", "k:*", "COUNT", "1000"});
        ASSERT_TRUE(page && page->type == REDIS_REPLY_ARRAY);
        int deleted = 0;
        // Not one the writer changes.
        for (size_t i = 0; i < page->element[1]->elements && deleted < 30; ++i) {
            const QByteArray key(page->element[1]->element[i]->str,
                                 page->element[1]->element[i]->len);
            if (key.mid(2).toInt() < 500)
                continue;
            onPromoted->command({"DEL", key});
            ++deleted;
        }
        ASSERT_EQ(deleted, 30);
        ASSERT_TRUE(cluster.waitHealthy());
        runFor(500);
        writer.stop();
        ASSERT_TRUE(converges(w, cluster));
        EXPECT_GE(fewest, listed - 30) << "a surviving key was removed";
        EXPECT_EQ(wronglyRemoved(w, cluster.strings()), QStringList());
        expectNoRedirectShown(w);
        expectOneSessionPerMaster(cluster);
    }

    // It comes back, as a replica.
    {
        ASSERT_TRUE(cluster.node(victim).start());
        ASSERT_TRUE(cluster.waitHealthy());
        cluster.command({"SET", "back", "again"});
        ASSERT_TRUE(converges(w, cluster));
        runFor(1500); // a poll of the topology or two
        expectOneSessionPerMaster(cluster);
    }

    // The whole cluster restarted (empty, as nothing is kept): the mirror follows.
    {
        for (const auto& node : cluster.nodes)
            node->stop();
        runFor(500);
        for (const auto& node : cluster.nodes)
            ASSERT_TRUE(node->start());
        ASSERT_TRUE(cluster.waitHealthy(60000));
        cluster.command({"SET", "after", "restart"});
        ASSERT_TRUE(converges(w, cluster, 40000));
        EXPECT_EQ(w.mirror.value("after"), "restart");
        expectOneSessionPerMaster(cluster);
    }
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
}

} // namespace
} // namespace kavlet::dictionary::testing
