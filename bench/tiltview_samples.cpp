// bench_tiltview: the spatial window's whole data path for one OnSamplesReady event, from the
// board raising it to the handler's return: the three axis gates, gyro integration of every
// sample on three axes, the compass reads and display, pitch, roll and bearing through the
// filter, and the graph's update drawn onto its canvas. Against a scripted board, for batches
// of 1, 8 and 64 samples. "realtime" is how many times faster than the board delivers at its
// fastest data rate (1 ms per sample) the window handles the batch.
//
// OnSamplesReady measures the handler with the window hidden, so nothing is painted on the
// screen; OnSamplesReadyShown runs the shown window's event loop after each event as a real
// program does, which adds the repaint of what changed.
#include "contract/KavletSpatial.h"
#include "testing/ScriptedBackend.h"
#include "testing/WindowTest.h"
#include "tiltview/Form1.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

constexpr double FastestRateSeconds = 0.001;

// A board turning and tilting a little from sample to sample, stamped 1 ms apart.
kavlet::SpatialSamples batchOf(int size) {
    kavlet::SpatialSamples samples;
    for (int i = 0; i < size; ++i) {
        const double t = i * FastestRateSeconds;
        kavlet::SpatialSample s{};
        s.accel[0] = 0.08 * std::sin(t);
        s.accel[1] = 0.1 * std::cos(t);
        s.accel[2] = 0.99;
        s.gyroRate[0] = 3.5;
        s.gyroRate[1] = -2.0;
        s.gyroRate[2] = 12.0;
        s.magField[0] = 0.07;
        s.magField[1] = 0.2;
        s.magField[2] = 0.45;
        s.stampSeconds = 100 + i / 1000;
        s.stampMicros = (i % 1000) * 1000;
        samples.append(s);
    }
    return samples;
}

void run(benchmark::State& state, bool shown) {
    const int size = static_cast<int>(state.range(0));
    kavlet::testing::ScriptedBackend backend;
    kavlet::testing::ScriptedBoard& board = backend.board("spatial");
    board.set("AccelAxes", 3);
    board.set("GyroAxes", 3);
    board.set("CompassAxes", 3);
    board.set("SerialNumber", 302210);
    const double accel[3] = {0.08, 0.1, 0.99};
    const double field[3] = {0.07, 0.2, 0.45};
    for (int axis = 0; axis < 3; ++axis) {
        board.set(QString("AxisAcceleration[%1]").arg(axis), accel[axis]);
        board.set(QString("AxisMagneticField[%1]").arg(axis), field[axis]);
    }

    tiltview::Form1 window;
    if (shown)
        window.show();
    board.attach();
    kavlet::testing::flushEvents();

    const QVariantList args{QVariant::fromValue(batchOf(size)), size};
    for (auto _ : state) {
        board.raise("OnSamplesReady", args);
        // Every posted event: sending only some would leave the others to pile up.
        QCoreApplication::sendPostedEvents();
        backend.clearCalls();
    }
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(size) * FastestRateSeconds *
                                                        static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

void OnSamplesReady(benchmark::State& state) {
    run(state, false);
}
void OnSamplesReadyShown(benchmark::State& state) {
    run(state, true);
}

BENCHMARK(OnSamplesReady)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(OnSamplesReadyShown)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName("tiltview");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
