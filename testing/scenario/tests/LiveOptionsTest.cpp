// The scenario runner's live dictionary with keywatch's options, against a redis-server of
// the test's own: the window shows the server the options name, and a refused login runs the
// window's error sequence.

#include "dictionary/tests/RedisServer.h"
#include "dictionary/tests/ScanCuttingProxy.h"

#include <QCoreApplication>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryFile>

#include <gtest/gtest.h>

namespace {

using kavlet::dictionary::testing::RedisClient;
using kavlet::dictionary::testing::RedisServer;
using kavlet::dictionary::testing::ScanCuttingProxy;

// Hands keywatch a "live" object inside a generated scenario, runs the scenario program on it as a
// child process and checks what comes back. runKeywatch writes the file and collects a Result, and
// control digs one control out of the dump's first snapshot. Tests that need a server start one
// with a password and put its port into the URL. Check the exit code before the dump: output that
// is not JSON becomes an empty object, whose lookups give empty values instead of an error.
struct Result {
    int exitCode = -1;
    QJsonObject dump;
    QByteArray err;
};

// With the test's own event loop running meanwhile, for a peer of the test's that lives on it.
Result runKeywatch(const QJsonObject& live, const QJsonArray& steps, bool looping = false) {
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    const QJsonObject scenario{{"boards", QJsonObject{{"Dict", QJsonObject{{"live", live}}}}},
                               {"steps", steps}};
    file.write(QJsonDocument(scenario).toJson());
    file.close();
    QProcess runner;
    runner.start(QStringLiteral(KAVLET_SCENARIO_PROGRAM), {"keywatch", file.fileName()});
    if (looping) {
        QElapsedTimer clock;
        clock.start();
        while (runner.state() != QProcess::NotRunning && clock.elapsed() < 60000) {
            runner.waitForFinished(20);
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(runner.state(), QProcess::NotRunning);
    } else {
        EXPECT_TRUE(runner.waitForFinished(60000));
    }
    return {runner.exitCode(), QJsonDocument::fromJson(runner.readAllStandardOutput()).object(),
            runner.readAllStandardError()};
}

// Gives an empty object when there is no snapshot or no such control, so a comparison on it fails
// without a crash.
QJsonObject control(const QJsonObject& dump, const QString& name) {
    const QJsonArray snapshots = dump["snapshots"].toArray();
    return snapshots.isEmpty()
               ? QJsonObject()
               : snapshots.first().toObject()["controls"].toObject()[name].toObject();
}

TEST(ScenarioLiveOptions, TheWindowShowsTheServerTheUrlNames) {
    RedisServer server({"--requirepass", "pw"});
    ASSERT_TRUE(server.start());
    RedisClient client(server.port(), "pw");
    client.command({"SET", "alpha", "1"});
    client.command({"SET", "beta", "2"});
    const QString url = QStringLiteral("redis://:pw@127.0.0.1:%1").arg(server.port());
    // The listing may take 10 s, well inside the 60 s runKeywatch waits for the whole run.
    const Result result = runKeywatch(
        {{"url", url}}, {QJsonObject{{"until", "lvStatus"}, {"items", 2}, {"timeout", 10000}},
                         QJsonObject{{"dump", "listed"}}});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(control(result.dump, "addressLabel")["caption"],
              QStringLiteral("127.0.0.1:%1").arg(server.port()));
    EXPECT_EQ(control(result.dump, "statusLabel")["caption"], "True");
    EXPECT_EQ(control(result.dump, "lvStatus")["items"],
              (QJsonArray{QJsonArray{"alpha", "1"}, QJsonArray{"beta", "2"}}));
    // The window still made its own call; the options replaced the server it names.
    const QJsonArray calls = result.dump["calls"].toArray();
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(calls[0].toObject()["args"], (QJsonArray{"127.0.0.1", 5001, 0}));
}

TEST(ScenarioLiveOptions, WrongPasswordRunsTheErrorSequence) {
    RedisServer server({"--requirepass", "pw"});
    ASSERT_TRUE(server.start());
    const QString url = QStringLiteral("redis://:not-it@127.0.0.1:%1").arg(server.port());
    const Result result = runKeywatch({{"url", url}}, {QJsonObject{{"wait", 3000}}});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.dump["ended"].toBool());
    const QJsonArray messages = result.dump["messages"].toArray();
    ASSERT_EQ(messages.size(), 1);
    const QString text = messages[0].toObject()["text"].toString();
    EXPECT_TRUE(text.contains("WRONGPASS")) << text.toStdString();
    // The URL carries the password, so the message must not quote it.
    EXPECT_FALSE(text.contains("not-it")) << text.toStdString();
}

TEST(ScenarioLiveOptions, AnOptionKeywatchRefusesEndsTheRunWithItsMessage) {
    // No server is started for these, as the options themselves are to be refused. The last one
    // asks for database 2, while a Redis cluster has only database 0.
    for (const QJsonObject& live :
         {QJsonObject{{"url", "http://127.0.0.1"}}, QJsonObject{{"sentinel", "127.0.0.1:1"}},
          QJsonObject{{"cluster", true}, {"url", "redis://127.0.0.1:1/2"}}}) {
        const Result result = runKeywatch(live, {});
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_TRUE(result.err.contains("keywatch: ")) << result.err.toStdString();
    }
    // An unknown option must be named in the error, not passed over.
    const Result unknown = runKeywatch({{"colour", "blue"}}, {});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(unknown.err.contains("colour")) << unknown.err.toStdString();
}

// A server that closes the connection during every listing, behind a proxy of the test's: the
// dump's link says the list is not live and how many listings were cut short, stderr says once
// that the listing never completes, and the window's labels are as ever.
TEST(ScenarioLiveOptions, AListingThatNeverCompletesIsInTheLinkAndOnStderr) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    server.client()->command(
        {"EVAL", "for i = 1, 3000 do redis.call('SET', 'k' .. i, 'v') end", "0"});
    ScanCuttingProxy proxy(server.port());
    const QString url = QStringLiteral("redis://127.0.0.1:%1").arg(proxy.port());
    const Result result = runKeywatch(
        {{"url", url}}, {QJsonObject{{"wait", 5000}}, QJsonObject{{"dump", "cut"}}}, true);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QJsonObject link =
        result.dump["snapshots"].toArray().first().toObject()["link"].toObject();
    EXPECT_FALSE(link["live"].toBool(true));
    const QJsonArray parts = link["notLive"].toArray();
    ASSERT_FALSE(parts.isEmpty()) << QJsonDocument(link).toJson().toStdString();
    const QJsonObject part = parts.first().toObject();
    EXPECT_EQ(part["name"], QStringLiteral("127.0.0.1:%1").arg(proxy.port()));
    EXPECT_GE(part["unfinishedListings"].toInt(), 5);
    EXPECT_FALSE(part["unfinishedCause"].toString().isEmpty());
    EXPECT_EQ(result.err.count("never completes"), 1) << result.err.toStdString();
    EXPECT_EQ(control(result.dump, "statusLabel")["caption"], "True");
    // A live server's link, for contrast, once listed.
    RedisServer plain;
    ASSERT_TRUE(plain.start());
    const Result live =
        runKeywatch({{"url", QStringLiteral("redis://127.0.0.1:%1").arg(plain.port())}},
                    {QJsonObject{{"wait", 1000}}, QJsonObject{{"dump", "listed"}}});
    const QJsonObject liveLink =
        live.dump["snapshots"].toArray().first().toObject()["link"].toObject();
    EXPECT_TRUE(liveLink["live"].toBool(false)) << QJsonDocument(liveLink).toJson().toStdString();
    EXPECT_FALSE(liveLink["retrying"].toBool(true));
    EXPECT_TRUE(liveLink["notLive"].toArray().isEmpty());
}

// A login that may read only app:* keys: the dump's link counts the others, left out of the
// list, with the server's words; the list holds the readable keys alone.
TEST(ScenarioLiveOptions, KeysTheLoginMayNotReadAreCountedInTheLink) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto admin = server.client();
    ASSERT_EQ(admin->text({"ACL", "SETUSER", "app", "on", ">pw", "~app:*", "+@read", "+@connection",
                           "-@dangerous", "+subscribe", "&__redis__:invalidate"}),
              "OK");
    admin->command(
        {"MSET", "app:a", "1", "app:b", "2", "other:a", "3", "other:b", "4", "other:c", "5"});
    const QString url = QStringLiteral("redis://app:pw@127.0.0.1:%1").arg(server.port());
    const Result result =
        runKeywatch({{"url", url}}, {QJsonObject{{"wait", 1500}}, QJsonObject{{"dump", "listed"}}});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QJsonObject link =
        result.dump["snapshots"].toArray().first().toObject()["link"].toObject();
    EXPECT_EQ(link["keys"].toInt(), 2) << QJsonDocument(link).toJson().toStdString();
    const QJsonObject leftOut = link["leftOut"].toObject();
    EXPECT_EQ(leftOut["keys"].toInt(), 3) << QJsonDocument(link).toJson().toStdString();
    EXPECT_TRUE(leftOut["cause"].toString().contains("NOPERM"))
        << leftOut["cause"].toString().toStdString();
    // A login that may read every key has no leftOut at all.
    const Result all =
        runKeywatch({{"url", QStringLiteral("redis://127.0.0.1:%1").arg(server.port())}},
                    {QJsonObject{{"wait", 1000}}, QJsonObject{{"dump", "all"}}});
    const QJsonObject allLink =
        all.dump["snapshots"].toArray().first().toObject()["link"].toObject();
    EXPECT_EQ(allLink["keys"].toInt(), 5);
    EXPECT_FALSE(allLink.contains("leftOut"));
}

} // namespace
