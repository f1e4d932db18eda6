// The rights scripts/board-broker gives: who may read and publish what on the boards' topics.
#include "remote/MqttClient.h"
#include "remote/Protocol.h"
#include "remote/tests/support/TestBroker.h"

#include <gtest/gtest.h>

namespace {

using kavlet::remote::BrokerOptions;
using kavlet::remote::Message;
using kavlet::remote::MqttClient;
using kavlet::remote::testing::TestBroker;
using kavlet::remote::testing::waitUntil;

// A client that keeps what it receives.
struct Listener {
    explicit Listener(const BrokerOptions& login, const QStringList& subscriptions = {})
        : client(login) {
        client.subscribe(subscriptions);
        client.setMessageHandler([this](const Message& message) { topics.append(message.topic); });
        client.start();
    }
    MqttClient client;
    QStringList topics;
};

class BrokerRights : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
    }
    bool connected(std::initializer_list<Listener*> listeners) {
        const bool up = waitUntil(
            [&] {
                return std::all_of(listeners.begin(), listeners.end(),
                                   [](Listener* l) { return l->client.isConnected(); });
            },
            5000);
        waitUntil([] { return false; }, 200); // the subscriptions are in place
        return up;
    }
    static void settle() {
        waitUntil([] { return false; }, 400);
    }

    TestBroker broker;
};

TEST_F(BrokerRights, AProgramCannotSpeakForAHost) {
    Listener program(broker.viewerLogin());
    Listener watcher(broker.viewerLogin(),
                     {kavlet::remote::topics::statuses(), "kavlet/v1/+/+/+/state"});
    ASSERT_TRUE(connected({&program, &watcher}));
    program.client.publish(kavlet::remote::topics::status(broker.hostId()),
                           kavlet::remote::toPayload({{"online", true}, {"session", 1}}), 1, true);
    program.client.publish("kavlet/v1/KavletSpatial/" + broker.hostId() + "/spatial/state", "{}", 1,
                           true);
    settle();
    EXPECT_TRUE(watcher.topics.isEmpty()) << watcher.topics.join(' ').toStdString();
}

TEST_F(BrokerRights, AHostPublishesUnderItsOwnNameOnly) {
    Listener host(broker.hostLogin());
    Listener watcher(broker.viewerLogin(), {"kavlet/v1/+/+/+/state"});
    ASSERT_TRUE(connected({&host, &watcher}));
    host.client.publish("kavlet/v1/KavletSpatial/otherhost/spatial/state", "{}", 1, false);
    host.client.publish("kavlet/v1/KavletSpatial/" + broker.hostId() + "/spatial/state", "{}", 1,
                        false);
    settle();
    EXPECT_EQ(watcher.topics,
              QStringList{"kavlet/v1/KavletSpatial/" + broker.hostId() + "/spatial/state"});
}

// Plugging a board out and in is the bench login's: the broker refuses the viewer's request
// (and says so), and only the host of the board reads it.
TEST_F(BrokerRights, OnlyTheBenchLoginReachesABoardsBenchAndOnlyItsHostReadsIt) {
    const QString everyBench = QStringLiteral("kavlet/v1/+/+/+/bench");
    const QString bench = "kavlet/v1/KavletSpatial/" + broker.hostId() + "/spatial/bench";
    Listener host(broker.hostLogin(), {everyBench});
    Listener otherHost(broker.otherHostLogin(), {everyBench});
    Listener viewer(broker.viewerLogin(), {everyBench});
    Listener benchProgram(broker.benchLogin(), {everyBench});
    ASSERT_TRUE(connected({&host, &otherHost, &viewer, &benchProgram}));

    ASSERT_TRUE(viewer.client.publish(bench, R"({"op":"detach"})", 1, false));
    const int refused = viewer.client.lastMessageId();
    EXPECT_TRUE(waitUntil([&] { return viewer.client.wasRefused(refused); }, 5000))
        << "the broker did not tell the viewer its request was refused";
    ASSERT_TRUE(benchProgram.client.publish(bench, R"({"op":"detach"})", 1, false));
    const int carried = benchProgram.client.lastMessageId();
    settle();
    EXPECT_FALSE(benchProgram.client.wasRefused(carried));
    EXPECT_EQ(host.topics, QStringList{bench});
    EXPECT_TRUE(otherHost.topics.isEmpty()) << otherHost.topics.join(' ').toStdString();
    EXPECT_TRUE(viewer.topics.isEmpty()) << viewer.topics.join(' ').toStdString();
    EXPECT_TRUE(benchProgram.topics.isEmpty()) << benchProgram.topics.join(' ').toStdString();
}

TEST_F(BrokerRights, AProgramReadsOnlyItsOwnAnswers) {
    Listener asker(broker.viewerLogin());
    const QString answers = kavlet::remote::topics::reply(asker.client.clientId(), broker.hostId());
    asker.client.subscribe({kavlet::remote::topics::replies(asker.client.clientId())});
    Listener snoop(broker.viewerLogin());
    snoop.client.subscribe({answers, "kavlet/v1/_reply/#", "kavlet/v1/+/+/+/call"});
    Listener host(broker.hostLogin());
    ASSERT_TRUE(connected({&asker, &snoop, &host}));
    asker.client.publish("kavlet/v1/KavletSpatial/" + broker.hostId() + "/spatial/call", "{}", 1,
                         false);
    host.client.publish(answers, "{}", 1, false);
    settle();
    EXPECT_EQ(asker.topics, QStringList{answers});
    EXPECT_TRUE(snoop.topics.isEmpty()) << snoop.topics.join(' ').toStdString();
}

TEST_F(BrokerRights, NobodyGetsInWithoutTheLogin) {
    BrokerOptions anonymous = broker.viewerLogin();
    anonymous.user.clear();
    anonymous.password.clear();
    BrokerOptions wrong = broker.viewerLogin();
    wrong.password = "not-the-password";
    Listener nobody(anonymous);
    Listener guesser(wrong);
    settle();
    EXPECT_FALSE(nobody.client.isConnected());
    EXPECT_FALSE(guesser.client.isConnected());
    EXPECT_FALSE(guesser.client.lastError().contains("not-the-password"));
}

} // namespace
