// bench_record: what kavlet-bench record and plot cost at tiltview's fastest rate (a sample
// every millisecond, sent in batches of eight), measured on the running processes.
//
// RecordingOverhead: the tiltview process's CPU time (its shown window offscreen, painting
// included) while nothing records it, and while kavlet-bench record writes every event and
// call to a file; alternating windows of a few seconds, so that the machine's other load
// falls on both alike. "overhead" is the difference, in percent of one core; the recorder's
// own CPU is shown beside it.
//
// PlotCpu: kavlet-plot's CPU showing every signal of the board live (its window offscreen,
// drawing included), beside the simplest client of the same stream, kavlet-bench record.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <csignal>

namespace {

constexpr int WindowMs = 5000;
constexpr int Windows = 5;

QString binary(const QString& name) {
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

// Nanoseconds the process has run on any CPU, all its threads together.
qint64 cpuNanoseconds(qint64 pid) {
    qint64 total = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks + QLatin1Char('/') + task + QStringLiteral("/schedstat"));
        if (stat.open(QIODevice::ReadOnly))
            total += stat.readAll().split(' ').value(0).toLongLong();
    }
    return total;
}

// Percent of one core the processes used over the next `ms`.
std::vector<double> cpuPercent(const std::vector<qint64>& pids, int ms) {
    std::vector<qint64> before;
    for (const qint64 pid : pids)
        before.push_back(cpuNanoseconds(pid));
    QElapsedTimer clock;
    clock.start();
    QThread::msleep(static_cast<unsigned long>(ms));
    const double elapsedNs = static_cast<double>(clock.nsecsElapsed());
    std::vector<double> percent;
    for (size_t i = 0; i < pids.size(); ++i)
        percent.push_back(100.0 * static_cast<double>(cpuNanoseconds(pids[i]) - before[i]) /
                          elapsedNs);
    return percent;
}

// Rows a recording holds per second of its span: what the recorder kept up with.
double rowsPerSecond(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    if (lines.size() < 3)
        return 0;
    const double span = static_cast<double>(lines.back().split(',').value(0).toLongLong() -
                                            lines[1].split(',').value(0).toLongLong()) /
                        1e6;
    return span > 0 ? static_cast<double>(lines.size() - 2) / span : 0;
}

// tiltview on its simulated board at a sample a millisecond, with a runtime directory of its own.
class Bench {
public:
    Bench() {
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program_.setProcessEnvironment(environment_);
        program_.start(binary(QStringLiteral("tiltview")), {});
        program_.waitForStarted();
        QDeadlineTimer deadline(10000);
        while (QDir(runtime_.path()).entryList({"kavlet-bench.*"}, QDir::System).isEmpty() &&
               !deadline.hasExpired())
            QThread::msleep(50);
        QThread::msleep(800); // attached
        run({"set", "dataRateMs", "1"});
        QThread::msleep(500);
    }
    ~Bench() {
        program_.kill();
        program_.waitForFinished();
    }

    void run(const QStringList& args) {
        QProcess bench;
        bench.setProcessEnvironment(environment_);
        bench.start(binary(QStringLiteral("kavlet-bench")), args);
        bench.waitForFinished();
    }

    // A client of the board's stream, running until stopped.
    std::unique_ptr<QProcess> client(const QStringList& args) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment_);
        process->start(binary(QStringLiteral("kavlet-bench")), args);
        process->waitForStarted();
        QThread::msleep(1500); // subscribed, and past its start-up
        return process;
    }

    void stop(QProcess& process) {
        ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished();
    }

    QString file(const QString& name) const { return runtime_.filePath(name); }
    qint64 pid() const { return program_.processId(); }

private:
    QTemporaryDir runtime_;
    QProcessEnvironment environment_;
    QProcess program_;
};

void RecordingOverhead(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench;
        double alone = 0;
        double recorded = 0;
        double recorder = 0;
        for (int w = 0; w < Windows; ++w) {
            alone += cpuPercent({bench.pid()}, WindowMs)[0];
            const auto recording =
                bench.client({"record", bench.file(QStringLiteral("r%1.csv").arg(w))});
            const auto both = cpuPercent({bench.pid(), recording->processId()}, WindowMs);
            recorded += both[0];
            recorder += both[1];
            bench.stop(*recording);
        }
        state.counters["tiltview_alone_%core"] = alone / Windows;
        state.counters["tiltview_recorded_%core"] = recorded / Windows;
        state.counters["overhead_%core"] = (recorded - alone) / Windows;
        state.counters["recorder_%core"] = recorder / Windows;
        state.counters["rows_recorded_per_s"] = rowsPerSecond(bench.file("r0.csv"));
    }
}

void PlotCpu(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench;
        double plot = 0;
        double reference = 0;
        double program = 0;
        for (int w = 0; w < Windows; ++w) {
            const auto plotting = bench.client({"plot"});
            const auto withPlot = cpuPercent({plotting->processId(), bench.pid()}, WindowMs);
            plot += withPlot[0];
            program += withPlot[1];
            bench.stop(*plotting);
            const auto recording =
                bench.client({"record", bench.file(QStringLiteral("p%1.csv").arg(w))});
            reference += cpuPercent({recording->processId()}, WindowMs)[0];
            bench.stop(*recording);
        }
        state.counters["plot_%core"] = plot / Windows;
        state.counters["recorder_%core"] = reference / Windows;
        state.counters["tiltview_while_plotted_%core"] = program / Windows;
    }
}

BENCHMARK(RecordingOverhead)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(PlotCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
