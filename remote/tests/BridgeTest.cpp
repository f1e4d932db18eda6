// A site's broker bridged to the main one by scripts/board-broker: a program on either broker
// sees the boards of a host on the other, their streams, and its calls come back; the bridge's
// login speaks only for the site's hosts; the script's files stay its own.
#include "contract/Backend.h"
#include "contract/Error.h"
#include "contract/KavletSpatial.h"
#include "contract/KavletStepper.h"
#include "remote/MqttClient.h"
#include "remote/Protocol.h"
#include "remote/RemoteBackend.h"
#include "remote/tests/support/TestBroker.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QTcpServer>

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using kavlet::KavletSpatial;
using kavlet::KavletStepper;
using kavlet::remote::BrokerOptions;
using kavlet::remote::Message;
using kavlet::remote::MqttClient;
using kavlet::remote::RemoteBackend;
using kavlet::remote::testing::fileMode;
using kavlet::remote::testing::HostProcess;
using kavlet::remote::testing::TestBroker;
using kavlet::remote::testing::waitUntil;

QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The script's output and status for a command on a directory.
std::pair<int, QString> script(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(KAVLET_BOARD_BROKER_SCRIPT), arguments);
    if (!process.waitForFinished(15000))
        return {-1, {}};
    return {process.exitCode(), QString::fromLocal8Bit(process.readAll())};
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(main.problem().isEmpty()) << main.problem().toStdString();
        ASSERT_TRUE(site.problem().isEmpty()) << site.problem().toStdString();
    }

    TestBroker main;
    TestBroker site{main, QStringLiteral("east")};
};

// A host on one broker, a program on the other: the boards attach, samples stream, a write
// comes back done and a refused one with the board's own words. Both ways round.
TEST_F(Bridge, AProgramOnEitherBrokerUsesTheBoardsOfAHostOnTheOther) {
    struct Case {
        const char* name;
        const TestBroker& hosts;
        const TestBroker& programs;
    };
    for (const Case& c : {Case{"host on the site, program on the main broker", site, main},
                          Case{"host on the main broker, program on the site", main, site}}) {
        SCOPED_TRACE(c.name);
        HostProcess host(c.hosts, {"--class", "KavletSpatial", "--class", "KavletStepper"});
        host.start();
        RemoteBackend remote(c.programs.viewerLogin());
        KavletStepper stepper(remote.createLink(KavletStepper::info(), "Stepper"), nullptr);
        KavletSpatial spatial(remote.createLink(KavletSpatial::info(), "spatial"), nullptr);
        int batches = 0;
        QObject::connect(&spatial, &KavletSpatial::OnSamplesReady, &spatial,
                         [&](const kavlet::SpatialSamples&, int) { ++batches; });
        stepper.Open();
        spatial.Open();
        ASSERT_TRUE(waitUntil([&] { return stepper.IsAttached() && spatial.IsAttached(); }, 10000))
            << host.output().toStdString();
        EXPECT_NO_THROW(stepper.setVelocityLimit(0, 5000));
        // An index past the count member is asked of the board, which refuses it.
        try {
            stepper.VelocityMax(stepper.MotorCount() + 3);
            ADD_FAILURE() << "a motor the board does not have was read";
        } catch (const kavlet::DeviceError& refusal) {
            EXPECT_EQ(refusal.description(), "Index out of range");
        }
        EXPECT_TRUE(waitUntil([&] { return batches >= 10; }, 5000)) << batches << " batches";
        host.terminate();
        EXPECT_TRUE(waitUntil([&] { return !stepper.IsAttached(); }, 5000))
            << "the host's goodbye did not cross the bridge";
    }
}

// The bench login of the main broker unplugs a site host's board through the bridge; the site
// host answers as a local host does.
TEST_F(Bridge, ABenchRequestReachesASiteHostThroughTheBridge) {
    HostProcess host(site, {"--class", "KavletStepper"});
    host.start();
    RemoteBackend remote(main.benchLogin());
    KavletStepper stepper(remote.createLink(KavletStepper::info(), "Stepper"), nullptr);
    stepper.Open();
    ASSERT_TRUE(waitUntil([&] { return stepper.IsAttached(); }, 10000))
        << host.output().toStdString();
    const QString key = "kavlet/v1/KavletStepper/" + site.hostId() + "/KavletStepper";
    const auto reply = remote.benchRequest(key, {{"op", "detach"}});
    ASSERT_TRUE(std::holds_alternative<QJsonObject>(reply))
        << std::get<QString>(reply).toStdString();
    EXPECT_TRUE(std::get<QJsonObject>(reply).value("ok").toBool());
    EXPECT_TRUE(waitUntil([&] { return !stepper.IsAttached(); }, 5000));
}

// The site's broker goes, and with it the bridge: the host's heartbeats stop crossing, so its
// boards detach on the main broker's side as for a frozen host, within 2 s and a margin.
TEST_F(Bridge, ABridgeThatGoesDetachesTheBoardsBeyondIt) {
    HostProcess host(site, {"--class", "KavletStepper"});
    host.start();
    RemoteBackend remote(main.viewerLogin());
    KavletStepper stepper(remote.createLink(KavletStepper::info(), "Stepper"), nullptr);
    stepper.Open();
    ASSERT_TRUE(waitUntil([&] { return stepper.IsAttached(); }, 10000));
    site.stop();
    EXPECT_TRUE(waitUntil([&] { return !stepper.IsAttached(); }, 2500));
}

// On the main broker, the bridge's login publishes only as the site's own hosts.
TEST_F(Bridge, TheBridgesLoginSpeaksOnlyForItsSitesHosts) {
    BrokerOptions bridge = main.viewerLogin();
    bridge.user = QStringLiteral("bridge-east");
    bridge.password = readAll(main.dir() + "/bridge-east.password").trimmed();
    bridge.clientId = QStringLiteral("kavlet-bridge-probe");
    MqttClient forger(bridge);
    MqttClient watcher(main.viewerLogin());
    QStringList seen;
    watcher.subscribe({"kavlet/v1/+/+/+/state"});
    watcher.setMessageHandler([&](const Message& message) { seen.append(message.topic); });
    forger.start();
    watcher.start();
    ASSERT_TRUE(waitUntil([&] { return forger.isConnected() && watcher.isConnected(); }, 5000));
    waitUntil([] { return false; }, 300); // the subscription is in place
    const QString own = "kavlet/v1/KavletSpatial/" + site.hostId() + "/spatial/state";
    forger.publish("kavlet/v1/KavletSpatial/" + main.hostId() + "/spatial/state", "{}", 1, false);
    forger.publish(own, "{}", 1, false);
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(seen, QStringList{own});
}

// The bridge's password is kept in the main broker's directory (mode 600) and shown nowhere;
// a site host may not have a main host's name; clean removes the bridge's files and no other.
TEST_F(Bridge, KeepsItsLoginPrivateAndCleansOnlyWhatItMade) {
    const QString password = readAll(main.dir() + "/bridge-east.password").trimmed();
    ASSERT_FALSE(password.isEmpty());
    EXPECT_EQ(fileMode(main.dir() + "/bridge-east.password"), 0600u);
    EXPECT_EQ(fileMode(site.dir() + "/mosquitto.conf"), 0600u) << "the bridge's password is in it";
    EXPECT_FALSE(readAll(main.dir() + "/viewers.passwd").contains(password)) << "not hashed";

    const auto [clash, clashText] =
        script({"--dir", main.dir(), "--host", main.hostId(), "allow-bridge", "west"});
    EXPECT_NE(clash, 0);
    EXPECT_TRUE(clashText.contains("already")) << clashText.toStdString();
    EXPECT_FALSE(QFile::exists(main.dir() + "/bridge-west.password"));

    QTemporaryDir theirs;
    QFile(theirs.filePath("notes.txt")).open(QIODevice::WriteOnly);
    const auto [refused, refusedText] =
        script({"--dir", theirs.filePath("site"), "--port", "1", "bridge", "north", theirs.path()});
    EXPECT_NE(refused, 0);
    EXPECT_EQ(QDir(theirs.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"notes.txt"})
        << refusedText.toStdString();

    site.stop();
    main.stop();
    EXPECT_EQ(script({"--dir", main.dir(), "stop"}).first, 0);
    EXPECT_TRUE(QFile::exists(main.dir() + "/bridge-east.password")) << "kept across a stop";
    EXPECT_EQ(script({"--dir", main.dir(), "clean"}).first, 0);
    EXPECT_FALSE(QDir(main.dir()).exists());
}

// mosquitto makes the bridge's own connection with Nagle's algorithm on, which holds a call's
// answer back up to 40 ms; the site's broker runs with a library preloaded that makes every TCP
// connection it opens with TCP_NODELAY, and leaves other sockets alone.
TEST_F(Bridge, TheSitesBrokerMakesItsConnectionsWithoutNagle) {
    QFile pid(site.dir() + "/mosquitto.pid");
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    const QByteArray environment =
        readAll("/proc/" + QString::fromLatin1(pid.readAll().trimmed()) + "/environ").toUtf8();
    EXPECT_TRUE(environment.contains("LD_PRELOAD=" KAVLET_TCP_NODELAY_LIBRARY));

    void* library = dlopen(KAVLET_TCP_NODELAY_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    const auto preloaded = reinterpret_cast<Connect>(dlsym(library, "connect"));
    ASSERT_NE(preloaded, nullptr);
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.serverPort());
    const auto noDelayOf = [](int fd) {
        int value = -1;
        socklen_t length = sizeof value;
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
        return value;
    };
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(noDelayOf(tcp), 0);
    EXPECT_EQ(preloaded(tcp, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_NE(noDelayOf(tcp), 0) << "the connection keeps Nagle's algorithm";
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(preloaded(udp, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(tcp);
    ::close(udp);
    dlclose(library);
}

} // namespace
