// bench_remote_boards: boards on another machine, both sides of each figure from one run, on a
// private broker (scripts/board-broker, loopback) with kavlet-boardhost as its own process.
//
// TiltviewCpu/local and /remote: the shown tiltview window (offscreen, painting included) for
// five seconds at the board's default rate, on its own simulated board and on the board host's,
// in paired rounds (local, remote, remote, local, ...); the CPU of this process per event the
// window took, and the host's CPU beside it.
// SampleAge: how old a batch of samples is when the window's handler gets it (the host's
// stamp to the handler's clock), p50 and p99, beside the same batches' age at the simplest
// client there is: a bare libmosquitto subscriber of the event topic on its own thread
// (BareMqtt), none of the program's client or event loop.
// WriteRoundTrip: a stepper put from the device object until it returns, p50 and p99, beside a
// bare MQTT 5 request of that client and its answer from the same host, in alternating blocks.
//
// --loaded: busy loops on all cores but two while it measures.
#include "bench/BareMqtt.h"
#include "bench/MachineLoad.h"
#include "bench/ProcessUsage.h"
#include "bench/Rounds.h"
#include "boards/Simulator.h"
#include "contract/Backend.h"
#include "contract/KavletSpatial.h"
#include "contract/KavletStepper.h"
#include "remote/Protocol.h"
#include "remote/RemoteBackend.h"
#include "remote/tests/support/TestBroker.h"
#include "tiltview/Form1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using kavlet::benchdata::percentile;
using kavlet::benchdata::runFor;

using kavlet::benchdata::cpuSecondsOf;
using kavlet::benchdata::ownCpuSeconds;
using kavlet::remote::RemoteBackend;
using kavlet::remote::testing::HostProcess;
using kavlet::remote::testing::TestBroker;
using kavlet::remote::testing::waitUntil;

constexpr int MeasureMs = 5000;
constexpr int Rounds = 3;

// Both point at objects local to main, which sets them before the benchmarks run; the benchmarks
// use them without a null check.
TestBroker* broker = nullptr;
HostProcess* host = nullptr;

// One window's measurement: CPU seconds and events over MeasureMs, and the host's CPU.
struct WindowRun {
    double cpu = 0, events = 0, hostCpu = 0;
};
struct Figures {
    std::vector<WindowRun> local = std::vector<WindowRun>(Rounds),
                           remote = std::vector<WindowRun>(Rounds);
    double ageP50 = 0, ageP99 = 0, bareAgeP50 = 0, bareAgeP99 = 0;
    double writeP50 = 0, writeP99 = 0, bareP50 = 0, bareP99 = 0;
} figures;

// The window for MeasureMs once its board is attached: its CPU seconds and events.
WindowRun measureWindow() {
    tiltview::Form1 window;
    window.show();
    auto* spatial = window.findChild<kavlet::KavletSpatial*>("spatial");
    int events = 0;
    QObject::connect(spatial, &kavlet::KavletSpatial::OnSamplesReady, &window,
                     [&](const kavlet::SpatialSamples&, int) { ++events; });
    waitUntil([&] { return events > 10; }, 10000);
    runFor(500);
    events = 0;
    const double cpu = ownCpuSeconds();
    const double hostBefore = cpuSecondsOf(host->pid());
    runFor(MeasureMs);
    return {ownCpuSeconds() - cpu, double(events), cpuSecondsOf(host->pid()) - hostBefore};
}

void counters(benchmark::State& state, const WindowRun& run) {
    state.counters["cpu_percent"] = 100 * run.cpu / (MeasureMs / 1000.0);
    state.counters["cpu_us_per_event"] = 1e6 * run.cpu / std::max(1.0, run.events);
    state.counters["events_per_s"] = run.events / (MeasureMs / 1000.0);
    state.counters["host_cpu_percent"] = 100 * run.hostCpu / (MeasureMs / 1000.0);
}

void TiltviewCpuLocal(benchmark::State& state, int round) {
    kavlet::sim::Simulator simulator;
    kavlet::Backend::install(&simulator);
    for (auto _ : state)
        figures.local[round] = measureWindow();
    kavlet::Backend::install(nullptr);
    counters(state, figures.local[round]);
}

void TiltviewCpuRemote(benchmark::State& state, int round) {
    RemoteBackend remote(broker->viewerLogin());
    kavlet::Backend::install(&remote);
    for (auto _ : state)
        figures.remote[round] = measureWindow();
    kavlet::Backend::install(nullptr);
    counters(state, figures.remote[round]);
}

// A bare client of the private broker with the viewer's login.
std::unique_ptr<kavlet::benchdata::BareMqtt> bareClient() {
    const kavlet::remote::BrokerOptions login = broker->viewerLogin();
    return std::make_unique<kavlet::benchdata::BareMqtt>(login.host, login.port, login.user,
                                                         login.password);
}

void SampleAge(benchmark::State& state) {
    RemoteBackend remote(broker->viewerLogin());
    kavlet::KavletSpatial spatial(remote.createLink(kavlet::KavletSpatial::info(), "spatial"),
                                  nullptr);
    std::deque<qint64> stamps;
    std::vector<double> ages, bareAges;
    remote.setBatchObserver([&](const QString&, qint64 stamp) { stamps.push_back(stamp); });
    QObject::connect(&spatial, &kavlet::KavletSpatial::OnSamplesReady, &spatial,
                     [&](const kavlet::SpatialSamples&, int) {
                         if (stamps.empty())
                             return;
                         ages.push_back((kavlet::remote::wallMicros() - stamps.front()) / 1000.0);
                         stamps.pop_front();
                     });
    const auto bare = bareClient();
    spatial.Open();
    if (!bare->connect("kavlet/v1/KavletSpatial/+/+/event/+", 10000) ||
        !waitUntil([&] { return spatial.IsAttached(); }, 10000)) {
        state.SkipWithError("not attached");
        return;
    }
    runFor(500);
    for (auto _ : state) {
        ages.clear();
        bare->takeAges();
        runFor(MeasureMs);
        bareAges = bare->takeAges();
    }
    figures.ageP50 = percentile(ages, 0.5);
    figures.ageP99 = percentile(ages, 0.99);
    figures.bareAgeP50 = percentile(bareAges, 0.5);
    figures.bareAgeP99 = percentile(bareAges, 0.99);
    state.counters["p50_ms"] = figures.ageP50;
    state.counters["p99_ms"] = figures.ageP99;
    state.counters["bare_p50_ms"] = figures.bareAgeP50;
    state.counters["bare_p99_ms"] = figures.bareAgeP99;
    state.counters["batches"] = static_cast<double>(ages.size());
    state.counters["bare_batches"] = static_cast<double>(bareAges.size());
}

void WriteRoundTrip(benchmark::State& state) {
    constexpr int Blocks = 8;
    constexpr int Writes = 250; // a block
    RemoteBackend remote(broker->viewerLogin());
    kavlet::KavletStepper stepper(remote.createLink(kavlet::KavletStepper::info(), "Stepper"),
                                  nullptr);
    stepper.Open();
    const auto bare = bareClient();
    if (!bare->connect({}, 10000) || !waitUntil([&] { return stepper.IsAttached(); }, 10000)) {
        state.SkipWithError("not attached");
        return;
    }
    runFor(500);
    const std::string call =
        "kavlet/v1/KavletStepper/" + broker->hostId().toStdString() + "/KavletStepper/call";
    std::vector<double> writes, bareWrites;
    for (auto _ : state) {
        QElapsedTimer timer;
        for (int block = 0; block < Blocks; ++block) {
            for (int i = 0; i < Writes; ++i) {
                timer.start();
                stepper.setVelocityLimit(0, 1000 + i % 2);
                writes.push_back(timer.nsecsElapsed() / 1e6);
            }
            for (int i = 0; i < Writes; ++i) {
                const QByteArray request = R"({"op":"put","dispid":259,"index":0,"value":)" +
                                           QByteArray::number(1000 + i % 2) + "}";
                timer.start();
                if (!bare->request(call, broker->hostId().toStdString(), request, 1000)) {
                    state.SkipWithError("the bare request was not answered");
                    return;
                }
                bareWrites.push_back(timer.nsecsElapsed() / 1e6);
            }
        }
    }
    figures.writeP50 = percentile(writes, 0.5);
    figures.writeP99 = percentile(writes, 0.99);
    figures.bareP50 = percentile(bareWrites, 0.5);
    figures.bareP99 = percentile(bareWrites, 0.99);
    state.counters["p50_ms"] = figures.writeP50;
    state.counters["p99_ms"] = figures.writeP99;
    state.counters["bare_p50_ms"] = figures.bareP50;
    state.counters["bare_p99_ms"] = figures.bareP99;
}

// The window on a local and on a remote board in paired rounds, the order alternating; then
// the sample's age and the write's round trip.
void registerBenchmarks() {
    for (int round = 0; round < Rounds; ++round) {
        const auto add = [&](const char* side, void (*measure)(benchmark::State&, int)) {
            const std::string id =
                std::string("TiltviewCpu/") + side + "/round/" + std::to_string(round + 1);
            benchmark::RegisterBenchmark(id.c_str(), measure, round)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        };
        if (round % 2 == 0) {
            add("local", TiltviewCpuLocal);
            add("remote", TiltviewCpuRemote);
        } else {
            add("remote", TiltviewCpuRemote);
            add("local", TiltviewCpuLocal);
        }
    }
    for (auto* measure : {SampleAge, WriteRoundTrip})
        benchmark::RegisterBenchmark(measure == SampleAge ? "SampleAge" : "WriteRoundTrip", measure)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
}

void printSummary(int busyLoops) {
    std::printf("\n%ld cores, load average %.1f at the end, %d busy loops of the bench's\n",
                sysconf(_SC_NPROCESSORS_ONLN), kavlet::benchdata::loadAverage(), busyLoops);
    std::printf("tiltview at the default rate, CPU of this process per event the window took "
                "(%d s a window):\n",
                MeasureMs / 1000);
    std::vector<double> ratios;
    const auto perEvent = [](const WindowRun& run) {
        return 1e6 * run.cpu / std::max(1.0, run.events);
    };
    const double seconds = MeasureMs / 1000.0;
    for (int round = 0; round < Rounds; ++round) {
        const WindowRun& local = figures.local[round];
        const WindowRun& remote = figures.remote[round];
        if (local.events == 0 || remote.events == 0)
            continue;
        ratios.push_back(perEvent(remote) / perEvent(local));
        std::printf("  round %d: local %.1f us an event (%.0f events/s, %.1f %%), remote %.1f us "
                    "(%.0f events/s, %.1f %%; the host %.1f %% besides): %.2fx\n",
                    round + 1, perEvent(local), local.events / seconds, 100 * local.cpu / seconds,
                    perEvent(remote), remote.events / seconds, 100 * remote.cpu / seconds,
                    100 * remote.hostCpu / seconds, ratios.back());
    }
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        std::printf("  remote / local, CPU an event: min %.2f, median %.2f, max %.2f (goal <= "
                    "1.2)\n",
                    ratios.front(), ratios[ratios.size() / 2], ratios.back());
    }
    std::printf("sample age at the window: p50 %.3f ms, p99 %.3f ms (bare libmosquitto "
                "subscriber p50 %.3f, p99 %.3f); goal p99 <= 2 ms + batching (0 here: one batch "
                "per board batch)\n",
                figures.ageP50, figures.ageP99, figures.bareAgeP50, figures.bareAgeP99);
    std::printf("write round trip: p50 %.3f ms, p99 %.3f ms (bare libmosquitto request p50 %.3f, "
                "p99 %.3f); goal p99 <= 1 ms\n",
                figures.writeP50, figures.writeP99, figures.bareP50, figures.bareP99);
}

} // namespace

int main(int argc, char** argv) {
    // Before Qt's threads: the loops are forked children.
    kavlet::benchdata::BusyLoops busy;
    if (kavlet::benchdata::takeLoadedOption(argc, argv))
        busy.start();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    TestBroker privateBroker;
    if (!privateBroker.problem().isEmpty()) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(privateBroker.problem()));
        return 1;
    }
    HostProcess boardHost(privateBroker, {"--class", "KavletSpatial", "--class", "KavletStepper"});
    boardHost.start();
    broker = &privateBroker;
    host = &boardHost;
    registerBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary(busy.count());
    return 0;
}
