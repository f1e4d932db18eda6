// The dictionary and its listener, held as keywatch holds them, against a real server under
// every fault it must survive, round after round: after each fault the listener's keys must
// come to equal the server's, with no error. KAVLET_FAULT_ROUNDS sets the rounds per fault
// (1 by default; scripts/keywatch-faults runs more). Each fault prints its figures: rounds
// tried and survived, and the longest turn of the event loop while the mirror caught up.

#include "CollidingKeys.h"
#include "RedisServer.h"
#include "Watching.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace kavlet::dictionary::testing {
namespace {

constexpr int kConvergeTimeoutMs = 120000;

int rounds() {
    const int wanted = qEnvironmentVariableIntValue("KAVLET_FAULT_ROUNDS");
    return wanted > 0 ? wanted : 1;
}

// The longest gap between the ticks of a 10 ms timer while it runs: how long the event loop,
// and with it the window, was held at a time.
class TurnMeter {
public:
    TurnMeter() {
        QObject::connect(&tick_, &QTimer::timeout,
                         [this] { longest_ = qMax(longest_, clock_.restart()); });
        clock_.start();
        tick_.start(10);
    }
    qint64 longestMs() const { return longest_; }

private:
    QTimer tick_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
};

struct Harness {
    RedisServer& server;
    std::unique_ptr<RedisClient> admin;
    Watching& w;
    int round = 0;

    void reconnectAdmin() { admin = server.client(); }

    // Sends a command on a connection of its own and does not wait for the reply, so that
    // the event loop goes on meanwhile (DEBUG SLEEP).
    void sendWithoutWaiting(const QList<QByteArray>& words) {
        auto* socket = new QTcpSocket(w.owner.get());
        socket->connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QByteArray command = '*' + QByteArray::number(words.size()) + "\r\n";
        for (const QByteArray& word : words)
            command += '$' + QByteArray::number(word.size()) + "\r\n" + word + "\r\n";
        socket->write(command);
        socket->waitForBytesWritten(1000);
    }

    void killKeywatchClients() {
        admin->command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
        admin->command({"CLIENT", "KILL", "TYPE", "pubsub"});
    }

    // Writes from many pipelined commands at once, with the event loop held.
    void burst(const QByteArray& prefix, int writes, int keys) {
        for (int i = 0; i < writes; ++i) {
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
};

struct Fault {
    const char* name;
    QStringList serverArgs;
    std::function<void(Harness&)> apply;
    friend void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }
};

class Faults : public ::testing::TestWithParam<Fault> {};

TEST_P(Faults, TheListenerConvergesAfterEachRound) {
    const Fault& fault = GetParam();
    RedisServer server(fault.serverArgs);
    ASSERT_TRUE(server.start());
    Watching w;
    Harness h{server, server.client(), w};
    for (int i = 0; i < 200; ++i)
        h.admin->append({"SET", "base:" + QByteArray::number(i), QByteArray::number(i)});
    h.admin->flush();
    ASSERT_TRUE(w.connectAndListen(server.port()));
    ASSERT_TRUE(waitUntil([&] { return w.mirror.size() == 200; }));

    const int tried = rounds();
    int survived = 0;
    qint64 longestTurn = 0;
    qint64 longestConverge = 0;
    QStringList failures;
    for (h.round = 1; h.round <= tried; ++h.round) {
        fault.apply(h);
        if (!h.admin->isConnected())
            h.reconnectAdmin();
        h.admin->command({"SELECT", "0"});
        h.admin->command({"SET", "after:" + QByteArray::number(h.round), "written after"});
        const QMap<QString, QString> expected = serverStrings(*h.admin);
        ASSERT_TRUE(expected.contains(QStringLiteral("after:%1").arg(h.round)));
        QElapsedTimer converging;
        converging.start();
        const TurnMeter meter;
        const bool converged = waitUntil([&] { return w.mirror == expected; }, kConvergeTimeoutMs);
        longestTurn = qMax(longestTurn, meter.longestMs());
        longestConverge = qMax(longestConverge, converging.elapsed());
        if (converged && w.errors.isEmpty()) {
            ++survived;
        } else {
            failures << QStringLiteral("round %1: %2 rows, %3 keys, errors: %4")
                            .arg(QString::number(h.round), QString::number(w.mirror.size()),
                                 QString::number(expected.size()),
                                 w.errors.isEmpty() ? QStringLiteral("none")
                                                    : w.errors.first().description);
            break; // the rest would only repeat it
        }
    }
    const qsizetype drops = server.log().count(QStringLiteral("output buffer limits"));
    std::printf("fault %-22s tried %3d  survived %3d  failures %3d  longest turn %5lld ms  "
                "longest catch-up %6lld ms  subscriber drops %3lld\n",
                fault.name, tried, survived, tried - survived, static_cast<long long>(longestTurn),
                static_cast<long long>(longestConverge), static_cast<long long>(drops));
    std::fflush(stdout);
    EXPECT_EQ(survived, tried) << failures.join('\n').toStdString();
}

QStringList debugCommand() {
    return {QStringLiteral("--enable-debug-command"), QStringLiteral("yes")};
}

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
                  h.sendWithoutWaiting({"DEBUG", "SLEEP", "7"});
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
        // A restart that keeps the server loading its data for about 2 s (200 keys at 10 ms
        // a key), answering LOADING meanwhile.
        Fault{"Loading",
              {"--key-load-delay", "10000", "--loading-process-events-interval-bytes", "1024"},
              [](Harness& h) {
                  h.admin->command({"SET", "saved", QByteArray::number(h.round)});
                  h.admin->command({"SAVE"});
                  h.server.stop();
                  ASSERT_TRUE(h.server.start());
                  h.reconnectAdmin();
                  ASSERT_TRUE(waitUntil(
                      [&] { return !h.admin->text({"PING"}).startsWith("LOADING"); }, 20000));
              }},
        // A script past busy-reply-threshold while a flush (of another database) has the
        // watch listing afresh: BUSY to the listing and the reads.
        Fault{"Busy",
              {"--busy-reply-threshold", "200"},
              [](Harness& h) {
                  h.admin->command({"SET", "busy", QByteArray::number(h.round)});
                  h.admin->command({"SELECT", "1"});
                  h.admin->command({"FLUSHDB"});
                  h.admin->command({"SELECT", "0"});
                  h.sendWithoutWaiting({"EVAL", busyScript(1.5), "0"});
                  runFor(1800);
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
              }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavlet::dictionary::testing
