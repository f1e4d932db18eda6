// bench_tiltview: what the spatial window costs the machine it runs on, with data that changes
// as a real board's does (stamps 1 ms a sample apart, every reading moving).
//
// Shown/...: the window on the (offscreen) screen is sent OnSamplesReady events at a board's
// pace in real time, one event every 1 ms or every 8 ms, each with one sample, and its event
// loop runs as the program's does, painting included. Each iteration is one second of events;
// "core" is the process CPU time over the wall time, in percent of one core. The reference
// runs beside it in the same program, in rounds paired with the window's (window, reference,
// reference, window, ...): a bare Qt window of nine QLineEdits fed the same events through a
// queued call, which sets their texts at the window's pace of 20 frames a second. A summary at
// the end sets the two side by side, round by round, with the real-time budget of an event.
//
// --loaded: busy loops on all cores but two while it measures.
//
// OnSamplesReady/N: the handler alone with the window hidden, events of N samples sent as fast
// as they are handled; "realtime" is how many times faster than the board delivers them at
// 1 ms a sample.
#include "bench/BareLineEdits.h"
#include "bench/MachineLoad.h"
#include "bench/ProcessUsage.h"
#include "bench/SampleStream.h"
#include "contract/KavletSpatial.h"
#include "testing/ScriptedBackend.h"
#include "testing/WindowTest.h"
#include "tiltview/Form1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using kavlet::benchdata::BareLineEdits;
using kavlet::benchdata::ownCpuSeconds;
using kavlet::benchdata::SampleStream;

constexpr double SampleSeconds = 0.001;
constexpr int Rounds = 3;

// Counts the paint events of every widget, and the frames: the repaints of a whole window.
class PaintCounter : public QObject {
public:
    PaintCounter() { qApp->installEventFilter(this); }
    ~PaintCounter() override { qApp->removeEventFilter(this); }
    int paints = 0;
    int frames = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        else if (event->type() == QEvent::UpdateRequest && watched->isWidgetType())
            ++frames;
        return false;
    }
};

// The spatial window against a scripted board with three axes of each kind, attached.
class TiltView {
public:
    explicit TiltView(bool shown = true) {
        kavlet::testing::ScriptedBoard& board = backend_.board("spatial");
        board.set("AccelAxes", 3);
        board.set("GyroAxes", 3);
        board.set("CompassAxes", 3);
        board.set("SerialNumber", 302210);
        window_ = std::make_unique<tiltview::Form1>();
        if (shown)
            window_->show();
        board.attach();
        kavlet::testing::flushEvents();
        for (int axis = 0; axis < 3; ++axis) {
            accelKeys_[axis] = QString("AxisAcceleration[%1]").arg(axis);
            fieldKeys_[axis] = QString("AxisMagneticField[%1]").arg(axis);
        }
    }

    // The board takes `size` samples and raises OnSamplesReady; its properties give the newest.
    void raise(int size) {
        const kavlet::SpatialSamples samples = stream_.next(size);
        kavlet::testing::ScriptedBoard& board = backend_.board("spatial");
        for (int axis = 0; axis < 3; ++axis) {
            board.set(accelKeys_[axis], stream_.newest().accel[axis]);
            board.set(fieldKeys_[axis], stream_.newest().magField[axis]);
        }
        board.raise("OnSamplesReady", {QVariant::fromValue(samples), size});
        backend_.clearCalls();
    }

private:
    kavlet::testing::ScriptedBackend backend_;
    std::unique_ptr<tiltview::Form1> window_;
    SampleStream stream_;
    QString accelKeys_[3], fieldKeys_[3];
};

// The reference, fed the same samples through the event queue.
class Reference {
public:
    Reference() { window_.show(); }
    void raise(int size) {
        QMetaObject::invokeMethod(
            &window_, [this, samples = stream_.next(size)] { window_.showSamples(samples); },
            Qt::QueuedConnection);
    }

private:
    BareLineEdits window_;
    SampleStream stream_;
};

struct PacedRun {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    int paints = 0;
    int frames = 0;
};

// `events` events one `periodMs` apart in real time, each raised when it is due; an event the
// window is late for is raised as soon as the window is back in its event loop, as a board's
// would queue up.
template <typename Client> PacedRun runPaced(Client& client, int events, int periodMs) {
    PaintCounter counter;
    QEventLoop loop;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(periodMs);
    QElapsedTimer clock;
    int raised = 0;
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        const auto due = static_cast<int>(clock.nsecsElapsed() / (periodMs * 1000000LL)) + 1;
        for (; raised < due && raised < events; ++raised)
            client.raise(1);
        if (raised == events)
            loop.quit();
    });
    const double cpuBefore = ownCpuSeconds();
    clock.start();
    client.raise(1);
    raised = 1;
    ticker.start();
    loop.exec();
    // The last event is handled before the run ends.
    QCoreApplication::sendPostedEvents();
    PacedRun run;
    run.wallSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    run.cpuSeconds = ownCpuSeconds() - cpuBefore;
    run.paints = counter.paints;
    run.frames = counter.frames;
    return run;
}

struct Figures {
    double corePercent = 0;
    double cpuMicrosPerEvent = 0;
    double framesPerSecond = 0;
};
// By client ("tiltview", "bare Qt"), milliseconds between events and round.
std::map<std::tuple<std::string, int, int>, Figures> figures;

template <typename Client>
void Shown(benchmark::State& state, const std::string& name, int periodMs, int round) {
    Client client;
    kavlet::testing::flushEvents();
    const int events = 1000 / periodMs; // a second of events
    PacedRun total;
    for (auto _ : state) {
        const PacedRun run = runPaced(client, events, periodMs);
        state.SetIterationTime(run.wallSeconds);
        total.wallSeconds += run.wallSeconds;
        total.cpuSeconds += run.cpuSeconds;
        total.paints += run.paints;
        total.frames += run.frames;
    }
    const double handled = static_cast<double>(events) * static_cast<double>(state.iterations());
    Figures f;
    f.corePercent = 100 * total.cpuSeconds / total.wallSeconds;
    f.cpuMicrosPerEvent = 1e6 * total.cpuSeconds / handled;
    f.framesPerSecond = total.frames / total.wallSeconds;
    figures[{name, periodMs, round}] = f;
    state.counters["core%"] = f.corePercent;
    state.counters["cpu_us/event"] = f.cpuMicrosPerEvent;
    state.counters["frames/s"] = f.framesPerSecond;
    state.counters["paints/s"] = total.paints / total.wallSeconds;
}

void OnSamplesReady(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    TiltView window(false);
    for (auto _ : state) {
        window.raise(size);
        // Every posted event: sending only some would leave the others to pile up.
        QCoreApplication::sendPostedEvents();
    }
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(size) * SampleSeconds *
                                                        static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

BENCHMARK(OnSamplesReady)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

// The shown window and the reference in paired rounds at each rate, the order alternating.
void registerShown() {
    for (const int periodMs : {1, 8}) {
        for (int round = 1; round <= Rounds; ++round) {
            const auto add = [&](const std::string& name, auto shown) {
                const std::string id = "Shown/" + name + "/every_ms/" + std::to_string(periodMs) +
                                       "/round/" + std::to_string(round);
                benchmark::RegisterBenchmark(id.c_str(), shown)
                    ->Iterations(2)
                    ->UseManualTime()
                    ->MeasureProcessCPUTime()
                    ->Unit(benchmark::kMillisecond);
            };
            const auto own = [=](benchmark::State& state) {
                Shown<TiltView>(state, "tiltview", periodMs, round);
            };
            const auto bare = [=](benchmark::State& state) {
                Shown<Reference>(state, "bare Qt", periodMs, round);
            };
            if (round % 2 == 1) {
                add("tiltview", own);
                add("bare_qt", bare);
            } else {
                add("bare_qt", bare);
                add("tiltview", own);
            }
        }
    }
}

void printSummary(int busyLoops) {
    std::printf("\n%ld cores, load average %.1f at the end, %d busy loops of the bench's\n",
                sysconf(_SC_NPROCESSORS_ONLN), kavlet::benchdata::loadAverage(), busyLoops);
    for (const int periodMs : {1, 8}) {
        std::printf("\nShown window, one sample an event, an event every %d ms (budget %d us):\n",
                    periodMs, periodMs * 1000);
        std::vector<double> ratios;
        for (int round = 1; round <= Rounds; ++round) {
            const auto own = figures.find({"tiltview", periodMs, round});
            const auto bare = figures.find({"bare Qt", periodMs, round});
            if (own == figures.end() || bare == figures.end())
                continue;
            const Figures& o = own->second;
            const Figures& b = bare->second;
            ratios.push_back(o.cpuMicrosPerEvent / b.cpuMicrosPerEvent);
            std::printf("  round %d: tiltview %6.2f %% of a core, %7.1f us an event, %5.1f "
                        "frames/s; bare Qt %6.2f %%, %7.1f us, %5.1f frames/s; %.2fx\n",
                        round, o.corePercent, o.cpuMicrosPerEvent, o.framesPerSecond, b.corePercent,
                        b.cpuMicrosPerEvent, b.framesPerSecond, ratios.back());
        }
        if (ratios.empty())
            continue;
        std::sort(ratios.begin(), ratios.end());
        std::printf("  tiltview / bare Qt, CPU an event: min %.2f, median %.2f, max %.2f (goal "
                    "<= 1.2)\n",
                    ratios.front(), ratios[ratios.size() / 2], ratios.back());
    }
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
    QCoreApplication::setApplicationName("tiltview");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    registerShown();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary(busy.count());
    return 0;
}
