// The dictionary classes on the real link: connecting, the faults a server can show, and a
// write burst far faster than the listener reads.

#include "RedisServer.h"
#include "Watching.h"

#include "contract/Error.h"

#include <hiredis/hiredis.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <optional>

#include <gtest/gtest.h>

namespace kavlet::dictionary::testing {
namespace {

TEST(DictionaryConnect, ReportsServerConnectAndItsAddress) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    server.client()->command({"SET", "a", "1"});

    Watching w;
    w.dict->ConnectServer(QStringLiteral("127.0.0.1"), server.port(), 0);
    // Nothing is raised inside the call, and nothing is up yet.
    EXPECT_EQ(w.connects, 0);
    EXPECT_FALSE(w.dict->IsConnected());
    ASSERT_TRUE(waitUntil([&] { return w.connects == 1; }));
    EXPECT_TRUE(w.dict->IsConnected());
    EXPECT_EQ(w.dict->ServerAddress(), "127.0.0.1");
    EXPECT_EQ(w.dict->ServerPort(), server.port());

    // The key was set before anything listened, so the listener has to report what already exists
    // and not only later changes.
    w.listener->Listen(w.dict, QStringLiteral(".*"));
    ASSERT_TRUE(waitUntil([&] { return w.mirror.contains("a"); }));
    EXPECT_EQ(w.mirror.value("a"), "1");
    EXPECT_TRUE(w.errors.isEmpty());
}

TEST(DictionaryConnect, ListeningAgainWithTheSamePatternReportsNothingTwice) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto client = server.client();
    client->command({"SET", "a", "1"});

    Watching w;
    ASSERT_TRUE(w.connectAndListen(server.port()));
    ASSERT_TRUE(waitUntil([&] { return !w.log.isEmpty(); }));
    // The watch is kept as it is; a restarted one would read the keys again and log "change a=1" a
    // second time.
    w.listener->Listen(w.dict, QStringLiteral(".*"));
    client->command({"SET", "b", "2"});
    ASSERT_TRUE(waitUntil([&] { return w.mirror.contains("b"); }));
    // Leaves time for a late duplicate to arrive, which the exact comparison of the log would then
    // show.
    runFor(200);
    EXPECT_EQ(w.log, (QStringList{"change a=1", "change b=2"}));
}

TEST(DictionaryConnect, NoServerIsAnErrorNamingHostPortAndCause) {
    const quint16 port = RedisServer::freePort();
    Watching w;
    w.dict->ConnectServer(QStringLiteral("127.0.0.1"), port, 0);
    ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); }));
    const QString description = w.errors.first().description;
    EXPECT_TRUE(description.contains(QStringLiteral("127.0.0.1:%1").arg(port)))
        << description.toStdString();
    EXPECT_TRUE(description.contains("refused", Qt::CaseInsensitive)) << description.toStdString();
    EXPECT_EQ(w.errors.first().scode, DictionaryScode::ConnectFailed);
    EXPECT_FALSE(w.dict->IsConnected());
    EXPECT_EQ(w.connects, 0);
    // It gives up after saying so: no second report.
    runFor(500);
    EXPECT_EQ(w.errors.size(), 1);
}

// Names under .invalid are reserved and do not resolve. The long limit allows for a slow resolver.
TEST(DictionaryConnect, UnknownHostIsAnError) {
    Watching w;
    w.dict->ConnectServer(QStringLiteral("no-such-host.invalid"), 5001, 0);
    ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); }, 15000));
    EXPECT_TRUE(w.errors.first().description.contains("no-such-host.invalid:5001"));
}

TEST(DictionaryConnect, PasswordServerIsAClearError) {
    RedisServer server({QStringLiteral("--requirepass"), QStringLiteral("secret")});
    ASSERT_TRUE(server.start());
    Watching w;
    w.dict->ConnectServer(QStringLiteral("127.0.0.1"), server.port(), 0);
    ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); }));
    const QString description = w.errors.first().description;
    EXPECT_TRUE(description.contains("requires a password")) << description.toStdString();
    EXPECT_TRUE(description.contains(QStringLiteral("127.0.0.1:%1").arg(server.port())));
    EXPECT_EQ(w.errors.first().scode, DictionaryScode::AccessDenied);
    EXPECT_EQ(w.connects, 0);
}

// A negative index is refused by ConnectServer itself, but how many databases exist is known only
// to the server. Redis has 16 by default, so 99 is turned down in its reply, and the text of that
// reply must reach the description.
TEST(DictionaryConnect, DatabaseOutOfRangeIsAnError) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    Watching w;
    w.dict->ConnectServer(QStringLiteral("127.0.0.1"), server.port(), 99);
    ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); }));
    EXPECT_TRUE(w.errors.first().description.contains("refused the connection"));
    EXPECT_TRUE(w.errors.first().description.contains("DB index"));
}

TEST(DictionaryConnect, AFullServerAtTheFirstConnectIsAnError) {
    RedisServer server({QStringLiteral("--maxclients"), QStringLiteral("1")});
    ASSERT_TRUE(server.start());
    // Takes the only place, once the server has seen its readiness probe go.
    std::unique_ptr<RedisClient> holder;
    ASSERT_TRUE(waitUntil([&] {
        // Each round opens a new connection, because one that was turned away stays useless. Only
        // an admitted client gets PONG, so the loop ends when the place is really taken.
        holder = server.client();
        return holder->text({"PING"}) == "PONG";
    }));
    Watching w;
    w.dict->ConnectServer(QStringLiteral("127.0.0.1"), server.port(), 0);
    ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); }));
    EXPECT_TRUE(w.errors.first().description.contains("max number of clients"))
        << w.errors.first().description.toStdString();
    // On a first connect a full server is final and reported. During a reconnect it is waited for,
    // as AFullServerDuringAReconnectIsWaitedFor shows.
    EXPECT_EQ(w.errors.first().scode, DictionaryScode::ServerRefused);
    EXPECT_EQ(w.connects, 0);
}

// A peer that is no Redis server: it answers anything with an HTTP error, or with nothing.
class FakePeer : public QObject {
public:
    explicit FakePeer(QByteArray answer)
        : answer_(std::move(answer)) {
        // Port 0 lets the system choose a free port, which port() then reads back.
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                // The socket is also the context object, so the handler goes away together with
                // it.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    if (!answer_.isEmpty())
                        socket->write(answer_);
                });
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }

private:
    QTcpServer server_;
    QByteArray answer_;
};

// The answer begins with "H", which is no Redis reply type, so the client's parser fails on the
// first byte. That has to be reported as a protocol error and not as a failed connection.
TEST(DictionaryConnect, ProtocolErrorIsAClearError) {
    FakePeer peer("HTTP/1.1 400 Bad Request\r\n\r\n");
    Watching w;
    w.dict->ConnectServer(QStringLiteral("127.0.0.1"), peer.port(), 0);
    ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); }));
    const QString description = w.errors.first().description;
    EXPECT_TRUE(description.contains("not valid")) << description.toStdString();
    EXPECT_EQ(w.errors.first().scode, DictionaryScode::ProtocolError);
}

TEST(DictionaryConnect, SilentPeerIsAnErrorNotAHang) {
    FakePeer peer({});
    const ShortTimeouts timeouts(500);
    Watching w;
    w.dict->ConnectServer(QStringLiteral("127.0.0.1"), peer.port(), 0);
    ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); }, 15000));
    EXPECT_TRUE(w.errors.first().description.contains("did not answer"));
}

TEST(DictionaryRestart, LossIsNoErrorAndTheListenerCatchesUp) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    {
        // What the server will hold after its restart, saved beside it.
        auto client = server.client();
        client->command({"SET", "b", "20"});
        client->command({"SET", "c", "3"});
        client->command({"SET", "d", "4"});
        // The snapshot on disk holds b=20, c=3 and d=4. The commands after it change only what is
        // in memory, so the listener first sees a=1, b=2 and c=3, and the restart brings the
        // snapshot back.
        client->command({"SAVE"});
        client->command({"FLUSHALL"});
        client->command({"SET", "a", "1"});
        client->command({"SET", "b", "2"});
        client->command({"SET", "c", "3"});
    }
    Watching w;
    ASSERT_TRUE(w.connectAndListen(server.port()));
    ASSERT_TRUE(waitUntil([&] { return w.mirror.size() == 3; }));
    // Forgets the reports of the first three keys, so the log below holds only what the restart
    // caused.
    w.log.clear();

    server.stop();
    ASSERT_TRUE(waitUntil([&] { return !w.dict->IsConnected(); }));
    ASSERT_TRUE(server.start());
    // The first connection counted as 1, so 2 means that the dictionary came back by itself,
    // without another ConnectServer.
    ASSERT_TRUE(waitUntil([&] { return w.connects == 2; }));
    EXPECT_TRUE(w.dict->IsConnected());
    const QMap<QString, QString> expected{{"b", "20"}, {"c", "3"}, {"d", "4"}};
    ASSERT_TRUE(waitUntil([&] { return w.mirror == expected; }));
    runFor(300);
    QStringList log = w.log;
    // The order of the catch-up reports is not part of the check. Their content is: a is gone, b
    // changed from 2 to 20, d is new, and c is 3 before and after, so it must not be reported.
    log.sort();
    EXPECT_EQ(log, (QStringList{"change b=20", "change d=4", "remove a"}));
    EXPECT_TRUE(w.errors.isEmpty());

    // And it goes on following changes.
    server.client()->command({"SET", "e", "5"});
    ASSERT_TRUE(waitUntil([&] { return w.mirror.contains("e"); }));
}

TEST(DictionaryRestart, ALossIsToldOnceAndTheReturnAgain) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    Watching w;
    int losses = 0;
    // Counted apart from OnError, because a lost connection is no error to the program as long as
    // the dictionary can return.
    QObject::connect(w.dict, &KavletDictionary::connectionLost, w.dict, [&] { ++losses; });
    ASSERT_TRUE(w.connectAndListen(server.port()));
    EXPECT_EQ(losses, 0);

    server.stop();
    ASSERT_TRUE(waitUntil([&] { return losses > 0; }));
    // The retries that fail while the server is away are no further losses.
    runFor(1500);
    EXPECT_EQ(losses, 1);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitUntil([&] { return w.connects == 2; }));
    EXPECT_EQ(losses, 1);
    EXPECT_TRUE(w.errors.isEmpty());
}

// A frozen server keeps the connection open and says nothing: the idle link's heartbeat
// notices, and the link is up again once the server goes on.
TEST(DictionaryRestart, AFrozenServerIsALossWithinTwoSecondsAndItsReturnIsTold) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    Watching w;
    int losses = 0;
    QObject::connect(w.dict, &KavletDictionary::connectionLost, w.dict, [&] { ++losses; });
    ASSERT_TRUE(w.connectAndListen(server.port()));
    runFor(1000);

    ASSERT_TRUE(waitUntil([&] { return w.dict->linkHealth().live; }, 5000));

    server.freeze();
    EXPECT_TRUE(waitUntil([&] { return losses > 0; }, 2000)) << "not noticed within 2 s";
    EXPECT_FALSE(w.dict->IsConnected());
    runFor(1500);
    EXPECT_EQ(losses, 1);
    const LinkHealth frozen = w.dict->linkHealth();
    EXPECT_FALSE(frozen.live);
    ASSERT_FALSE(frozen.notLive.isEmpty());
    for (const LinkPart& part : frozen.notLive) {
        EXPECT_EQ(part.name, QStringLiteral("127.0.0.1:%1").arg(server.port()));
        EXPECT_EQ(part.state, "retrying");
    }

    server.thaw();
    server.client()->command({"SET", "after", "1"});
    EXPECT_TRUE(waitUntil([&] { return w.mirror.contains("after"); }, 2000))
        << "not equal to the server within 2 s";
    ASSERT_TRUE(waitUntil([&] { return w.connects == 2; }, 5000));
    EXPECT_TRUE(w.dict->IsConnected());
    EXPECT_TRUE(waitUntil([&] { return w.dict->linkHealth().live; }, 5000));
    EXPECT_TRUE(w.errors.isEmpty());
}

TEST(DictionaryDetails, AKeysTypeAndTimeToLiveAreAskedOfTheServer) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto client = server.client();
    client->command({"SET", "plain", "1"});
    // The time to live starts to run here, so the case below accepts 590 to 600 seconds and leaves
    // ten for a slow run.
    client->command({"SET", "brief", "x", "EX", "600"});
    client->command({"HSET", "grüße", "f", "v"});
    // The byte 0xFF is not valid UTF-8, so this key has no plain text form. The next key consists
    // of the seven ordinary characters that spell the escape, and its different type shows which
    // of the two was asked about.
    client->command({"RPUSH", QByteArray("bin\xff", 4), "x"});
    client->command({"SET", "bin\\xFF", "spelled out"});
    Watching w;
    ASSERT_TRUE(w.connectAndListen(server.port()));

    // The times follow Redis: -1 means that the key has no expiry and -2 that there is no such
    // key. For an absent key the type is expected to be empty.
    struct Case {
        QString key;
        QString type;
        qint64 minTtl, maxTtl;
    };
    const Case cases[] = {
        {"plain", "string", -1, -1},
        {"brief", "string", 590, 600},
        {"grüße", "hash", -1, -1},
        // Rows' texts of keys that are not plain text: each one asks about its own key.
        {R"(bin\xFF)", "list", -1, -1},
        {R"(bin\\xFF)", "string", -1, -1},
        {"absent", "", -2, -2},
    };
    for (const Case& c : cases) {
        std::optional<KeyDetails> answer;
        int answers = 0;
        w.dict->describeKey(c.key, [&](const KeyDetails& details) {
            answer = details;
            ++answers;
        });
        // Answered through the event loop, never inside the call.
        EXPECT_EQ(answers, 0);
        ASSERT_TRUE(waitUntil([&] { return answers > 0; })) << c.key.toStdString();
        // Gives a second answer time to show up; the callback must run exactly once for each call.
        runFor(100);
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(answer->type, c.type) << c.key.toStdString();
        EXPECT_GE(answer->ttlSeconds, c.minTtl) << c.key.toStdString();
        EXPECT_LE(answer->ttlSeconds, c.maxTtl) << c.key.toStdString();
    }

    // While the link is down nothing is asked, and nothing is answered.
    server.stop();
    ASSERT_TRUE(waitUntil([&] { return !w.dict->IsConnected(); }));
    int answers = 0;
    // This key was answered above, so the silence comes from the missing connection and not from
    // the key.
    w.dict->describeKey("plain", [&](const KeyDetails&) { ++answers; });
    runFor(300);
    EXPECT_EQ(answers, 0);
}

TEST(DictionaryRestart, ServerComingBackWithAPasswordIsAnError) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    Watching w;
    ASSERT_TRUE(w.connectAndListen(server.port()));
    auto admin = server.client();
    // The password has to be set before the connections are cut, or the dictionary could be back
    // before it applies. The admin's connection was admitted earlier and goes on working.
    admin->command({"CONFIG", "SET", "requirepass", "secret"});
    admin->command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    // Redis counts subscribers as a type of their own, so the command above does not reach them
    // and a second one is needed.
    admin->command({"CLIENT", "KILL", "TYPE", "pubsub"});
    ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); }));
    EXPECT_TRUE(w.errors.first().description.contains("requires a password"));
    runFor(300);
    EXPECT_EQ(w.errors.size(), 1); // the dictionary and its listener meet it once
}

// A server that is full while the dictionary reconnects turns it away for now only.
TEST(DictionaryRestart, AFullServerDuringAReconnectIsWaitedFor) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto admin = server.client();
    admin->command({"SET", "a", "1"});
    Watching w;
    ASSERT_TRUE(w.connectAndListen(server.port()));
    ASSERT_TRUE(waitUntil([&] { return w.mirror.contains("a"); }));

    admin->command({"CONFIG", "SET", "maxclients", "1"}); // the admin alone
    // Lowering the limit does not close connections that are already open, so they are cut here.
    // SKIPME spares the admin, which then holds the only place.
    admin->command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    admin->command({"CLIENT", "KILL", "TYPE", "pubsub"});
    // Written while nobody listens, so b can only arrive through the catch-up after the reconnect.
    admin->command({"SET", "b", "2"});
    // Several attempts are turned away meanwhile.
    runFor(2000);
    EXPECT_TRUE(w.errors.isEmpty()) << w.errors.value(0).description.toStdString();
    EXPECT_FALSE(w.dict->IsConnected());
    // Shows that the server really turned attempts away; otherwise the empty error list would
    // prove nothing.
    const Reply stats = admin->command({"INFO", "stats"});
    ASSERT_TRUE(stats);
    const QByteArray info(stats->str, static_cast<qsizetype>(stats->len));
    EXPECT_FALSE(info.contains("rejected_connections:0\r\n")) << "nothing was turned away";

    admin->command({"CONFIG", "SET", "maxclients", "100"});
    ASSERT_TRUE(waitUntil([&] { return w.connects == 2; }));
    ASSERT_TRUE(waitUntil([&] { return w.mirror.value("b") == "2"; }));
    EXPECT_TRUE(w.dict->IsConnected());
    EXPECT_TRUE(w.errors.isEmpty());
}

// Writes pipelined with the event loop held, so the listener reads nothing meanwhile.
void burst(RedisClient& client, const QByteArray& prefix, int writes, int keys) {
    for (int i = 0; i < writes; ++i) {
        // 7919 shares no factor with 20000, so 20000 writes in a row touch each key once, in
        // scattered order: 0, 7919, 15838, 3757. With int the product fits up to about 271000
        // writes; the 200000 used here stay below that.
        const QByteArray key = prefix + QByteArray::number((i * 7919) % keys);
        // Every tenth write deletes. With 20000 keys, i ending in 9 always gives a key number
        // ending in 1, so those keys are only deleted and the others only set. After the burst
        // 18000 keys are left.
        if (i % 10 == 9)
            client.append({"DEL", key});
        else
            client.append({"SET", key, QByteArray::number(i)});
        // Limits how many commands are pending at a time; the flush after the loop takes what is
        // left when the count is no multiple of 1000.
        if (i % 1000 == 999)
            client.flush();
    }
    client.flush();
}

// The parameter says whether the server runs with the tight output buffer.
class Burst : public ::testing::TestWithParam<bool> {};

TEST_P(Burst, MirrorConvergesOnceTheWritesStop) {
    // With a tiny output buffer limit the server drops the subscriber during the burst, once
    // the invalidations are more than the loopback's socket buffers take in (long keys).
    const bool tightBuffer = GetParam();
    const QByteArray prefix = "burst:" + QByteArray(tightBuffer ? 300 : 0, '-');
    QStringList args;
    // 64kb is the hard limit, at which the server drops a subscriber at once; 32kb is the soft
    // one, which may be exceeded for one second. With keys of over 300 bytes, a little over 200
    // unsent names reach the hard limit.
    if (tightBuffer)
        args << QStringLiteral("--client-output-buffer-limit")
             << QStringLiteral("pubsub 64kb 32kb 1");
    RedisServer server(args);
    ASSERT_TRUE(server.start());
    auto client = server.client();
    for (int i = 0; i < 5000; ++i)
        client->append({"SET", prefix + QByteArray::number(i), "start"});
    client->flush();

    DirectWatch w(server.port());
    // Makes sure that the watch is running before the burst. One key is enough, so the burst may
    // overlap the first reading of the 5000 keys.
    ASSERT_TRUE(waitUntil([&] { return !w.mirror.isEmpty(); }));
    burst(*client, prefix, 200000, 20000);
    ASSERT_TRUE(w.settleAfter(*client, 0, 120000));
    // Compared with what the server holds now and not with a computed result, and only once the
    // mirror has settled, since it may lag behind during the burst.
    EXPECT_EQ(w.mirror, serverStrings(*client));
    EXPECT_TRUE(w.errors.isEmpty());
    if (tightBuffer) {
        // Without this check the tight case could pass although the subscriber was never dropped,
        // and would then test the same as the default one.
        EXPECT_TRUE(server.log().contains("output buffer limits")) << server.log().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(OutputBuffer, Burst, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tight" : "Default"; });

} // namespace
} // namespace kavlet::dictionary::testing
