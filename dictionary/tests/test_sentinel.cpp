// The dictionary behind sentinels: a master, a replica and three sentinels of the test's own on
// free loopback ports, a master killed under the watch (the link not live until the switch),
// the old master back empty, sentinels down, an unknown name, a sentinel that names a replica,
// a subscription dropped.

#include "ConfiguredLink.h"
#include "RedisServer.h"
#include "Watching.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kavlet::dictionary::testing {
namespace {

const QString kName = QStringLiteral("keywatch-test");

// The fields of a flat field/value array (SENTINEL MASTER).
QMap<QByteArray, QByteArray> fields(const redisReply* reply) {
    QMap<QByteArray, QByteArray> map;
    if (!reply || reply->type != REDIS_REPLY_ARRAY)
        return map;
    for (size_t i = 0; i + 1 < reply->elements; i += 2)
        map.insert(QByteArray(reply->element[i]->str, reply->element[i]->len),
                   QByteArray(reply->element[i + 1]->str, reply->element[i + 1]->len));
    return map;
}

quint16 namedPort(RedisClient& sentinel) {
    const Reply reply = sentinel.command({"SENTINEL", "get-master-addr-by-name", kName.toUtf8()});
    if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2)
        return 0;
    return QByteArray(reply->element[1]->str, reply->element[1]->len).toUShort();
}

bool linkIsUp(RedisServer& replica) {
    return replica.client()->text({"INFO", "replication"}).contains("master_link_status:up");
}

// A master with one replica, watched by three sentinels that know each other.
struct SentinelGroup {
    QTemporaryDir dir;
    // Never promoted once it is a replica: back empty after a failover, it must not take over
    // again when a loaded machine makes the new master look down for a moment.
    std::unique_ptr<RedisServer> master = std::make_unique<RedisServer>(
        QStringList{"--repl-diskless-sync-delay", "0", "--replica-priority", "0"});
    std::unique_ptr<RedisServer> replica;
    std::vector<std::unique_ptr<RedisServer>> sentinels;

    bool start() {
        if (!master->start())
            return false;
        replica = std::make_unique<RedisServer>(QStringList{"--replicaof", "127.0.0.1",
                                                            QString::number(master->port()),
                                                            "--repl-diskless-sync-delay", "0"});
        if (!replica->start() || !waitUntil([&] { return linkIsUp(*replica); }))
            return false;
        for (int i = 0; i < 3; ++i) {
            const QString path = dir.filePath(QStringLiteral("sentinel-%1.conf").arg(i));
            QFile conf(path);
            if (!conf.open(QIODevice::WriteOnly))
                return false;
            conf.write(QStringLiteral("sentinel monitor %1 127.0.0.1 %2 2\n"
                                      "sentinel down-after-milliseconds %1 2000\n"
                                      "sentinel failover-timeout %1 5000\n")
                           .arg(kName)
                           .arg(master->port())
                           .toUtf8());
            conf.close();
            sentinels.push_back(std::make_unique<RedisServer>(path, QStringList{"--sentinel"}));
            if (!sentinels.back()->start())
                return false;
        }
        // A failover needs the sentinels to know each other and the replica.
        return waitUntil(
            [&] {
                for (const auto& sentinel : sentinels) {
                    auto client = sentinel->client();
                    const auto info =
                        fields(client->command({"SENTINEL", "MASTER", kName.toUtf8()}).get());
                    if (info.value("num-other-sentinels") != "2" || info.value("num-slaves") != "1")
                        return false;
                }
                return true;
            },
            20000);
    }

    QStringList arguments() const {
        QStringList addresses;
        for (const auto& sentinel : sentinels)
            addresses.append(QStringLiteral("127.0.0.1:%1").arg(sentinel->port()));
        return {"--sentinel", addresses.join(','), "--master", kName};
    }

    // Kills the master; true once every sentinel names the replica.
    bool failOver() {
        master->kill();
        return waitUntil(
            [&] {
                for (const auto& sentinel : sentinels) {
                    if (namedPort(*sentinel->client()) != replica->port())
                        return false;
                }
                return true;
            },
            30000);
    }
};

void write(RedisClient& client, const QString& prefix, int count) {
    for (int i = 0; i < count; ++i)
        client.append({"SET", (prefix + QString::number(i)).toUtf8(), QByteArray::number(i)});
    client.flush();
}

QString firstError(const Watching& w) {
    return w.errors.isEmpty() ? QString() : w.errors.first().description;
}

// Starts the watch as keywatch does and waits for the listing.
bool listed(Watching& w, int keys) {
    return w.connectAndListen(5001) && waitUntil([&] { return w.mirror.size() == keys; });
}

TEST(DictionarySentinel, FollowsTheMasterThroughAFailoverAndNeverEmpties) {
    SentinelGroup group;
    ASSERT_TRUE(group.start());
    auto before = group.master->client();
    write(*before, "k:", 300);
    ConfiguredLink options(group.arguments());
    Watching w;
    ASSERT_TRUE(listed(w, 300)) << firstError(w).toStdString();
    // Labels show the master the sentinels named.
    EXPECT_EQ(w.dict->ServerAddress(), "127.0.0.1");
    EXPECT_EQ(w.dict->ServerPort(), group.master->port());
    // The replica has every key before its master dies, or it would not take over.
    ASSERT_TRUE(
        waitUntil([&] { return group.replica->client()->command({"DBSIZE"})->integer == 300; }));

    int fewest = w.mirror.size();
    QTimer watchSize;
    QObject::connect(&watchSize, &QTimer::timeout,
                     [&] { fewest = qMin(fewest, int(w.mirror.size())); });
    watchSize.start(5);

    ASSERT_TRUE(group.failOver());
    ASSERT_TRUE(waitUntil([&] { return w.dict->ServerPort() == group.replica->port(); }, 20000))
        << firstError(w).toStdString();
    auto after = group.replica->client();
    // A key's details are asked of the master the link follows now.
    ASSERT_TRUE(waitUntil([&] { return w.dict->IsConnected(); }));
    after->command({"SET", "expiring", "soon", "EX", "300"});
    std::optional<KeyDetails> details;
    w.dict->describeKey("expiring", [&](const KeyDetails& answer) { details = answer; });
    ASSERT_TRUE(waitUntil([&] { return details.has_value(); }));
    EXPECT_EQ(details->type, "string");
    EXPECT_GT(details->ttlSeconds, 250);
    after->command({"DEL", "expiring"});
    write(*after, "new:", 50);
    ASSERT_TRUE(waitUntil([&] { return w.mirror.size() == 350; }, 20000));

    // The old master comes back empty, as a replica of the new one: the mirror follows the
    // new master all the while.
    ASSERT_TRUE(group.master->start());
    write(*after, "late:", 20);
    ASSERT_TRUE(waitUntil([&] { return w.mirror.size() == 370; }, 20000));
    runFor(2000);
    EXPECT_EQ(w.mirror, serverStrings(*after));
    EXPECT_EQ(w.dict->ServerPort(), group.replica->port());
    EXPECT_GE(fewest, 300) << "the mirror lost keys on the way";
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
    // One watch: the keys the new master shares with the old one were reported once only.
    EXPECT_EQ(w.log.count(QStringLiteral("change k:7=7")), 1);
    EXPECT_GE(w.connects, 2);
}

// A master killed: the link is not live from then (noticed within 2 s) until a sentinel names
// the replica, and live again and equal to the new master within 2 s after every sentinel
// does.
TEST(DictionarySentinel, NotLiveDuringAFailoverAndLiveAndEqualSoonAfter) {
    SentinelGroup group;
    ASSERT_TRUE(group.start());
    write(*group.master->client(), "k:", 200);
    ConfiguredLink options(group.arguments());
    Watching w;
    ASSERT_TRUE(listed(w, 200)) << firstError(w).toStdString();
    ASSERT_TRUE(waitUntil([&] { return w.dict->linkHealth().live; }, 5000));
    ASSERT_TRUE(
        waitUntil([&] { return group.replica->client()->command({"DBSIZE"})->integer == 200; }));

    LiveSampler live(*w.dict);
    const qint64 killed = live.now();
    group.master->kill();
    const auto named = [&](bool every) {
        int naming = 0;
        for (const auto& sentinel : group.sentinels)
            naming += namedPort(*sentinel->client()) == group.replica->port() ? 1 : 0;
        return every ? naming == int(group.sentinels.size()) : naming > 0;
    };
    ASSERT_TRUE(waitUntil([&] { return named(false); }, 30000));
    const qint64 switched = live.now();
    ASSERT_TRUE(waitUntil([&] { return named(true); }, 30000));
    const qint64 converged = live.now();
    const QMap<QString, QString> expected = serverStrings(*group.replica->client());

    const std::optional<qint64> down = live.firstChange(false, killed);
    ASSERT_TRUE(down) << "never said not live";
    EXPECT_LE(*down - killed, 2000) << "not live said after " << *down - killed << " ms";
    const std::optional<qint64> up = live.firstChange(true, *down);
    EXPECT_TRUE(!up || *up >= switched)
        << "live again " << *up - killed << " ms after the kill, before any sentinel switched ("
        << switched - killed << " ms)";
    EXPECT_TRUE(waitUntil([&] { return w.dict->linkHealth().live && w.mirror == expected; },
                          int(qMax<qint64>(0, 2000 - (live.now() - converged)))))
        << "not live and equal within 2 s of the failover; " << w.mirror.size() << " keys";
    EXPECT_EQ(w.dict->ServerPort(), group.replica->port());
    RecordProperty("noticedMs", int(*down - killed));
    RecordProperty("switchedMs", int(switched - killed));
    RecordProperty("liveAndEqualAfterConvergedMs", int(live.now() - converged));
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
}

// A script past busy-reply-threshold on the master: the watch that follows it waits, through
// a listing and its reads, and ends equal to the master.
TEST(DictionarySentinel, AMasterBusyWithAScriptIsWaitedFor) {
    SentinelGroup group;
    ASSERT_TRUE(group.start());
    auto master = group.master->client();
    master->command({"CONFIG", "SET", "busy-reply-threshold", "200"});
    write(*master, "k:", 10);
    ConfiguredLink options(group.arguments());
    Watching w;
    ASSERT_TRUE(listed(w, 10)) << firstError(w).toStdString();

    auto busy = openConnection(group.master->port());
    ASSERT_TRUE(busy);
    // A change to read, a flush (of another database) that starts a listing, then the script.
    busy->send({"SET", "k:0", "changed"}, {});
    busy->send({"SELECT", "1"}, {});
    busy->send({"FLUSHDB"}, {});
    busy->send({"EVAL", busyScript(1.5), "0"}, {});
    runFor(2500);
    ASSERT_TRUE(waitUntil([&] { return w.mirror.value("k:0") == "changed"; }, 5000));
    EXPECT_EQ(w.mirror, serverStrings(*master));
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
}

TEST(DictionarySentinel, SubscriptionDroppedDuringAFailoverStillFindsTheSwitch) {
    SentinelGroup group;
    ASSERT_TRUE(group.start());
    write(*group.master->client(), "k:", 50);
    ConfiguredLink options(group.arguments());
    Watching w;
    ASSERT_TRUE(listed(w, 50)) << firstError(w).toStdString();
    ASSERT_TRUE(
        waitUntil([&] { return group.replica->client()->command({"DBSIZE"})->integer == 50; }));
    for (const auto& sentinel : group.sentinels)
        sentinel->client()->command({"CLIENT", "KILL", "TYPE", "pubsub"});
    ASSERT_TRUE(group.failOver());
    ASSERT_TRUE(waitUntil([&] { return w.dict->ServerPort() == group.replica->port(); }, 20000));
    auto after = group.replica->client();
    after->command({"SET", "after", "switch"});
    ASSERT_TRUE(waitUntil([&] { return w.mirror.value("after") == "switch"; }));
    EXPECT_EQ(w.mirror, serverStrings(*after));
}

TEST(DictionarySentinel, NextSentinelWhenOneIsDownAndClearErrorsOtherwise) {
    RedisServer master;
    ASSERT_TRUE(master.start());
    master.client()->command({"SET", "a", "1"});
    QTemporaryDir dir;
    const QString path = dir.filePath("sentinel.conf");
    QFile conf(path);
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write(QStringLiteral("sentinel monitor %1 127.0.0.1 %2 1\n")
                   .arg(kName)
                   .arg(master.port())
                   .toUtf8());
    conf.close();
    RedisServer sentinel(path, {"--sentinel"});
    ASSERT_TRUE(sentinel.start());
    const QString down = QStringLiteral("127.0.0.1:%1").arg(RedisServer::freePort());
    const QString up = QStringLiteral("127.0.0.1:%1").arg(sentinel.port());
    {
        ConfiguredLink options({"--sentinel", down + "," + up, "--master", kName});
        Watching w;
        ASSERT_TRUE(listed(w, 1)) << firstError(w).toStdString();
        EXPECT_EQ(w.dict->ServerPort(), master.port());
    }
    {
        const QString alsoDown = QStringLiteral("127.0.0.1:%1").arg(RedisServer::freePort());
        ConfiguredLink options({"--sentinel", down + "," + alsoDown, "--master", kName});
        Watching w;
        EXPECT_FALSE(w.connectAndListen(5001));
        EXPECT_TRUE(firstError(w).contains("Cannot reach any of the sentinels"))
            << firstError(w).toStdString();
        EXPECT_TRUE(firstError(w).contains(down) && firstError(w).contains(alsoDown));
        EXPECT_EQ(w.errors.first().scode, DictionaryScode::ConnectFailed);
    }
    {
        ConfiguredLink options({"--sentinel", up, "--master", "no-such-master"});
        Watching w;
        EXPECT_FALSE(w.connectAndListen(5001));
        EXPECT_TRUE(firstError(w).contains("no master named no-such-master"))
            << firstError(w).toStdString();
    }
}

// A sentinel of the test's own that names the replica first (as one that has not caught up
// with a failover does), the master afterwards.
class BehindSentinel : public QTcpServer {
public:
    BehindSentinel(quint16 replicaPort, quint16 masterPort)
        : ports_{replicaPort, masterPort} {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
        });
    }
    int questions = 0;

private:
    void answer(QTcpSocket* socket) {
        const QByteArray bytes = socket->readAll();
        for (qsizetype at = bytes.indexOf("get-master-addr-by-name"); at >= 0;
             at = bytes.indexOf("get-master-addr-by-name", at + 1)) {
            const QByteArray port = QByteArray::number(ports_[qMin(questions++, 1)]);
            socket->write("*2\r\n$9\r\n127.0.0.1\r\n$" + QByteArray::number(port.size()) + "\r\n" +
                          port + "\r\n");
        }
        if (bytes.contains("SUBSCRIBE"))
            socket->write("*3\r\n$9\r\nsubscribe\r\n$14\r\n+switch-master\r\n:1\r\n");
    }
    quint16 ports_[2];
};

TEST(DictionarySentinel, AReplicaNamedAsMasterIsNotListedAndTheSentinelsAreAskedAgain) {
    RedisServer master({"--repl-diskless-sync-delay", "0"});
    ASSERT_TRUE(master.start());
    write(*master.client(), "k:", 20);
    RedisServer replica({"--replicaof", "127.0.0.1", QString::number(master.port()),
                         "--repl-diskless-sync-delay", "0"});
    ASSERT_TRUE(replica.start());
    replica.client()->command({"CONFIG", "SET", "replica-read-only", "no"});
    ASSERT_TRUE(waitUntil([&] { return linkIsUp(replica); }));
    replica.client()->command({"SET", "only-on-the-replica", "x"});
    BehindSentinel sentinel(replica.port(), master.port());
    ConfiguredLink options({"--sentinel", QStringLiteral("127.0.0.1:%1").arg(sentinel.serverPort()),
                            "--master", kName});
    Watching w;
    ASSERT_TRUE(listed(w, 20)) << firstError(w).toStdString();
    EXPECT_EQ(w.dict->ServerPort(), master.port());
    EXPECT_GE(sentinel.questions, 2);
    runFor(300);
    EXPECT_FALSE(w.mirror.contains("only-on-the-replica"));
}

} // namespace
} // namespace kavlet::dictionary::testing
