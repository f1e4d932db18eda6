// The scripted dictionary's live mode, against a redis-server that the test starts on a free
// loopback port and stops.
#include "contract/KavletDictionary.h"
#include "contract/KavletKeyListener.h"
#include "dictionary/tests/RedisServer.h"
#include "testing/ScriptedDictionary.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using kavlet::KavletDictionary;
using kavlet::KavletKeyListener;

// The server is reached by two routes: server.client() changes keys directly, as another program
// would, while dict and listener go through the scripted dictionary in live mode.
TEST(ScriptedDictionaryLive, TheRealServerAnswersAndEveryCallIsStillLogged) {
    kavlet::dictionary::testing::RedisServer server;
    ASSERT_TRUE(server.start()) << server.log().toStdString();
    server.client()->command({"SET", "alpha", "1"});

    kavlet::testing::ScriptedBackend backend;
    kavlet::testing::ScriptedDictionary dictionary(backend);
    dictionary.setLive(true);
    KavletDictionary dict;
    KavletKeyListener listener;
    QSignalSpy connected(&dict, &KavletDictionary::OnServerConnect);
    QSignalSpy changes(&listener, &KavletKeyListener::OnKeyChange);
    QSignalSpy removals(&listener, &KavletKeyListener::OnKeyRemoval);

    dict.ConnectServer("127.0.0.1", server.port(), 0);
    ASSERT_TRUE(connected.wait(10000));
    listener.Listen(&dict, ".*");
    EXPECT_TRUE(dict.IsConnected());
    EXPECT_EQ(dict.ServerAddress(), "127.0.0.1");
    EXPECT_EQ(dict.ServerPort(), server.port());
    // The key alpha was set before anyone listened, so this first change shows that Listen also
    // reports keys that already exist. qWaitFor tests its condition before waiting, so a change
    // that has already arrived is not missed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes.count() == 1; }, 10000));
    EXPECT_EQ(changes[0], QVariantList({"alpha", "1"}));

    server.client()->command({"SET", "beta", "2"});
    server.client()->command({"DEL", "alpha"});
    // Both counts are awaited together. The second change is beta, as deleting alpha counts as a
    // removal and not as a change.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return changes.count() == 2 && removals.count() == 1; }, 10000));
    EXPECT_EQ(changes[1], QVariantList({"beta", "2"}));
    EXPECT_EQ(removals[0].value(0), "alpha");

    QStringList logged;
    for (const kavlet::testing::Call& call : backend.calls())
        logged << call.board + "." + call.member + " " + call.value.toString();
    // Commands sent through server.client() and arriving events leave no entry. A method call has
    // no value, so its text ends in the blank after the member name.
    EXPECT_EQ(logged, QStringList({"Dict.ConnectServer ", "Listener.Listen ",
                                   "Dict.IsConnected true", "Dict.ServerAddress 127.0.0.1",
                                   "Dict.ServerPort " + QString::number(server.port())}));
    EXPECT_EQ(backend.calls()[0].args, QVariantList({"127.0.0.1", server.port(), 0}));
}

} // namespace
