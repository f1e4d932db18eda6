// bench_bridged_boards: boards through a bridge, beside the same boards direct, both sides from
// one run. Two private brokers (scripts/board-broker on loopback): the main one and a site's,
// bridged to it (`bridge`); kavlet-boardhost on the site. One program on the site's broker (the
// direct side) and one on the main broker (through the bridge), in this process.
//
// WriteRoundTrip/alone: a stepper put from the device object until it returns, p50 and p99, in
// alternating blocks (direct, bridged, direct, ...); the host serves the stepper only, so
// nothing but heartbeats shares the bridge. WriteRoundTrip/stream: the same while the host's
// spatial board streams across it (a batch every 8 ms), and SampleAge: that board's batches'
// age at each program's handler (the host's stamp to the handler's clock) for 5 s after the
// writes.
//
// --loaded: busy loops on all cores but two while it measures.
#include "bench/MachineLoad.h"
#include "bench/Rounds.h"
#include "contract/Backend.h"
#include "contract/Error.h"
#include "contract/KavletSpatial.h"
#include "contract/KavletStepper.h"
#include "remote/Protocol.h"
#include "remote/RemoteBackend.h"
#include "remote/tests/support/TestBroker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

namespace {

using kavlet::benchdata::percentile;
using kavlet::benchdata::runFor;

using kavlet::KavletSpatial;
using kavlet::KavletStepper;
using kavlet::remote::RemoteBackend;
using kavlet::remote::testing::HostProcess;
using kavlet::remote::testing::TestBroker;
using kavlet::remote::testing::waitUntil;

constexpr int Blocks = 8;
constexpr int Writes = 250; // a block
constexpr int AgeMs = 5000;

// A program on one broker: a stepper and a spatial board's device objects, and the age of each
// batch its spatial handler gets.
struct Program {
    explicit Program(const TestBroker& broker)
        : remote(broker.viewerLogin())
        , stepper(remote.createLink(KavletStepper::info(), "Stepper"), nullptr)
        , spatial(remote.createLink(KavletSpatial::info(), "spatial"), nullptr) {
        // The spatial board's batches only: the stepper's events are batches too.
        remote.setBatchObserver([this](const QString& event, qint64 stamp) {
            if (event == QLatin1String("OnSamplesReady"))
                stamps.push_back(stamp);
        });
        QObject::connect(&spatial, &KavletSpatial::OnSamplesReady, &spatial,
                         [this](const kavlet::SpatialSamples&, int) {
                             if (stamps.empty())
                                 return;
                             ages.push_back((kavlet::remote::wallMicros() - stamps.front()) /
                                            1000.0);
                             stamps.pop_front();
                         });
        stepper.Open();
        spatial.Open();
    }
    RemoteBackend remote;
    KavletStepper stepper;
    KavletSpatial spatial;
    std::deque<qint64> stamps;
    std::vector<double> ages;
    std::vector<double> writes;
};

struct Sides {
    double directP50 = 0, directP99 = 0, bridgedP50 = 0, bridgedP99 = 0;
};

Sides sidesOf(const std::vector<double>& direct, const std::vector<double>& bridged) {
    return {percentile(direct, 0.5), percentile(direct, 0.99), percentile(bridged, 0.5),
            percentile(bridged, 0.99)};
}

// The host's boards, a program on each broker; the writes in alternating blocks, and the ages
// over the same time. False when a board never attached.
bool measure(const TestBroker& site, const TestBroker& main, const QStringList& classes,
             Sides& writes, Sides& ages) {
    HostProcess host(site, classes);
    host.start();
    Program direct(site), bridged(main);
    const bool streams = classes.contains("KavletSpatial");
    const auto attached = [&](Program& program) {
        return program.stepper.IsAttached() && (!streams || program.spatial.IsAttached());
    };
    if (!waitUntil([&] { return attached(direct) && attached(bridged); }, 15000)) {
        std::fprintf(stderr, "bench_bridged_boards: the boards did not attach\n%s\n",
                     host.output().constData());
        return false;
    }
    runFor(500);
    QElapsedTimer timer;
    try {
        for (int block = 0; block < Blocks; ++block) {
            for (Program* program : {&direct, &bridged}) {
                for (int i = 0; i < Writes; ++i) {
                    timer.start();
                    program->stepper.setVelocityLimit(0, 1000 + i % 2);
                    program->writes.push_back(timer.nsecsElapsed() / 1e6);
                    // The other program's client (keepalive, stream) runs in this loop too.
                    QCoreApplication::processEvents();
                }
            }
        }
    } catch (const kavlet::DeviceError& refusal) {
        // Returned, not thrown on: the brokers and the host are stopped as they go.
        std::fprintf(stderr, "bench_bridged_boards: a write failed: %s\n",
                     qUtf8Printable(refusal.description()));
        return false;
    }
    writes = sidesOf(direct.writes, bridged.writes);
    // The ages without writes: a write holds its program's event loop, and the other's.
    direct.ages.clear();
    bridged.ages.clear();
    runFor(AgeMs);
    ages = sidesOf(direct.ages, bridged.ages);
    std::printf("  %zu writes a side; %zu and %zu batches (direct, bridged), load %.1f\n",
                direct.writes.size(), direct.ages.size(), bridged.ages.size(),
                kavlet::benchdata::loadAverage());
    return true;
}

void print(const char* what, const Sides& sides) {
    std::printf("%s: direct p50 %.3f ms, p99 %.3f ms; through the bridge p50 %.3f ms, p99 %.3f "
                "ms\n",
                what, sides.directP50, sides.directP99, sides.bridgedP50, sides.bridgedP99);
}

} // namespace

int main(int argc, char** argv) {
    kavlet::benchdata::BusyLoops busy;
    if (kavlet::benchdata::takeLoadedOption(argc, argv))
        busy.start();
    QCoreApplication app(argc, argv);
    TestBroker main;
    TestBroker site(main, QStringLiteral("east"));
    for (const TestBroker* broker : {&main, &site})
        if (!broker->problem().isEmpty()) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(broker->problem()));
            return 1;
        }
    Sides alone, withStream, ages, unusedAges;
    std::printf("the stepper alone on the bridge:\n");
    if (!measure(site, main, {"--class", "KavletStepper"}, alone, unusedAges))
        return 1;
    std::printf("the stepper and a streaming spatial board:\n");
    if (!measure(site, main, {"--class", "KavletStepper", "--class", "KavletSpatial"}, withStream,
                 ages))
        return 1;
    std::printf("\n%ld cores, load average %.1f at the end, %d busy loops of the bench's\n",
                sysconf(_SC_NPROCESSORS_ONLN), kavlet::benchdata::loadAverage(), busy.count());
    print("write round trip, nothing else on the bridge", alone);
    print("write round trip, a stream sharing the bridge", withStream);
    print("sample age at the window's handler", ages);
    std::printf("goal: a write through the bridge p99 <= 2 ms\n");
    return 0;
}
