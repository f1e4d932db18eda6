// Boards on another machine when things go wrong: kavlet-boardhost as a process of its own,
// killed, frozen or restarted; the broker restarted; a program too slow for its stream.
#include "contract/Error.h"
#include "contract/KavletSpatial.h"
#include "remote/RemoteBackend.h"
#include "remote/tests/support/TestBroker.h"
#include "testing/BoardTest.h"
#include "testing/WindowTest.h"
#include "tiltview/Form1.h"
#include "toolkit/Widgets.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using kavlet::KavletSpatial;
using kavlet::remote::RemoteBackend;
using kavlet::remote::testing::HostProcess;
using kavlet::remote::testing::StallingRelay;
using kavlet::remote::testing::TestBroker;
using kavlet::remote::testing::waitUntil;

// The will reaches the program 1.5 keepalives (5 s) after a host freezes.
constexpr int FrozenHostMs = 7500;
// Its missing heartbeats show it within 2 s (three of 400 ms, looked at every 200 ms, and a
// probe of the program's own link), with a margin for a loaded machine.
constexpr int FrozenHostNoticedMs = 2500;
// A lost program reconnects within a few seconds; a host that is back attaches in half a one.
constexpr int BackMs = 15000;

// A spatial board served by kavlet-boardhost, and a device object reaching it.
class RemoteFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
        host.start();
        kavlet::Backend::install(&remote);
        spatial = std::make_unique<KavletSpatial>(
            remote.createLink(KavletSpatial::info(), "spatial"), nullptr);
        attaches = std::make_unique<QSignalSpy>(spatial.get(), &KavletSpatial::OnAttach);
        detaches = std::make_unique<QSignalSpy>(spatial.get(), &KavletSpatial::OnDetach);
        errors = std::make_unique<QSignalSpy>(spatial.get(), &KavletSpatial::OnError);
        QObject::connect(spatial.get(), &KavletSpatial::OnSamplesReady, spatial.get(),
                         [this](const kavlet::SpatialSamples& samples, int) {
                             received += static_cast<int>(samples.size());
                             for (const kavlet::SpatialSample& sample : samples) {
                                 const long long stamp =
                                     sample.stampSeconds * 1000LL + sample.stampMicros / 1000;
                                 // The board stamps a sample every 8 ms.
                                 if (lastStampMs >= 0)
                                     missing += (stamp - lastStampMs) / 8 - 1;
                                 lastStampMs = stamp;
                             }
                         });
        spatial->Open();
        ASSERT_TRUE(waitUntil([&] { return attaches->count() == 1; }, BackMs)) << output();
    }
    void TearDown() override {
        spatial.reset();
        kavlet::Backend::install(nullptr);
    }

    std::string output() const { return host.output().toStdString(); }
    bool samplesFlow() {
        const int before = received;
        return waitUntil([&] { return received > before + 5; }, 3000);
    }

    TestBroker broker;
    HostProcess host{broker, {"--class", "KavletSpatial"}};
    RemoteBackend remote{broker.viewerLogin(), RemoteBackend::Options{500, 500}};
    std::unique_ptr<KavletSpatial> spatial;
    std::unique_ptr<QSignalSpy> attaches, detaches, errors;
    int received = 0;
    long long lastStampMs = -1;
    long long missing = 0; // samples the stamps show were not delivered
};

TEST_F(RemoteFaults, AKilledHostsBoardDetachesAtOnce) {
    ASSERT_TRUE(samplesFlow());
    QElapsedTimer since;
    since.start();
    host.kill();
    ASSERT_TRUE(waitUntil([&] { return detaches->count() == 1; }, 3000));
    EXPECT_LT(since.elapsed(), 1000);
    EXPECT_FALSE(spatial->IsAttached());
    EXPECT_EQ(kavlet::testing::failureOf([&] { spatial->AccelAxes(); }), "Device is not attached");
}

TEST_F(RemoteFaults, AHostRestartedQuicklyDetachesAndAttachesAgain) {
    ASSERT_TRUE(samplesFlow());
    host.kill();
    host.start();
    ASSERT_TRUE(waitUntil([&] { return attaches->count() == 2; }, BackMs)) << output();
    EXPECT_EQ(detaches->count(), 1);
    EXPECT_TRUE(spatial->IsAttached());
    EXPECT_EQ(spatial->AccelAxes(), 3);
    EXPECT_TRUE(samplesFlow());
}

TEST_F(RemoteFaults, AFrozenHostFailsCallsInBoundedTimeThenDetaches) {
    ASSERT_TRUE(samplesFlow());
    host.freeze();
    QElapsedTimer waited;
    waited.start();
    const QString failure = kavlet::testing::failureOf([&] { spatial->RezeroGyro(); });
    EXPECT_EQ(failure, "The board host testhost did not answer within 500 ms");
    // Far below the will's 7.5 s, which is all a call without its own deadline would meet;
    // the margin over 500 ms is for a loaded machine (the sanitizers, two cores).
    EXPECT_LT(waited.elapsed(), 3000);
    // Three heartbeats missed, not the will: the window does not show frozen values as live.
    ASSERT_TRUE(waitUntil([&] { return detaches->count() == 1; }, FrozenHostMs + 5000));
    EXPECT_LT(waited.elapsed(), FrozenHostNoticedMs);
    EXPECT_FALSE(spatial->IsAttached());
    host.thaw();
    ASSERT_TRUE(waitUntil([&] { return attaches->count() == 2; }, BackMs)) << output();
    spatial->RezeroGyro(); // heard from again: calls go through
    EXPECT_TRUE(samplesFlow());
}

TEST_F(RemoteFaults, ARestartedBrokerDetachesThenAttachesWithNothingStale) {
    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return detaches->count() == 1; }, 3000));
    EXPECT_FALSE(spatial->IsAttached());
    // While it is away, nothing of what it said before counts.
    waitUntil([] { return false; }, 500);
    EXPECT_FALSE(spatial->IsAttached());
    EXPECT_EQ(attaches->count(), 1);
    broker.restart();
    ASSERT_TRUE(waitUntil([&] { return attaches->count() == 2; }, BackMs)) << output();
    EXPECT_TRUE(spatial->IsAttached());
    EXPECT_TRUE(samplesFlow());
}

TEST_F(RemoteFaults, ASlowProgramIsToldOfEverySampleItLost) {
    ASSERT_TRUE(samplesFlow());
    ASSERT_TRUE(errors->isEmpty());
    ASSERT_EQ(missing, 0);
    // The window is held up in a handler for longer than the stream may wait.
    QThread::msleep(1500);
    ASSERT_TRUE(waitUntil([&] { return !errors->isEmpty(); }, 5000));
    ASSERT_TRUE(samplesFlow());
    // Losses found within a second of the first report come in the next one.
    waitUntil([] { return false; }, 1200);
    long long reported = 0;
    for (const QList<QVariant>& error : *errors) {
        const QString report = error.at(0).toString();
        EXPECT_TRUE(report.endsWith(" samples lost on the way from the board host"))
            << report.toStdString();
        reported += report.section(' ', 0, 0).toLongLong();
    }
    // What was lost is a gap in the stamps, as when a board drops what nobody collected, and
    // every sample of it is told.
    EXPECT_GT(missing, 0);
    EXPECT_EQ(reported, missing);
}

// The program's own link to the broker carries nothing (a stalled network): its calls say so,
// not that the host is silent, and the link is given up and made again.
TEST(RemoteLink, AStalledLinkOfTheProgramIsNamedAndMadeAgain) {
    TestBroker broker;
    ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
    HostProcess host{broker, {"--class", "KavletSpatial"}};
    host.start();
    StallingRelay relay(broker.port());
    ASSERT_NE(relay.port(), 0);
    kavlet::remote::BrokerOptions login = broker.viewerLogin();
    login.port = relay.port();
    RemoteBackend remote{login, RemoteBackend::Options{500, 500}};
    KavletSpatial spatial(remote.createLink(KavletSpatial::info(), "spatial"), nullptr);
    QSignalSpy attaches(&spatial, &KavletSpatial::OnAttach);
    QSignalSpy detaches(&spatial, &KavletSpatial::OnDetach);
    spatial.Open();
    ASSERT_TRUE(waitUntil([&] { return attaches.count() == 1; }, BackMs))
        << host.output().toStdString();

    relay.stall(true);
    const QString address = QStringLiteral("127.0.0.1:%1").arg(relay.port());
    EXPECT_EQ(kavlet::testing::failureOf([&] { spatial.RezeroGyro(); }),
              "The link to the board broker " + address +
                  " is down: nothing came from it within 500 ms");
    EXPECT_EQ(kavlet::testing::failureOf([&] { spatial.RezeroGyro(); }),
              "The link to the board broker " + address + " is down");
    // Not the 7.5 s of the keepalive: the heartbeats stop, and a probe goes unanswered.
    QElapsedTimer waited;
    waited.start();
    ASSERT_TRUE(waitUntil([&] { return detaches.count() == 1; }, FrozenHostMs));
    EXPECT_LT(waited.elapsed(), 4000);
    relay.stall(false);
    ASSERT_TRUE(waitUntil([&] { return attaches.count() == 2; }, BackMs));
    spatial.RezeroGyro();
}

// A login the broker refuses, or a TLS handshake that fails: the window shows only that no
// board attached, as it would without one; stderr says once which broker refused and why.
TEST(RemoteLink, ARefusedLoginIsToldOnceOnStderr) {
    struct Case {
        const char* name;
        bool tls;
        QString password; // empty: the right one
        QString told;     // after "tiltview: the board broker 127.0.0.1:PORT "
    };
    const Case cases[] = {
        {"a wrong password", false, "not-the-password",
         "refused the login of viewer: Not authorized"},
        {"a certificate of an authority the program does not trust", true, "",
         "failed: A TLS error occurred."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBroker broker(c.tls);
        ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
        QProcessEnvironment environment = broker.viewerEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        if (!c.password.isEmpty())
            environment.insert("KAVLET_BOARDS_PASSWORD", c.password);
        if (c.tls)
            environment.insert("KAVLET_BOARDS",
                               QStringLiteral("mqtts://viewer@127.0.0.1:%1").arg(broker.port()));
        QProcess program;
        program.setProcessEnvironment(environment);
        // No --boards-cacert: the system's authorities do not know the broker's.
        program.start(QStringLiteral(KAVLET_TILTVIEW_PROGRAM));
        ASSERT_TRUE(program.waitForStarted(5000));
        // A few attempts to connect, each refused the same way.
        QThread::msleep(2500);
        ASSERT_EQ(program.state(), QProcess::Running) << "the window stays";
        program.kill();
        program.waitForFinished(5000);
        const QString address = QStringLiteral("127.0.0.1:%1").arg(broker.port());
        QStringList told;
        const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
        for (const QString& line : errors.split('\n'))
            if (line.contains(address))
                told.append(line);
        const QString expected =
            c.tls ? "tiltview: the TLS handshake with the board broker " + address + " " + c.told
                  : "tiltview: the board broker " + address + " " + c.told;
        EXPECT_EQ(told, QStringList{expected}) << errors.toStdString();
    }
}

// tiltview's own window against the board of a board host.
TEST(RemoteWindow, TiltviewShowsARemoteBoardAndItsMovement) {
    TestBroker broker;
    ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
    HostProcess host{broker, {"--class", "KavletSpatial"}};
    host.start();
    RemoteBackend remote{broker.viewerLogin()};
    kavlet::Backend::install(&remote);
    {
        tiltview::Form1 window;
        window.show();
        auto* serial = kavlet::testing::control<ui::Label>(&window, "lblSerialNumber");
        auto* gyroZ = kavlet::testing::control<ui::TextBox>(&window, "gyroZ");
        ASSERT_TRUE(waitUntil([&] { return serial->Caption() == "SerialNumber : 302210"; }, BackMs))
            << host.output().toStdString();
        const QString angle = gyroZ->Text();
        EXPECT_TRUE(waitUntil([&] { return gyroZ->Text() != angle; }, 3000));
    }
    kavlet::Backend::install(nullptr);
}

// A host that went leaves its boards' retained copies, which may come first; a program that
// starts then takes the board of a live host, as soon as it is there.
TEST(RemoteFollowing, ABoardWhoseHostWentDoesNotKeepAProgramFromALiveOne) {
    TestBroker broker;
    ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
    ASSERT_LT(TestBroker::otherHostId(), broker.hostId()) << "the gone host's boards come first";
    HostProcess gone(broker, {"--class", "KavletSpatial"}, true);
    gone.start();
    {
        RemoteBackend watcher(broker.viewerLogin());
        KavletSpatial seen(watcher.createLink(KavletSpatial::info(), "spatial"), nullptr);
        seen.Open();
        ASSERT_TRUE(waitUntil([&] { return seen.IsAttached(); }, 5000))
            << gone.output().toStdString();
    }
    gone.terminate();
    HostProcess live(broker, {"--class", "KavletSpatial"});
    live.start();
    RemoteBackend remote(broker.viewerLogin());
    QStringList taken;
    QObject::connect(&remote, &RemoteBackend::boardTaken, &remote,
                     [&](const QString& which) { taken.append(which); });
    KavletSpatial spatial(remote.createLink(KavletSpatial::info(), "spatial"), nullptr);
    spatial.Open();
    EXPECT_TRUE(waitUntil([&] { return spatial.IsAttached(); }, 5000))
        << live.output().toStdString();
    ASSERT_EQ(taken.size(), 1);
    EXPECT_TRUE(taken.front().contains(broker.hostId())) << taken.front().toStdString();
}

// Many hosts of simulated boards on one broker: --serial-offset tells their boards apart, and
// ?serial= takes the one asked for.
TEST(RemoteFollowing, AHostsSerialOffsetTellsItsBoardsApart) {
    TestBroker broker;
    ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
    HostProcess plain(broker, {"--class", "KavletSpatial"});
    HostProcess offset(broker, {"--class", "KavletSpatial", "--serial-offset", "7"}, true);
    plain.start();
    offset.start();
    kavlet::remote::BrokerOptions login = broker.viewerLogin();
    login.boardSerial = 302217;
    RemoteBackend remote(login);
    KavletSpatial spatial(remote.createLink(KavletSpatial::info(), "spatial"), nullptr);
    QStringList taken;
    QObject::connect(&remote, &RemoteBackend::boardTaken, &remote,
                     [&](const QString& which) { taken.append(which); });
    spatial.Open();
    ASSERT_TRUE(waitUntil([&] { return spatial.IsAttached(); }, 5000))
        << offset.output().toStdString();
    EXPECT_EQ(spatial.SerialNumber(), 302217);
    ASSERT_EQ(taken.size(), 1);
    EXPECT_TRUE(taken.front().contains(TestBroker::otherHostId())) << taken.front().toStdString();
}

} // namespace
