// The dictionary and its listener, held as keywatch holds them, against a real server under
// every fault it must survive, round after round: after each fault the listener's keys must
// come to equal the server's (or those its login may read, the others counted as left out),
// with no error. The older faults are given two minutes for it; those the link must get over
// at once, two seconds. Each fault prints its figures: rounds tried and survived, the longest
// turn of the event loop while the mirror caught up, and the longest catch-up after a fault's
// end.

#include "CollidingKeys.h"
#include "ConfiguredLink.h"
#include "FaultRounds.h"
#include "RedisServer.h"
#include "Watching.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <optional>

namespace kavlet::dictionary::testing {
namespace {

constexpr int kConvergeTimeoutMs = 120000;

QByteArray command(const QList<QByteArray>& words) {
    QByteArray bytes = '*' + QByteArray::number(words.size()) + "\r\n";
    for (const QByteArray& word : words)
        bytes += '$' + QByteArray::number(word.size()) + "\r\n" + word + "\r\n";
    return bytes;
}

// A loopback proxy in front of the server that, while it has cuts left, closes a connection
// as it asks for a page of a listing under way (a SCAN whose cursor is not 0), before the
// server sees it.
class ScanCutter {
public:
    explicit ScanCutter(quint16 serverPort)
        : serverPort_(serverPort) {
        listener_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&listener_, &QTcpServer::newConnection, &listener_, [this] {
            while (QTcpSocket* client = listener_.nextPendingConnection())
                accept(client);
        });
    }
    ~ScanCutter() {
        while (!links_.empty())
            end(&links_.front());
    }
    ScanCutter(const ScanCutter&) = delete;
    ScanCutter& operator=(const ScanCutter&) = delete;

    quint16 port() const { return listener_.serverPort(); }
    void cut(int times) {
        cutsLeft_ = times;
        for (Link& link : links_)
            link.seen.clear();
    }
    int cutsLeft() const { return cutsLeft_; }
    // Every connection closed, as a server that restarts would.
    void dropAll() {
        while (!links_.empty())
            end(&links_.front());
    }

private:
    struct Link {
        QTcpSocket* client;
        QTcpSocket* server;
        QByteArray seen; // the end of what the client sent, for a command split between reads
    };

    void accept(QTcpSocket* client) {
        auto* server = new QTcpSocket(&listener_);
        server->connectToHost(QHostAddress::LocalHost, serverPort_);
        if (!server->waitForConnected(2000)) {
            client->abort();
            client->deleteLater();
            server->deleteLater();
            return;
        }
        Link* link = &links_.emplace_back(Link{client, server, {}});
        QObject::connect(client, &QTcpSocket::readyRead, client,
                         [this, link] { onRequests(link); });
        QObject::connect(server, &QTcpSocket::readyRead, server,
                         [link] { link->client->write(link->server->readAll()); });
        for (QTcpSocket* side : {client, server})
            QObject::connect(side, &QTcpSocket::disconnected, side, [this, link] { end(link); });
    }

    void onRequests(Link* link) {
        static const QRegularExpression scan(
            QStringLiteral("\\*4\r\n\\$4\r\nSCAN\r\n\\$\\d+\r\n(\\d+)\r\n"));
        constexpr qsizetype kKept = 64;
        const QByteArray chunk = link->client->readAll();
        if (cutsLeft_ > 0) {
            link->seen += chunk;
            QRegularExpressionMatchIterator pages =
                scan.globalMatch(QString::fromLatin1(link->seen));
            while (pages.hasNext()) {
                if (pages.next().captured(1) != QLatin1String("0")) {
                    --cutsLeft_;
                    end(link);
                    return;
                }
            }
            link->seen = link->seen.right(kKept);
        }
        link->server->write(chunk);
    }

    void end(Link* link) {
        for (QTcpSocket* side : {link->client, link->server}) {
            side->disconnect();
            side->abort();
            side->deleteLater();
        }
        links_.remove_if([link](const Link& each) { return &each == link; });
    }

    quint16 serverPort_;
    QTcpServer listener_;
    std::list<Link> links_;
    int cutsLeft_ = 0;
};

struct Harness {
    RedisServer& server;
    std::unique_ptr<RedisClient> admin;
    Watching& w;
    int round = 0;
    std::unique_ptr<ScanCutter> cutter = {}; // where the watch connects, when there is one

    quint16 watchedPort() const { return cutter ? cutter->port() : server.port(); }

    void reconnectAdmin() { admin = server.client(); }

    // Sends commands on a connection of its own and does not wait for their replies, so that
    // the event loop goes on meanwhile (DEBUG SLEEP, a long script); they come to the socket.
    QTcpSocket* sendWithoutWaiting(const QList<QList<QByteArray>>& commands) {
        auto* socket = new QTcpSocket(w.owner.get());
        socket->connectToHost(QStringLiteral("127.0.0.1"), server.port());
        for (const QList<QByteArray>& words : commands)
            socket->write(command(words));
        socket->waitForBytesWritten(1000);
        return socket;
    }

    // The server counts subscribers apart from normal clients, so it takes two commands. SKIPME
    // spares the admin connection that sends them.
    void killKeywatchClients() {
        admin->command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
        admin->command({"CLIENT", "KILL", "TYPE", "pubsub"});
    }

    // Writes from many pipelined commands at once, with the event loop held.
    void burst(const QByteArray& prefix, int writes, int keys) {
        for (int i = 0; i < writes; ++i) {
            // 7919 shares no factor with 5000, so any 5000 steps in a row name each of 5000 keys
            // once, in scattered order: 0, 2919, 838 and so on. The product fits an int up to
            // about 271,000 writes.
            const QByteArray key = prefix + QByteArray::number((i * 7919) % keys);
            if (i % 10 == 9)
                admin->append({"DEL", key});
            else
                admin->append({"SET", key, QByteArray::number(i)});
            if (i % 1000 == 999)
                admin->flush();
        }
        admin->flush();
    }

    // A figure of the server's INFO section, 0 when it gives none.
    long long info(const QByteArray& section, const QByteArray& field) {
        for (const QByteArray& line : admin->text({"INFO", section}).split('\n')) {
            if (!line.startsWith(field + ':'))
                continue;
            // "loading:1", or "errorstat_BUSY:count=3"
            const QByteArray value = line.mid(field.size() + 1).trimmed();
            return value.mid(value.indexOf('=') + 1).toLongLong();
        }
        return 0;
    }
};

struct Fault {
    const char* name;
    QStringList serverArgs;
    std::function<void(Harness&)> apply;
    int withinMs = kConvergeTimeoutMs;
    std::function<void(Harness&)> setUp = {}; // before the watch connects
    QString login = {};                       // the watch's user:password, when not the default
    QByteArray readable = {};                 // the keys its login may read start so
    friend void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }
};

class Faults : public ::testing::TestWithParam<Fault> {};

TEST_P(Faults, TheListenerConvergesAfterEachRound) {
    const Fault& fault = GetParam();
    RedisServer server(fault.serverArgs);
    ASSERT_TRUE(server.start());
    // Made before the dictionary, which takes its link at birth.
    std::optional<ConfiguredLink> login;
    if (!fault.login.isEmpty())
        login.emplace(QStringList{
            "-u", QStringLiteral("redis://%1@127.0.0.1:%2").arg(fault.login).arg(server.port())});
    Watching w;
    Harness h{server, server.client(), w};
    for (int i = 0; i < 200; ++i)
        h.admin->append({"SET", "base:" + QByteArray::number(i), QByteArray::number(i)});
    h.admin->flush();
    if (fault.setUp)
        fault.setUp(h);
    ASSERT_FALSE(HasFatalFailure());
    const auto readable = [&]() -> std::optional<QMap<QString, QString>> {
        std::optional<QMap<QString, QString>> held = stringsOf(*h.admin);
        if (held && !fault.readable.isEmpty())
            held->removeIf([&](QMap<QString, QString>::iterator it) {
                return !it.key().startsWith(QString::fromUtf8(fault.readable));
            });
        return held;
    };
    ASSERT_TRUE(w.connectAndListen(h.watchedPort()));

    FaultRounds rounds(fault.name, fault.withinMs);
    const bool listed = rounds.listed(w, readable());
    for (h.round = 1; listed && h.round <= rounds.tried(); ++h.round) {
        fault.apply(h);
        if (HasFatalFailure()) {
            rounds.notMade(h.round);
            break;
        }
        QElapsedTimer ended;
        ended.start();
        if (!h.admin->isConnected())
            h.reconnectAdmin();
        h.admin->command({"SELECT", "0"});
        const QByteArray marker = fault.readable + "after:" + QByteArray::number(h.round);
        h.admin->command({"SET", marker, "written after"});
        const std::optional<QMap<QString, QString>> held = readable();
        ASSERT_TRUE(!held || held->contains(QString::fromUtf8(marker)));
        if (!rounds.check(h.round, w, held, ended))
            break;
        // The keys the login may not read are counted, each once.
        if (!fault.readable.isEmpty()) {
            const std::optional<QMap<QString, QString>> all = stringsOf(*h.admin);
            ASSERT_TRUE(all && held);
            const qint64 others = all->size() - held->size();
            ASSERT_TRUE(waitUntil([&] { return w.dict->linkHealth().keysLeftOut == others; },
                                  fault.withinMs))
                << "round " << h.round << ": " << w.dict->linkHealth().keysLeftOut << " left out, "
                << others << " on the server";
        }
    }
    rounds.report(server.log().count(QStringLiteral("output buffer limits")));
}

QStringList debugCommand() {
    return {QStringLiteral("--enable-debug-command"), QStringLiteral("yes")};
}

// The server drops a subscriber at once when over 64 KB wait for it, or after more than 32 KB have
// waited for 1 second.
QStringList tightPubsubBuffer() {
    return {QStringLiteral("--client-output-buffer-limit"), QStringLiteral("pubsub 64kb 32kb 1")};
}

INSTANTIATE_TEST_SUITE_P(
    KeyWatch, Faults,
    ::testing::Values(
        Fault{"KillAndRestart",
              {},
              [](Harness& h) {
                  h.server.kill();
                  runFor(300);
                  ASSERT_TRUE(h.server.start());
                  h.reconnectAdmin();
                  h.admin->command({"SET", "restarted", QByteArray::number(h.round)});
              }},
        Fault{"FlushAll",
              {},
              [](Harness& h) {
                  h.admin->command({"SET", "doomed", "x"});
                  h.admin->command({"FLUSHALL"});
              }},
        // Longer than the watch waits for a reply.
        Fault{"DebugSleep", debugCommand(),
              [](Harness& h) {
                  h.sendWithoutWaiting({{"DEBUG", "SLEEP", "7"}});
                  runFor(7500);
              }},
        Fault{"OutputBufferDrops", tightPubsubBuffer(),
              [](Harness& h) {
                  const QByteArray prefix = "burst:" + QByteArray(300, '-');
                  h.burst(prefix, 50000, 5000);
              }},
        Fault{"RepeatedClientKill",
              {},
              [](Harness& h) {
                  for (int i = 0; i < 10; ++i) {
                      h.killKeywatchClients();
                      h.admin->command({"SET", "killed:" + QByteArray::number(i), "k"});
                      runFor(150);
                  }
              }},
        Fault{"FiftyMegabyteValue",
              {},
              [](Harness& h) {
                  h.admin->command({"SET", "big", QByteArray(50 * 1024 * 1024, 'v')});
              }},
        Fault{"FiveThousandExpiries",
              {},
              [](Harness& h) {
                  for (int i = 0; i < 5000; ++i)
                      h.admin->append({"SET", "brief:" + QByteArray::number(i), "e", "PX",
                                       QByteArray::number(200 + i % 300)});
                  h.admin->flush();
                  // Until the server has expired them all by itself.
                  for (int i = 0; i < 100 && h.admin->text({"RANDOMKEY"}).startsWith("brief:"); ++i)
                      runFor(100);
                  runFor(1000);
              }},
        // Back and forth: each swap changes database 0 without a word to any watcher. (A
        // flush would tell, and spoil the fault.)
        Fault{"SwapDb",
              {},
              [](Harness& h) {
                  if (h.round == 1) {
                      h.admin->command({"SELECT", "1"});
                      for (int i = 0; i < 50; ++i)
                          h.admin->command({"SET", "other:" + QByteArray::number(i), "o"});
                  }
                  h.admin->command({"SELECT", "0"});
                  h.admin->command({"SWAPDB", "0", "1"});
              }},
        Fault{"CollidingKeys",
              {},
              [](Harness& h) {
                  const QList<QByteArray> keys = collidingKeys();
                  for (const QByteArray& key : keys)
                      h.admin->command({"SET", key, "c"});
                  for (int i = h.round % 2; i < keys.size(); i += 2)
                      h.admin->command({"DEL", keys[i]});
              }},
        Fault{"FiftyMegabyteKeyName",
              {},
              [](Harness& h) {
                  QByteArray key(50 * 1024 * 1024, 'n');
                  h.admin->command({"DEL", key + QByteArray::number(h.round - 1)});
                  h.admin->command({"SET", key + QByteArray::number(h.round), "long name"});
              }},
        Fault{"FullServerOnReconnect",
              {},
              [](Harness& h) {
                  h.admin->command({"CONFIG", "SET", "maxclients", "1"});
                  h.killKeywatchClients();
                  h.admin->command({"SET", "while:full", QByteArray::number(h.round)});
                  runFor(1500);
                  h.admin->command({"CONFIG", "SET", "maxclients", "10000"});
              }},
        Fault{"MsetFlood",
              {},
              [](Harness& h) {
                  for (int batch = 0; batch < 200; ++batch) {
                      QList<QByteArray> command{"MSET"};
                      for (int i = 0; i < 1000; ++i)
                          command << "flood:" + QByteArray::number(batch * 1000 + i)
                                  << QByteArray::number(h.round);
                      h.admin->append(command);
                  }
                  h.admin->flush();
              }},
        // Restarted with its data saved: about 20,000 keys that it takes about 2 s to load,
        // answering LOADING meanwhile.
        Fault{.name = "Loading",
              .serverArgs = {"--key-load-delay", "100", "--loading-process-events-interval-bytes",
                             "1024"},
              .apply =
                  [](Harness& h) {
                      if (h.round == 1)
                          h.admin->command(
                              {"EVAL",
                               "for i = 1, 20000 do redis.call('SET', 'loaded:' .. i, i) end",
                               "0"});
                      h.admin->command({"SET", "saved", QByteArray::number(h.round)});
                      ASSERT_EQ(h.admin->text({"SAVE"}), "OK");
                      h.server.stop();
                      ASSERT_TRUE(h.server.start());
                      h.reconnectAdmin();
                      ASSERT_EQ(h.info("persistence", "loading"), 1);
                      ASSERT_TRUE(
                          waitUntil([&] { return h.info("persistence", "loading") == 0; }, 20000));
                  },
              .withinMs = kCatchUpMs},
        // A script past busy-reply-threshold, just after a write and a flush (of another
        // database, which starts a listing): everyone else is answered BUSY for over a second.
        Fault{.name = "Busy",
              .serverArgs = {"--busy-reply-threshold", "200"},
              .apply =
                  [](Harness& h) {
                      const long long busyBefore = h.info("errorstats", "errorstat_BUSY");
                      QTcpSocket* busy = h.sendWithoutWaiting(
                          {{"SET", "busy:" + QByteArray::number(h.round), "before the script"},
                           {"SELECT", "1"},
                           {"FLUSHDB"},
                           {"EVAL", busyScript(1.5), "0"}});
                      QByteArray replies;
                      ASSERT_TRUE(waitUntil(
                          [&] {
                              replies += busy->read(64);
                              return replies.endsWith(":1\r\n");
                          },
                          10000))
                          << replies.constData();
                      ASSERT_GT(h.info("errorstats", "errorstat_BUSY"), busyBefore);
                  },
              .withinMs = kCatchUpMs},
        // Stopped for longer than the watch waits for a reply; a write taken in meanwhile.
        Fault{.name = "FrozenServer",
              .serverArgs = {},
              .apply =
                  [](Harness& h) {
                      h.server.freeze();
                      h.sendWithoutWaiting(
                          {{"SET", "frozen:" + QByteArray::number(h.round), "while frozen"}});
                      runFor(8000);
                      h.server.thaw();
                  },
              .withinMs = kCatchUpMs},
        // Every connection dropped, then the next five listings (of several pages) each cut
        // short in the middle.
        Fault{.name = "ClosedDuringScan",
              .serverArgs = {},
              .apply =
                  [](Harness& h) {
                      h.cutter->cut(5);
                      h.cutter->dropAll();
                      ASSERT_TRUE(waitUntil([&] { return h.cutter->cutsLeft() == 0; }, 30000));
                  },
              .withinMs = kCatchUpMs,
              .setUp =
                  [](Harness& h) {
                      for (int i = 0; i < 5000; ++i)
                          h.admin->append({"SET", "page:" + QByteArray::number(i), "p"});
                      h.admin->flush();
                      h.cutter = std::make_unique<ScanCutter>(h.server.port());
                  }},
        // A login that may read only the keys named app:..., among many it may not; its
        // connections killed in every round, so that it lists again.
        Fault{.name = "LimitedLogin",
              .serverArgs = {},
              .apply =
                  [](Harness& h) {
                      const QByteArray round = QByteArray::number(h.round);
                      h.admin->command({"SET", "app:round:" + round, round});
                      h.admin->command({"SET", "other:round:" + round, round});
                      h.admin->command({"DEL", "app:" + QByteArray::number(h.round)});
                      h.admin->command({"CLIENT", "KILL", "USER", "app"});
                      runFor(500);
                  },
              .withinMs = kCatchUpMs,
              .setUp =
                  [](Harness& h) {
                      ASSERT_EQ(h.admin->text({"ACL", "SETUSER", "app", "on", ">app-pw", "~app:*",
                                               "+@read", "+@connection", "-@dangerous",
                                               "+subscribe", "&__redis__:invalidate"}),
                                "OK");
                      for (int i = 0; i < 50; ++i)
                          h.admin->command({"SET", "app:" + QByteArray::number(i), "a"});
                  },
              .login = "app:app-pw",
              .readable = "app:"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavlet::dictionary::testing
