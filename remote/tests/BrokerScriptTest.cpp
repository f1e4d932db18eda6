// scripts/board-broker's own files: it writes and removes only what it made, in a directory it
// made, and keeps the logins across a stop and a start.
#include "remote/MqttClient.h"
#include "remote/tests/support/TestBroker.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using kavlet::remote::BrokerOptions;
using kavlet::remote::MqttClient;
using kavlet::remote::testing::fileMode;
using kavlet::remote::testing::waitUntil;

quint16 freePort() {
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

struct ScriptRun {
    int status = -1;
    QString output;
};

class BrokerScript : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(parent.isValid());
        dir = parent.filePath("broker");
        port = freePort();
        do
            hostPort = freePort();
        while (hostPort == port);
    }
    void TearDown() override { script({"stop"}); }

    ScriptRun script(QStringList arguments) const {
        arguments = QStringList{"--dir",       dir,
                                "--port",      QString::number(port),
                                "--host-port", QString::number(hostPort)} +
                    arguments;
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(KAVLET_BOARD_BROKER_SCRIPT), arguments);
        if (!process.waitForFinished(15000))
            return {};
        return {process.exitCode(), QString::fromLocal8Bit(process.readAll())};
    }
    QString read(const QString& name) const {
        QFile file(dir + '/' + name);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed()
                                              : QString();
    }
    // A file of somebody else's in the broker's directory (or the directory itself).
    QString plant(const QString& at) const {
        QDir().mkpath(at);
        const QString path = at + "/notes.txt";
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("somebody else's\n");
        return path;
    }
    // Whether a program (or a host, on the hosts' port) logs in with this password now.
    bool logsIn(const QString& password, const QString& user = "viewer") const {
        BrokerOptions login;
        login.port = user == "viewer" || user == "bench" ? port : hostPort;
        login.user = user;
        login.password = password;
        MqttClient client(login);
        client.start();
        return waitUntil([&] { return client.isConnected(); }, 3000);
    }

    QTemporaryDir parent;
    QString dir;
    quint16 port = 0, hostPort = 0;
};

TEST_F(BrokerScript, RefusesADirectoryItDidNotMakeAndLeavesItAsItWas) {
    const QString theirs = plant(dir);
    for (const char* command : {"start", "stop", "clean"}) {
        const ScriptRun run = script({QString::fromLatin1(command)});
        EXPECT_NE(run.status, 0) << command << ": " << run.output.toStdString();
        EXPECT_TRUE(run.output.contains("refusing")) << run.output.toStdString();
        EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{"notes.txt"})
            << command;
    }
    EXPECT_TRUE(QFile::exists(theirs));
}

TEST_F(BrokerScript, StopAndCleanRemoveOnlyItsOwnFiles) {
    ASSERT_EQ(script({"start"}).status, 0);
    const QString theirs = plant(dir);
    const QString theirDir = plant(dir + "/keep");
    ScriptRun run = script({"stop"});
    EXPECT_EQ(run.status, 0) << run.output.toStdString();
    EXPECT_TRUE(QFile::exists(theirs));
    EXPECT_FALSE(QFile::exists(dir + "/mosquitto.conf"));
    EXPECT_TRUE(QFile::exists(dir + "/viewer.password")) << "the logins are kept";
    run = script({"clean"});
    EXPECT_EQ(run.status, 0) << run.output.toStdString();
    EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{"keep", "notes.txt"}));
    EXPECT_TRUE(QFile::exists(theirDir));
    EXPECT_TRUE(run.output.contains("left")) << run.output.toStdString();
}

TEST_F(BrokerScript, KeepsTheLoginsAcrossAStopAndAStartAndMakesNewOnesOnlyWhenAsked) {
    ASSERT_EQ(script({"start"}).status, 0);
    const QString viewer = read("viewer.password");
    const QString host = read("host-boardhost.password");
    const QString bench = read("bench.password");
    ASSERT_FALSE(viewer.isEmpty());
    ASSERT_FALSE(bench.isEmpty());
    EXPECT_EQ(fileMode(dir), 0700);
    for (const char* name : {"viewer.password", "bench.password", "host-boardhost.password",
                             "viewers.passwd", "hosts.passwd"})
        EXPECT_EQ(fileMode(dir + '/' + name), 0600) << name;
    EXPECT_FALSE(read("viewers.passwd").contains(viewer)) << "the broker's list is hashed";
    EXPECT_FALSE(read("viewers.passwd").contains(bench)) << "the broker's list is hashed";

    ASSERT_EQ(script({"stop"}).status, 0);
    ASSERT_EQ(script({"start"}).status, 0);
    EXPECT_EQ(read("viewer.password"), viewer);
    EXPECT_EQ(read("host-boardhost.password"), host);
    EXPECT_TRUE(logsIn(viewer)) << "a program cannot log back in after a restart";
    EXPECT_EQ(read("bench.password"), bench);
    EXPECT_TRUE(logsIn(bench, "bench"));

    ASSERT_EQ(script({"stop"}).status, 0);
    ASSERT_EQ(script({"--new-passwords", "start"}).status, 0);
    EXPECT_NE(read("viewer.password"), viewer);
    EXPECT_FALSE(logsIn(viewer));
    EXPECT_TRUE(logsIn(read("viewer.password")));
}

// A machine's login is made with --host and taken away with revoke, without a restart.
TEST_F(BrokerScript, ARevokedHostLoginNoLongerGetsIn) {
    ASSERT_EQ(script({"--host", "left", "--host", "kept", "start"}).status, 0);
    const QString left = read("host-left.password");
    const QString kept = read("host-kept.password");
    ASSERT_TRUE(logsIn(left, "left"));
    const ScriptRun run = script({"revoke", "left"});
    EXPECT_EQ(run.status, 0) << run.output.toStdString();
    EXPECT_FALSE(QFile::exists(dir + "/host-left.password"));
    EXPECT_FALSE(logsIn(left, "left"));
    EXPECT_TRUE(logsIn(kept, "kept"));
    EXPECT_NE(script({"revoke", "nobody"}).status, 0);
}

} // namespace
