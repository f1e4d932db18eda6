// bench_remote_boards: boards on another machine, both sides of each figure from one run, on a
// private broker (scripts/board-broker, loopback) with kavlet-boardhost as its own process.
//
// TiltviewCpu/Local and /Remote: the shown tiltview window (offscreen, painting included) for
// five seconds at the board's default rate, on its own simulated board and on the board host's;
// the CPU of this process per second of window time, and the host's beside it.
// SampleAge: how old a batch of samples is when the window's handler gets it (the host's
// stamp to the handler's clock), p50 and p99, beside the same batches' age at the simplest
// client there is (a bare subscriber of the event topic).
// WriteRoundTrip: a stepper put from the device object until it returns, p50 and p99, beside a
// bare MQTT 5 request and its answer to the same host.
#include "bench/ProcessUsage.h"
#include "boards/Simulator.h"
#include "contract/Backend.h"
#include "contract/KavletSpatial.h"
#include "contract/KavletStepper.h"
#include "remote/Protocol.h"
#include "remote/RemoteBackend.h"
#include "remote/tests/support/TestBroker.h"
#include "tiltview/Form1.h"

#include <QApplication>
#include <QCborMap>
#include <QCborValue>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <deque>

namespace {

using kavlet::benchdata::cpuSecondsOf;
using kavlet::benchdata::ownCpuSeconds;
using kavlet::remote::RemoteBackend;
using kavlet::remote::testing::HostProcess;
using kavlet::remote::testing::TestBroker;
using kavlet::remote::testing::waitUntil;

constexpr int MeasureMs = 5000;

TestBroker* broker = nullptr;
HostProcess* host = nullptr;

struct Figures {
    double localCpu = 0, remoteCpu = 0, hostCpu = 0, localEvents = 0, remoteEvents = 0;
    double ageP50 = 0, ageP99 = 0, bareAgeP50 = 0, bareAgeP99 = 0;
    double writeP50 = 0, writeP99 = 0, bareP50 = 0, bareP99 = 0;
} figures;

// The event loop as a program runs it: idle until something happens.
void runFor(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// The window for MeasureMs once its board is attached: CPU per second, events per second.
std::pair<double, double> measureWindow() {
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
    runFor(MeasureMs);
    return {(ownCpuSeconds() - cpu) / (MeasureMs / 1000.0), events / (MeasureMs / 1000.0)};
}

void TiltviewCpuLocal(benchmark::State& state) {
    kavlet::sim::Simulator simulator;
    kavlet::Backend::install(&simulator);
    for (auto _ : state) {
        const auto [cpu, events] = measureWindow();
        figures.localCpu = cpu;
        figures.localEvents = events;
    }
    kavlet::Backend::install(nullptr);
    state.counters["cpu_percent"] = figures.localCpu * 100;
    state.counters["events_per_s"] = figures.localEvents;
}

void TiltviewCpuRemote(benchmark::State& state) {
    RemoteBackend remote(broker->viewerLogin());
    kavlet::Backend::install(&remote);
    for (auto _ : state) {
        const double hostBefore = cpuSecondsOf(host->pid());
        const auto [cpu, events] = measureWindow();
        figures.remoteCpu = cpu;
        figures.remoteEvents = events;
        figures.hostCpu = (cpuSecondsOf(host->pid()) - hostBefore) / (MeasureMs / 1000.0 + 0.6);
    }
    kavlet::Backend::install(nullptr);
    state.counters["cpu_percent"] = figures.remoteCpu * 100;
    state.counters["host_cpu_percent"] = figures.hostCpu * 100;
    state.counters["events_per_s"] = figures.remoteEvents;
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
    kavlet::remote::MqttClient bare(broker->viewerLogin());
    bare.subscribe(kavlet::remote::topics::boardsOf("KavletSpatial").mid(3));
    bare.setMessageHandler([&](const kavlet::remote::Message& message) {
        const qint64 stamp = QCborValue::fromCbor(message.payload)
                                 .toMap()
                                 .value(QStringLiteral("stamp"))
                                 .toInteger();
        bareAges.push_back((kavlet::remote::wallMicros() - stamp) / 1000.0);
    });
    bare.start();
    spatial.Open();
    waitUntil([&] { return spatial.IsAttached() && bare.isConnected(); }, 10000);
    runFor(500);
    for (auto _ : state) {
        ages.clear();
        bareAges.clear();
        runFor(MeasureMs);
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
}

void WriteRoundTrip(benchmark::State& state) {
    constexpr int Writes = 2000;
    RemoteBackend remote(broker->viewerLogin());
    kavlet::KavletStepper stepper(remote.createLink(kavlet::KavletStepper::info(), "Stepper"),
                                  nullptr);
    stepper.Open();
    kavlet::remote::MqttClient bare(broker->viewerLogin());
    const QString replies = kavlet::remote::topics::reply(bare.clientId(), broker->hostId());
    QByteArray answered;
    bare.subscribe({replies});
    bare.setMessageHandler(
        [&](const kavlet::remote::Message& message) { answered = message.correlation; });
    bare.start();
    waitUntil([&] { return stepper.IsAttached() && bare.isConnected(); }, 10000);
    runFor(500);
    const QString call =
        kavlet::remote::topics::board("KavletStepper", broker->hostId(), "KavletStepper") + "/call";
    std::vector<double> writes, bareWrites;
    for (auto _ : state) {
        QElapsedTimer timer;
        for (int i = 0; i < Writes; ++i) {
            timer.start();
            stepper.setVelocityLimit(0, 1000 + i % 2);
            writes.push_back(timer.nsecsElapsed() / 1e6);
        }
        for (int i = 0; i < Writes; ++i) {
            const QByteArray correlation = QByteArray::number(i);
            const QByteArray request = kavlet::remote::toPayload(
                {{"op", "put"}, {"dispid", 259}, {"index", 0}, {"value", 1000 + i % 2}});
            timer.start();
            bare.publish(call, request, 1, false, replies, correlation);
            bare.waitFor([&] { return answered == correlation; }, 1000);
            bareWrites.push_back(timer.nsecsElapsed() / 1e6);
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

BENCHMARK(TiltviewCpuLocal)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TiltviewCpuRemote)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SampleAge)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WriteRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\ntiltview CPU at the default rate: local %.1f%% (%.0f events/s), remote %.1f%% "
                "(%.0f events/s; the host %.1f%% besides): %.2fx, goal <= 1.2x\n",
                figures.localCpu * 100, figures.localEvents, figures.remoteCpu * 100,
                figures.remoteEvents, figures.hostCpu * 100,
                figures.localCpu > 0 ? figures.remoteCpu / figures.localCpu : 0.0);
    std::printf("sample age at the window: p50 %.3f ms, p99 %.3f ms (bare subscriber p50 %.3f, "
                "p99 %.3f); goal p99 <= 2 ms + batching (0 here: one batch per board batch)\n",
                figures.ageP50, figures.ageP99, figures.bareAgeP50, figures.bareAgeP99);
    std::printf("write round trip: p50 %.3f ms, p99 %.3f ms (bare request p50 %.3f, p99 %.3f); "
                "goal p99 <= 1 ms\n",
                figures.writeP50, figures.writeP99, figures.bareP50, figures.bareP99);
    return 0;
}
