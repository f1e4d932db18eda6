// Boards on another machine, with both ends in the test: a board host serving scripted boards
// (or a fake host the test drives by hand) and device objects on the remote backend, through a
// private broker that scripts/board-broker starts with its logins and rights.
#include "boardhost/BoardHost.h"
#include "contract/CommonIds.h"
#include "contract/Error.h"
#include "contract/KavletAnalog.h"
#include "contract/KavletSpatial.h"
#include "contract/KavletStepper.h"
#include "remote/Protocol.h"
#include "remote/RemoteBackend.h"
#include "remote/tests/support/TestBroker.h"
#include "testing/ScriptedBackend.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kavlet::DeviceError;
using kavlet::KavletAnalog;
using kavlet::KavletSpatial;
using kavlet::KavletStepper;
using kavlet::boardhost::BoardHost;
using kavlet::remote::RemoteBackend;
using kavlet::remote::testing::TestBroker;
using kavlet::remote::testing::waitUntil;
using kavlet::testing::ScriptedBackend;
using kavlet::testing::ScriptedBoard;

struct Refusal {
    QString source, description;
    int code = 0;
};

// The refusal a call ends with, or an empty one.
Refusal refusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeviceError& e) {
        return {e.source(), e.description(), e.scode()};
    }
    return {};
}

int callsOf(const ScriptedBackend& scripted, const QString& op) {
    return static_cast<int>(std::count_if(scripted.calls().begin(), scripted.calls().end(),
                                          [&](const auto& call) { return call.op == op; }));
}

// A host of scripted boards and a program's remote backend on one broker, with a stepper, an
// analog board and a spatial board; over TLS in RemoteBoardsOverTls.
class RemoteBoards : public ::testing::Test {
public:
    explicit RemoteBoards(bool tls = false)
        : broker(tls) {}

protected:
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
        stepperBoard().set("MotorCount", 1);
        stepperBoard().set("SerialNumber", 82641);
        stepperBoard().set("DeviceName", "Kavlet Bipolar Drive Single-Axis");
        stepperBoard().set("VelocityMax[0]", 100000);
        stepperBoard().set("Stopped[0]", false);
        stepperBoard().fail("CurrentLimit", "Motor driver too hot");
        analogBoard().set("ChannelCount", 2);
        analogBoard().set("VoltageMin", -10);
        analogBoard().set("VoltageMax", 10);
        spatialBoard().set("AccelAxes", 3);

        serve("Stepper", KavletStepper::info(), [] {
            return QJsonObject{{"VelocityLimit", QJsonArray{0, 100000}}};
        });
        serve("kavletAnalog", KavletAnalog::info(), {});
        serve("spatial", KavletSpatial::info(), {});
        host.start();
        remote.client().serveWhileWaiting(&host.client());

        kavlet::Backend::install(&remote);
        stepper = std::make_unique<KavletStepper>(
            remote.createLink(KavletStepper::info(), "Stepper"), nullptr);
        analog = std::make_unique<KavletAnalog>(
            remote.createLink(KavletAnalog::info(), "kavletAnalog"), nullptr);
        spatial = std::make_unique<KavletSpatial>(
            remote.createLink(KavletSpatial::info(), "spatial"), nullptr);
        for (kavlet::Device* device : {static_cast<kavlet::Device*>(stepper.get()),
                                       static_cast<kavlet::Device*>(analog.get()),
                                       static_cast<kavlet::Device*>(spatial.get())})
            device->Open();
    }
    void TearDown() override {
        stepper.reset();
        analog.reset();
        spatial.reset();
        kavlet::Backend::install(&scripted);
    }

    ScriptedBoard& stepperBoard() { return scripted.board("Stepper"); }
    ScriptedBoard& analogBoard() { return scripted.board("kavletAnalog"); }
    ScriptedBoard& spatialBoard() { return scripted.board("spatial"); }

    void serve(const QString& name, const kavlet::ClassInfo& cls, BoardHost::Limits limits) {
        hostLinks.push_back(scripted.createLink(cls, name));
        host.addBoard(name, cls, *hostLinks.back(), std::move(limits));
    }

    // The board attaches on the host; the program's device object says so.
    void attach(ScriptedBoard& board, kavlet::Device& device) {
        QSignalSpy attached(&device, &kavlet::Device::OnAttach);
        board.attach();
        ASSERT_TRUE(waitUntil([&] { return attached.count() == 1; }, 5000));
        ASSERT_TRUE(device.IsAttached());
    }

    TestBroker broker;
    ScriptedBackend scripted;
    std::vector<std::unique_ptr<kavlet::DeviceLink>> hostLinks;
    BoardHost host{broker.hostLogin(), broker.hostId(), BoardHost::Options{0}};
    RemoteBackend remote{broker.viewerLogin(), RemoteBackend::Options{500, 500}};
    std::unique_ptr<KavletStepper> stepper;
    std::unique_ptr<KavletAnalog> analog;
    std::unique_ptr<KavletSpatial> spatial;
};

TEST_F(RemoteBoards, ReadsAreAnsweredFromTheCopyAndFollowTheBoard) {
    attach(stepperBoard(), *stepper);
    scripted.clearCalls();
    EXPECT_EQ(stepper->SerialNumber(), 82641);
    EXPECT_EQ(stepper->DeviceName(), "Kavlet Bipolar Drive Single-Axis");
    EXPECT_EQ(stepper->MotorCount(), 1);
    EXPECT_EQ(stepper->VelocityMax(0), 100000);
    EXPECT_FALSE(stepper->Stopped(0));
    EXPECT_EQ(callsOf(scripted, "get"), 0) << "a read crossed the wire";
    // Past the count member the copy has nothing: the board answers, as it would locally.
    stepperBoard().set("VelocityMax[1]", 2500);
    EXPECT_EQ(stepper->VelocityMax(1), 2500);
    stepperBoard().fail("VelocityMax[2]", "No such motor");
    EXPECT_EQ(refusalOf([&] { stepper->VelocityMax(2); }).description, "No such motor");

    stepperBoard().set("Stopped[0]", true);
    host.refresh();
    EXPECT_TRUE(waitUntil([&] { return stepper->Stopped(0); }, 5000));
}

TEST_F(RemoteBoards, AWriteReachesTheBoardAndItsEffectIsReadBack) {
    attach(analogBoard(), *analog);
    analog->setVoltage(1, 2.5);
    EXPECT_EQ(analogBoard().value("Voltage[1]").toDouble(), 2.5);
    // The answer brought the new value: no wait for the stream.
    EXPECT_EQ(analog->Voltage(1), 2.5);
    analog->setChannelEnabled(0, true);
    EXPECT_TRUE(analog->ChannelEnabled(0));
    EXPECT_FALSE(analog->ChannelEnabled(1));
}

TEST_F(RemoteBoards, ARefusedWriteIsTheBoardsOwnErrorWhereTheCallWasMade) {
    attach(stepperBoard(), *stepper);
    const Refusal refusal = refusalOf([&] { stepper->setCurrentLimit(0, 1.0); });
    EXPECT_EQ(refusal.source, "KavletCOM.KavletStepper");
    EXPECT_EQ(refusal.description, "Motor driver too hot");
    EXPECT_EQ(refusal.code, -1);
    EXPECT_EQ(callsOf(scripted, "put"), 1) << "the host tried it on the board";
}

TEST_F(RemoteBoards, WhatTheBoardWouldRefuseIsRefusedBeforeItIsSent) {
    attach(stepperBoard(), *stepper);
    scripted.clearCalls();
    EXPECT_EQ(refusalOf([&] { stepper->setVelocityLimit(0, 200000); }).description,
              "Value out of range");
    stepper->setVelocityLimit(0, 5000);
    EXPECT_EQ(stepperBoard().value("VelocityLimit[0]").toDouble(), 5000);

    QSignalSpy detached(stepper.get(), &KavletStepper::OnDetach);
    stepperBoard().detach();
    ASSERT_TRUE(waitUntil([&] { return detached.count() == 1; }, 5000));
    EXPECT_FALSE(stepper->IsAttached());
    EXPECT_EQ(refusalOf([&] { stepper->setVelocityLimit(0, 10); }).description,
              "Device is not attached");
    EXPECT_EQ(refusalOf([&] { stepper->MotorCount(); }).description, "Device is not attached");
    EXPECT_EQ(callsOf(scripted, "put"), 1) << "only the write in range was sent";
}

TEST_F(RemoteBoards, EventsArriveInOrderWithTheValuesOfTheirTime) {
    attach(stepperBoard(), *stepper);
    std::vector<std::pair<int, bool>> seen;
    QObject::connect(stepper.get(), &KavletStepper::OnPositionChange, stepper.get(),
                     [&](int, int position) { seen.emplace_back(position, stepper->Stopped(0)); });
    stepperBoard().raise("OnPositionChange", {0, 10});
    stepperBoard().raise("OnPositionChange", {0, 20});
    host.refresh();
    stepperBoard().set("Stopped[0]", true);
    stepperBoard().raise("OnPositionChange", {0, 30});
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 3; }, 5000));
    EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{10, false}, {20, false}, {30, true}}));
}

TEST_F(RemoteBoards, SamplesTravelBitForBit) {
    attach(spatialBoard(), *spatial);
    kavlet::SpatialSamples sent;
    for (int i = 0; i < 3; ++i) {
        kavlet::SpatialSample s{};
        for (int axis = 0; axis < 3; ++axis) {
            s.accel[axis] = 0.1 * i + axis + 1e-17;
            s.gyroRate[axis] = -123.456789012345 * (i + 1) / (axis + 3);
            s.magField[axis] = 1.0 / 3 + axis;
        }
        s.stampSeconds = 100000 + i;
        s.stampMicros = 999999 - i;
        sent.append(s);
    }
    kavlet::SpatialSamples received;
    int count = -1;
    QObject::connect(spatial.get(), &KavletSpatial::OnSamplesReady, spatial.get(),
                     [&](const kavlet::SpatialSamples& samples, int n) {
                         received = samples;
                         count = n;
                     });
    spatialBoard().raise("OnSamplesReady", {QVariant::fromValue(sent), 3});
    ASSERT_TRUE(waitUntil([&] { return count >= 0; }, 5000));
    EXPECT_EQ(count, 3);
    ASSERT_EQ(received.size(), 3);
    EXPECT_EQ(
        std::memcmp(received.constData(), sent.constData(), 3 * sizeof(kavlet::SpatialSample)), 0);
}

class RemoteBoardsOverTls : public RemoteBoards {
public:
    RemoteBoardsOverTls()
        : RemoteBoards(true) {}
};

// Packets come faster than one read each: every one that OpenSSL decrypted must be taken.
TEST_F(RemoteBoardsOverTls, EveryEventOfABurstArrivesAndCallsAreAnswered) {
    attach(stepperBoard(), *stepper);
    std::vector<int> positions;
    QObject::connect(stepper.get(), &KavletStepper::OnPositionChange, stepper.get(),
                     [&](int, int position) { positions.push_back(position); });
    std::vector<int> sent;
    for (int burst = 0; burst < 20; ++burst) {
        for (int i = 0; i < 10; ++i) {
            sent.push_back(burst * 10 + i);
            stepperBoard().raise("OnPositionChange", {0, burst * 10 + i});
            host.refresh(); // one batch each
        }
    }
    ASSERT_TRUE(waitUntil([&] { return positions.size() == sent.size(); }, 2000))
        << positions.size() << " of " << sent.size();
    EXPECT_EQ(positions, sent);
    stepper->setVelocityLimit(0, 5000);
    EXPECT_EQ(stepperBoard().value("VelocityLimit[0]").toDouble(), 5000);
}

// A host the test plays by hand on the host's login: what it publishes, and that it never
// answers.
class FakeHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
        client.start();
        ASSERT_TRUE(waitUntil([&] { return client.isConnected(); }, 5000));
        status(true, 2);
        info(2, 1);
        state(true, 2, 1);
        spatial = std::make_unique<KavletSpatial>(
            remote.createLink(KavletSpatial::info(), "spatial"), nullptr);
        spatial->Open();
        errors = std::make_unique<QSignalSpy>(spatial.get(), &KavletSpatial::OnError);
        samples = std::make_unique<QSignalSpy>(spatial.get(), &KavletSpatial::OnSamplesReady);
        ASSERT_TRUE(waitUntil([&] { return spatial->IsAttached(); }, 5000));
    }

    QString base() const {
        return kavlet::remote::topics::board("KavletSpatial", broker.hostId(), "spatial");
    }
    void status(bool online, qint64 session) {
        client.publish(kavlet::remote::topics::status(broker.hostId()),
                       kavlet::remote::toPayload({{"online", online}, {"session", session}}), 1,
                       true);
    }
    void info(qint64 session, qint64 attach) {
        client.publish(base() + "/info",
                       kavlet::remote::toPayload({{"session", session},
                                                  {"attach", attach},
                                                  {"rev", 1},
                                                  {"members", QJsonObject{{"AccelAxes", 3}}}}),
                       1, true);
    }
    void state(bool attached, qint64 session, qint64 attach) {
        client.publish(
            base() + "/state",
            kavlet::remote::toPayload(
                {{"attached", attached}, {"session", session}, {"attach", attach}, {"rev", 2}}),
            1, true);
    }
    // A batch of `count` samples with the first one's sequence number, stamped `ageMs` ago
    // (a negative age: from the future), of the host's run `session`.
    void batch(qint64 seq, int count, qint64 ageMs, qint64 session = 2) {
        kavlet::SpatialSamples list(count);
        // One event of two arguments; the element is a QCborValue, or clang takes the braces
        // for a copy of the inner array.
        const QCborArray events{QCborValue(
            QCborArray{kavlet::remote::encodeSamples(QVariant::fromValue(list)), count})};
        const QCborMap message{
            {QStringLiteral("session"), session},
            {QStringLiteral("rev"), 10 + seq},
            {QStringLiteral("seq"), seq},
            {QStringLiteral("stamp"), kavlet::remote::wallMicros() - ageMs * 1000},
            {QStringLiteral("events"), events}};
        client.publish(base() + "/event/OnSamplesReady", QCborValue(message).toCbor(), 0, false);
    }
    QString lastError() const {
        return errors->isEmpty() ? QString() : errors->last().at(0).toString();
    }
    qint64 stream(qint64 seq, qint64 ageMs, int forMs);

    TestBroker broker;
    kavlet::remote::MqttClient client{broker.hostLogin()};
    RemoteBackend remote{broker.viewerLogin(), RemoteBackend::Options{300, 500}};
    std::unique_ptr<KavletSpatial> spatial;
    std::unique_ptr<QSignalSpy> errors, samples;
};

TEST_F(FakeHost, AGapInTheSequenceIsReportedAsLostSamples) {
    batch(0, 4, 0);
    batch(4, 4, 0);
    batch(13, 2, 0); // 5 samples never came
    ASSERT_TRUE(waitUntil([&] { return samples->count() == 3 && !errors->isEmpty(); }, 5000));
    EXPECT_EQ(lastError(), "5 samples lost on the way from the board host");
    EXPECT_EQ(errors->count(), 1);
}

TEST_F(FakeHost, AStaleBatchIsDroppedAndCounted) {
    batch(0, 4, 0);
    batch(4, 6, 2000);
    batch(10, 1, 0);
    ASSERT_TRUE(waitUntil([&] { return samples->count() == 2 && !errors->isEmpty(); }, 5000));
    EXPECT_EQ(lastError(), "6 samples lost on the way from the board host");
}

// Batches every 50 ms for a while, each `ageMs` old; the next sequence number.
qint64 FakeHost::stream(qint64 seq, qint64 ageMs, int forMs) {
    QElapsedTimer sent;
    sent.start();
    while (sent.elapsed() < forMs) {
        batch(seq, 1, ageMs);
        ++seq;
        waitUntil([] { return false; }, 50);
    }
    return seq;
}

// One batch stamped half a minute ahead (a forged stamp, or a clock that was wrong once) is
// no new reference: what follows is not taken for stale.
TEST_F(FakeHost, ABatchFromTheFutureDoesNotFreezeTheStream) {
    batch(0, 4, 0);
    batch(4, 4, -30000);
    batch(8, 4, 0);
    batch(12, 4, 0);
    ASSERT_TRUE(waitUntil([&] { return samples->count() == 4; }, 5000)) << samples->count();
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(errors->isEmpty()) << lastError().toStdString();
}

// The host's clock steps back 3 s: its batches look late, and are dropped and counted, until
// their offset has stayed put for a second; then the stream flows again.
TEST_F(FakeHost, AHostClockSteppedBackIsOverWithinASecond) {
    qint64 seq = stream(0, 0, 300);
    const int before = static_cast<int>(samples->count());
    seq = stream(seq, 3000, 1500);
    const int during = static_cast<int>(samples->count()) - before;
    EXPECT_GT(during, 0) << "the stream never flowed again";
    EXPECT_LT(during, int(seq) - before) << "no batch was taken for stale at first";
    const int settled = static_cast<int>(samples->count());
    stream(seq, 3000, 300);
    EXPECT_GT(samples->count(), settled + 3);
}

// The host's clock steps forward 3 s: its batches are early, never stale, and after a second
// the reference follows, so a batch that waited is seen as such again.
TEST_F(FakeHost, AHostClockSteppedForwardIsFollowed) {
    qint64 seq = stream(0, 0, 300);
    const int before = static_cast<int>(samples->count());
    seq = stream(seq, -3000, 1500);
    EXPECT_EQ(samples->count(), before + (seq - before));
    ASSERT_TRUE(errors->isEmpty()) << lastError().toStdString();
    batch(seq, 6, -3000 + 2000);
    ASSERT_TRUE(waitUntil([&] { return !errors->isEmpty(); }, 5000));
    EXPECT_EQ(lastError(), "6 samples lost on the way from the board host");
}

// A new run of the host brings its own reference: its clock may be another.
TEST_F(FakeHost, EachRunOfTheHostHasItsOwnReference) {
    batch(0, 4, 0);
    ASSERT_TRUE(waitUntil([&] { return samples->count() == 1; }, 5000));
    status(true, 3);
    info(3, 1);
    state(true, 3, 1);
    ASSERT_TRUE(waitUntil([&] { return spatial->IsAttached(); }, 5000));
    waitUntil([] { return false; }, 200);
    batch(0, 4, 5000, 3);
    batch(4, 4, 5000, 3);
    ASSERT_TRUE(waitUntil([&] { return samples->count() == 3; }, 5000)) << samples->count();
    EXPECT_TRUE(errors->isEmpty()) << lastError().toStdString();
}

TEST_F(FakeHost, AHostThatDoesNotAnswerGivesAnErrorNotAHang) {
    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(refusalOf([&] { spatial->RezeroGyro(); }).description,
              "The board host testhost did not answer within 300 ms");
    EXPECT_LT(waited.elapsed(), 1500);
    waited.restart();
    // Until it is heard from again, a call fails at once.
    EXPECT_EQ(refusalOf([&] { spatial->RezeroGyro(); }).description,
              "The board host testhost is not answering");
    EXPECT_LT(waited.elapsed(), 100);
}

TEST_F(FakeHost, AttachedOnlyWhileStateAndStatusAreOfOneRun) {
    QSignalSpy detached(spatial.get(), &KavletSpatial::OnDetach);
    QSignalSpy attached(spatial.get(), &KavletSpatial::OnAttach);
    // The host came back as run 3: the state of run 2 no longer counts.
    status(true, 3);
    ASSERT_TRUE(waitUntil([&] { return detached.count() == 1; }, 5000));
    EXPECT_FALSE(spatial->IsAttached());
    info(3, 1);
    state(true, 3, 1);
    ASSERT_TRUE(waitUntil([&] { return attached.count() == 1; }, 5000));
    // The old run's will and last state, late, change nothing.
    client.publish(
        base() + "/state",
        kavlet::remote::toPayload({{"attached", false}, {"session", 2}, {"attach", 1}, {"rev", 9}}),
        1, false);
    status(false, 2);
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(spatial->IsAttached());
    EXPECT_EQ(detached.count(), 1);
    // The will of this run is the end of it.
    status(false, 3);
    ASSERT_TRUE(waitUntil([&] { return detached.count() == 2; }, 5000));
    EXPECT_FALSE(spatial->IsAttached());
}

} // namespace

namespace {

// Two boards of one class on one host; a device object follows one. The broker sends the
// program that board's stream alone, so what it asks of the broker grows with the programs,
// not with the boards.
TEST(RemoteStreams, OnlyTheFollowedBoardIsStreamed) {
    TestBroker broker;
    ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
    ScriptedBackend scripted;
    std::vector<std::unique_ptr<kavlet::DeviceLink>> links;
    BoardHost host{broker.hostLogin(), broker.hostId(), BoardHost::Options{0}};
    for (const char* name : {"first", "second"}) {
        scripted.board(name).set("AccelAxes", 3);
        scripted.board(name).setAttached(true);
        links.push_back(scripted.createLink(KavletStepper::info(), name));
        host.addBoard(name, KavletStepper::info(), *links.back());
    }
    host.start();
    RemoteBackend remote{broker.viewerLogin()};
    KavletStepper stepper(remote.createLink(KavletStepper::info(), "Stepper"), nullptr);
    int positions = 0;
    QObject::connect(&stepper, &KavletStepper::OnPositionChange, &stepper,
                     [&](int, int) { ++positions; });
    stepper.Open();
    ASSERT_TRUE(waitUntil([&] { return stepper.IsAttached(); }, 5000));
    waitUntil([] { return false; }, 300);

    // What reaches the program while a board raises 50 events, one batch each.
    const auto arriving = [&](const char* board) {
        const quint64 before = remote.client().packetsReceived();
        for (int i = 0; i < 50; ++i) {
            scripted.board(board).raise("OnPositionChange", {0, i});
            host.refresh();
        }
        waitUntil([] { return false; }, 500);
        return remote.client().packetsReceived() - before;
    };
    EXPECT_GE(arriving("first"), 50u);
    EXPECT_EQ(positions, 50);
    // Heartbeats only.
    EXPECT_LT(arriving("second"), 10u);
    EXPECT_EQ(positions, 50);
}

// --boards ...?serial=N: of two boards of a class, the program follows the one of that serial
// number, whichever comes first, and says which it took.
TEST(RemoteStreams, ASerialNumberChoosesTheBoard) {
    TestBroker broker;
    ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
    ScriptedBackend scripted;
    std::vector<std::unique_ptr<kavlet::DeviceLink>> links;
    BoardHost host{broker.hostLogin(), broker.hostId(), BoardHost::Options{0}};
    int serial = 1000;
    for (const char* name : {"first", "second"}) {
        scripted.board(name).set("SerialNumber", ++serial);
        scripted.board(name).setAttached(true);
        links.push_back(scripted.createLink(KavletStepper::info(), name));
        host.addBoard(name, KavletStepper::info(), *links.back());
    }
    host.start();
    kavlet::remote::BrokerOptions login = broker.viewerLogin();
    login.boardSerial = 1002;
    RemoteBackend remote{login};
    QStringList taken;
    QObject::connect(&remote, &RemoteBackend::boardTaken,
                     [&](const QString& which) { taken.append(which); });
    KavletStepper stepper(remote.createLink(KavletStepper::info(), "Stepper"), nullptr);
    stepper.Open();
    ASSERT_TRUE(waitUntil([&] { return stepper.IsAttached(); }, 5000));
    EXPECT_EQ(stepper.SerialNumber(), 1002);
    EXPECT_EQ(taken, QStringList{"KavletStepper: the board second of the board host " +
                                 broker.hostId() + ", serial number 1002"});
    // The other one leaving changes nothing; this one leaving is a detach.
    QSignalSpy detached(&stepper, &KavletStepper::OnDetach);
    scripted.board("first").detach();
    host.refresh();
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(detached.count(), 0);
    scripted.board("second").detach();
    host.refresh();
    EXPECT_TRUE(waitUntil([&] { return detached.count() == 1; }, 5000));
}

} // namespace
