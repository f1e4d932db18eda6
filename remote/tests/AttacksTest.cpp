// Logins that try to push others off the broker or to answer for another host, against the
// broker scripts/board-broker configures: each attempt fails, and the rightful host and
// program do not notice it.
#include "boardhost/BoardHost.h"
#include "contract/Error.h"
#include "contract/KavletStepper.h"
#include "remote/Protocol.h"
#include "remote/RemoteBackend.h"
#include "remote/tests/support/TestBroker.h"
#include "testing/ScriptedBackend.h"

#include <QSignalSpy>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

using kavlet::DeviceError;
using kavlet::KavletStepper;
using kavlet::boardhost::BoardHost;
using kavlet::remote::BrokerOptions;
using kavlet::remote::Message;
using kavlet::remote::MqttClient;
using kavlet::remote::RemoteBackend;
using kavlet::remote::testing::TestBroker;
using kavlet::remote::testing::waitUntil;
namespace topics = kavlet::remote::topics;

// How long an attacker is given to do harm.
constexpr int AttackMs = 1500;

// A stepper served by a host of the test's own, followed by a program's device object; every
// connection each side loses is counted.
class Attacks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
        scripted.board("Stepper").set("MotorCount", 1);
        scripted.board("Stepper").setAttached(true);
        hostLink = scripted.createLink(KavletStepper::info(), "Stepper");
        host.addBoard("Stepper", KavletStepper::info(), *hostLink);
        QObject::connect(&host.client(), &MqttClient::disconnected, [this] { ++hostDrops; });
        QObject::connect(&remote.client(), &MqttClient::disconnected, [this] { ++viewerDrops; });
        host.start();
        remote.client().serveWhileWaiting(&host.client());
        kavlet::Backend::install(&remote);
        stepper = std::make_unique<KavletStepper>(
            remote.createLink(KavletStepper::info(), "Stepper"), nullptr);
        attaches = std::make_unique<QSignalSpy>(stepper.get(), &KavletStepper::OnAttach);
        detaches = std::make_unique<QSignalSpy>(stepper.get(), &KavletStepper::OnDetach);
        stepper->Open();
        ASSERT_TRUE(waitUntil([&] { return stepper->IsAttached(); }, 5000));
    }
    void TearDown() override {
        stepper.reset();
        kavlet::Backend::install(&scripted);
    }

    // Nobody noticed: no connection lost on either side, the board attached once, and a write
    // still goes through.
    void expectUnnoticed() {
        EXPECT_EQ(hostDrops, 0) << "the host was pushed off the broker";
        EXPECT_EQ(viewerDrops, 0) << "the program was pushed off the broker";
        EXPECT_EQ(attaches->count(), 1);
        EXPECT_EQ(detaches->count(), 0);
        EXPECT_TRUE(stepper->IsAttached());
        stepper->setVelocityLimit(0, 1234);
        EXPECT_EQ(scripted.board("Stepper").value("VelocityLimit[0]").toDouble(), 1234);
    }

    // A client of the attacker's, connected for the attack's time; whether it got in.
    static bool attack(BrokerOptions login, const QString& clientId,
                       const std::function<void(MqttClient&)>& act = {}) {
        login.clientId = clientId;
        MqttClient attacker(login);
        attacker.start();
        const bool connected = waitUntil([&] { return attacker.isConnected(); }, AttackMs);
        if (connected && act)
            act(attacker);
        waitUntil([] { return false; }, AttackMs);
        return connected;
    }

    TestBroker broker;
    kavlet::testing::ScriptedBackend scripted;
    std::unique_ptr<kavlet::DeviceLink> hostLink;
    BoardHost host{broker.hostLogin(), broker.hostId(), BoardHost::Options{0}};
    RemoteBackend remote{broker.viewerLogin(), RemoteBackend::Options{500, 500}};
    std::unique_ptr<KavletStepper> stepper;
    std::unique_ptr<QSignalSpy> attaches, detaches;
    int hostDrops = 0;
    int viewerDrops = 0;
};

// On the hosts' listener the broker gives the host its login's name as client id; a program
// may not ask for one that does not begin with kavlet-.
TEST_F(Attacks, AProgramsLoginCannotTakeTheHostsClientId) {
    EXPECT_FALSE(attack(broker.viewerLogin(), broker.hostId()));
    // What the host asks for is no id it has on the broker.
    attack(broker.viewerLogin(), QStringLiteral("kavlet-host-") + broker.hostId());
    expectUnnoticed();
}

// A host login started under another host's name (`kavlet-boardhost --id`) gets its own
// login's name as client id, and may not publish under the other's name.
TEST_F(Attacks, AHostLoginCannotTakeAnotherHostsClientIdOrSpeakForIt) {
    attack(broker.otherHostLogin(), QStringLiteral("kavlet-host-") + broker.hostId(),
           [&](MqttClient& attacker) {
               attacker.publish(topics::status(broker.hostId()),
                                kavlet::remote::toPayload({{"online", false}, {"session", 1}}), 1,
                                true);
           });
    attack(broker.otherHostLogin(), broker.hostId());
    expectUnnoticed();
}

// A host learns a program's client id from its reply topics; it cannot use it.
TEST_F(Attacks, AHostLoginCannotTakeAProgramsClientId) {
    attack(broker.otherHostLogin(), remote.client().clientId());
    expectUnnoticed();
}

// The stepper's host, played by hand: it reads the calls and never answers, while another
// host that has seen the very correlation data answers for it on every topic it can.
TEST_F(Attacks, AnAnswerFromAnotherHostIsNeverTaken) {
    const QString base = topics::board("KavletStepper", broker.hostId(), "Stepper");
    MqttClient forger(broker.otherHostLogin());
    forger.start();
    ASSERT_TRUE(waitUntil([&] { return forger.isConnected(); }, 5000));
    remote.client().serveWhileWaiting(&forger);

    // The rightful host stops answering; a listener on its login hands the forger each call.
    host.client().stop();
    MqttClient spy(broker.hostLogin());
    spy.subscribe({base + "/call"});
    int forged = 0;
    spy.setMessageHandler([&](const Message& call) {
        const QString victim = call.responseTopic.section('/', 3, 3);
        const QByteArray answer = kavlet::remote::toPayload(
            {{"ok", true}, {"session", host.session()}, {"rev", 1}, {"result", 42}});
        for (const QString& topic :
             {call.responseTopic, topics::reply(victim, TestBroker::otherHostId())})
            forger.publish(topic, answer, 1, false, {}, call.correlation);
        // What a counter from 1 would have sent.
        for (quint64 counter = 1; counter <= 8; ++counter) {
            QByteArray guess(8, Qt::Uninitialized);
            qToBigEndian(counter, guess.data());
            forger.publish(topics::reply(victim, TestBroker::otherHostId()), answer, 1, false, {},
                           guess);
        }
        ++forged;
    });
    spy.start();
    ASSERT_TRUE(waitUntil([&] { return spy.isConnected(); }, 5000));
    remote.client().serveWhileWaiting(&spy);
    waitUntil([] { return false; }, 300);

    QString refusal;
    try {
        stepper->setVelocityLimit(0, 777);
    } catch (const DeviceError& e) {
        refusal = e.description();
    }
    EXPECT_EQ(forged, 1) << "the call did not reach the host's topic";
    EXPECT_TRUE(refusal.contains("did not answer")) << refusal.toStdString();
}

} // namespace
