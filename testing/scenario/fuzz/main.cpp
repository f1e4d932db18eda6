// kavlet-scenario-fuzz: plays made-up scenarios through kavlet-scenario, each in a process of
// its own, and reports how many it tried, how many the runner survived (followed, with a
// dump; or refused, exit 2 naming the step) and every failure (a signal, exit 1, no end in
// time, a dump that is no dump, a refusal that names no step). Scenarios come from a grammar
// of the format and from mutations of the scenario files given as seeds; each failing one
// is saved so that it can be played again.
#include "defaults/CommandLine.h"
#include "testing/scenario/Programs.h"
#include "testing/scenario/fuzz/ScenarioMaker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

namespace {

using kavlet::scenario::Program;
using kavlet::scenario::fuzz::ScenarioMaker;
using kavlet::scenario::fuzz::Target;

// The defaults here are repeated in parse(), as the fallback values it passes and in the help
// texts, so a new default has to be set in all three places. Fuzz keeps a reference to this
// struct, not a copy.
struct Options {
    QString runner;
    QString seeds;
    QString keep;
    int count = 100;
    quint64 seed = 1;
    int jobs = 2;
    int maxSeconds = 600;
    int caseSeconds = 60;
    int memoryMb = 2048;
};

struct Case {
    int number = 0;
    QString program;
    QByteArray scenario;
};

// Each finished run adds one to tried and lands in exactly one of followed, refused or failures,
// so those three add up to tried. The counts in refusals add up to refused.
struct Tally {
    int tried = 0;
    int followed = 0;
    int refused = 0;
    QHash<QString, int> refusals; // by the first words of the runner's reason
    QStringList failures;
};

void say(const QString& line) {
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

// Status 2 stands for an option value out of range, 1 for surroundings that do not work, such as a
// folder that cannot be written.
[[noreturn]] void quit(const QString& why, int status) {
    std::fprintf(stderr, "kavlet-scenario-fuzz: %s\n", qPrintable(why));
    std::exit(status);
}

// Each run may use this much memory; a scenario that makes the window take more fails.
void limitMemory(QProcess& process, int megabytes) {
#if defined(__SANITIZE_ADDRESS__)
    Q_UNUSED(process);
    Q_UNUSED(megabytes); // the sanitizer reserves far more address space than it uses
#else
    // The modifier runs in the child between fork and exec, so the limit binds the runner and not
    // the fuzzer. It has to be set before start(), and takes the number by value because it is
    // called later.
    process.setChildProcessModifier([megabytes] {
        // The cast comes first because the product does not fit an int: 2048 MiB is already
        // 2147483648 bytes, one more than a 32-bit int holds.
        const rlim_t bytes = static_cast<rlim_t>(megabytes) * 1024 * 1024;
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_AS, &limit);
    });
#endif
}

// What the window offers a scenario, from the dump of a scenario with no steps.
Target targetOf(const Program& program, const Options& options, const QString& emptyScenario) {
    QProcess runner;
    runner.start(options.runner, {program.name, emptyScenario});
    if (!runner.waitForFinished(options.caseSeconds * 1000) || runner.exitCode() != 0)
        quit(QStringLiteral("cannot play %1 at all: %2")
                 .arg(program.name, QString::fromLocal8Bit(runner.readAllStandardError())),
             1);
    // Output that does not parse turns into empty objects and arrays all the way down, so it gives
    // a target without controls rather than an error.
    const QJsonObject dump = QJsonDocument::fromJson(runner.readAllStandardOutput()).object();
    const QJsonArray snapshots = dump.value("snapshots").toArray();
    // The target keeps the program's address, so the program has to outlive it.
    Target target{&program, {}};
    const QJsonObject controls = snapshots.last().toObject().value("controls").toObject();
    // Turns the dump's map from name to control around: a control "go" of kind "button" adds "go"
    // to the list under "button".
    for (auto it = controls.begin(); it != controls.end(); ++it)
        target.controlsByKind[it.value().toObject().value("kind").toString()].append(it.key());
    return target;
}

// The scenario files of a folder (not the expected dumps), by program: a file's name starts
// with its program's.
std::vector<std::pair<QString, QJsonObject>> seedsIn(const QString& folder) {
    std::vector<std::pair<QString, QJsonObject>> seeds;
    // No seeds is a valid state: make() then builds every case by grammar.
    if (folder.isEmpty())
        return seeds;
    const QDir dir(folder);
    // QDir lists by name unless told otherwise, so an unchanged folder gives the same order each
    // time. make() picks seeds by index, and a case can be made again only while that order holds.
    for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        if (name.endsWith(QLatin1String(".expected.json")))
            continue;
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        // The program is the part before the first '-': "view-basic.json" belongs to "view". A
        // name without '-' is compared whole, extension included. Files of unknown programs, like
        // unreadable ones and those that hold no JSON object, are passed over silently.
        if (document.isObject() && kavlet::scenario::findProgram(name.section('-', 0, 0)))
            seeds.emplace_back(name.section('-', 0, 0), document.object());
    }
    return seeds;
}

// How a run ended: why it is no survival (empty for a dump on exit 0 and for a named step on
// exit 2), and for a scenario the runner refused, the first words of its reason.
struct Outcome {
    QString failure;
    std::optional<QString> refusal;
};

// Sorts an ended run by checks whose order matters. The deadline comes first, because a run it
// killed also counts as a crash exit and would otherwise be reported as one. Reading empties the
// process's buffers, so this can be called only once per run.
Outcome outcomeOf(QProcess& run, bool timedOut) {
    const QByteArray out = run.readAllStandardOutput();
    const QString err = QString::fromLocal8Bit(run.readAllStandardError()).trimmed();
    if (timedOut)
        return {QStringLiteral("no end in time"), {}};
    if (run.exitStatus() == QProcess::CrashExit)
        return {QStringLiteral("crashed (signal %1)").arg(run.exitCode()), {}};
    if (run.exitCode() == 0) {
        const QJsonArray snapshots = QJsonDocument::fromJson(out).object()["snapshots"].toArray();
        // The last snapshot has to be labelled "final"; valid JSON that stops at an earlier
        // snapshot still counts as a failure.
        if (snapshots.isEmpty() || snapshots.last().toObject()["label"] != "final")
            return {QStringLiteral("exit 0 without a dump"), {}};
        return {};
    }
    // With the multiline option '^' matches at the start of any line, so warnings printed before
    // the runner's message do not hide it. Step 0, the set-up, matches too.
    static const QRegularExpression namesStep(QStringLiteral("^kavlet-scenario: step \\d+: "),
                                              QRegularExpression::MultilineOption);
    // Exit 2 alone is not enough: the runner must also have printed nothing on stdout and named a
    // step. Anything short of that falls through to the failure below.
    if (const auto match = namesStep.match(err);
        run.exitCode() == 2 && out.isEmpty() && match.hasMatch()) {
        // Keeping three words groups similar reasons: "kavlet-scenario: step 3: no control named
        // x" is counted under "no control named", whatever the step or the control.
        return {{}, err.mid(match.capturedEnd()).section(QLatin1Char(' '), 0, 2)};
    }
    return {QStringLiteral("exit %1: %2").arg(QString::number(run.exitCode()), err.left(300)), {}};
}

// Runs up to options_.jobs processes at a time on one thread. run() fills the slots and enters
// loop_; from then on each ending process calls finished(), which counts it, frees its slot and
// starts the next. As all callbacks come through the event loop, the tally and the list of runs
// need no lock. The case counter and the tally are not reset, so an object is good for one run().
class Fuzz {
public:
    Fuzz(const Options& options, QTemporaryDir& work)
        : options_(options)
        , work_(work) {
        QFile empty(work_.filePath("empty.json"));
        if (!empty.open(QIODevice::WriteOnly) || empty.write("{}") != 2)
            quit(QStringLiteral("cannot write into %1").arg(work_.path()), 1);
        empty.close();
        // Plays the empty scenario once per program, one after the other, before clock_ starts, so
        // this time does not count towards maxSeconds.
        for (const Program& program : kavlet::scenario::programs())
            targets_.push_back(targetOf(program, options_, empty.fileName()));
        seeds_ = seedsIn(options_.seeds);
    }

    Tally run() {
        // Has to come before the first startNext(), which reads the clock.
        clock_.start();
        while (running_.size() < static_cast<std::size_t>(options_.jobs) && startNext()) {
        }
        // Only the clean-up after a finished run quits the loop, so entering it with nothing
        // started would wait forever.
        if (!running_.empty())
            loop_.exec();
        return tally_;
    }

private:
    // Lives behind a unique_ptr because the signal handlers hold its plain address, which must not
    // change when running_ grows or shrinks.
    struct Running {
        Case made;
        std::unique_ptr<QProcess> process;
        QTimer deadline;
        bool timedOut = false;
    };

    // Draws everything from a generator seeded by the seed and the case number, so a case does not
    // depend on the order in which parallel runs end. Seed 1 and case 5 give 1000003 + 5 =
    // 1000008. ScenarioMaker goes on with the same generator, so one more draw here changes the
    // scenarios of all seeds.
    Case make(int number) {
        std::mt19937_64 random(options_.seed * 1000003u + static_cast<quint64>(number));
        const bool mutation = !seeds_.empty() && std::bernoulli_distribution(0.5)(random);
        const std::size_t which = std::uniform_int_distribution<std::size_t>(
            0, (mutation ? seeds_.size() : targets_.size()) - 1)(random);
        const QString program = mutation ? seeds_[which].first : targets_[which].program->name;
        // The result is used without a check: it relies on every name that seedsIn() let through
        // having its target in targets_.
        const Target& target =
            *std::find_if(targets_.begin(), targets_.end(),
                          [&](const Target& t) { return t.program->name == program; });
        ScenarioMaker maker(target, random);
        const QJsonObject scenario =
            mutation ? maker.mutate(seeds_[which].second) : maker.generate();
        return {number, program, QJsonDocument(scenario).toJson(QJsonDocument::Compact)};
    }

    bool startNext() {
        // The time limit only stops new runs; those under way still end by themselves or at their
        // own deadline.
        if (next_ >= options_.count || clock_.elapsed() > options_.maxSeconds * 1000LL)
            return false;
        auto running = std::make_unique<Running>();
        running->made = make(next_++);
        const QString path =
            work_.filePath(QStringLiteral("case-%1.json").arg(running->made.number));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(running->made.scenario) != running->made.scenario.size())
            quit(QStringLiteral("cannot write %1").arg(path), 1);
        // Closing writes out what is buffered, so the runner finds the whole scenario when it
        // starts.
        file.close();
        running->process = std::make_unique<QProcess>();
        limitMemory(*running->process, options_.memoryMb);
        Running* item = running.get();
        QObject::connect(item->process.get(), &QProcess::finished, &loop_,
                         [this, item] { finished(item); });
        item->deadline.setSingleShot(true);
        QObject::connect(&item->deadline, &QTimer::timeout, &loop_, [item] {
            // Set before the kill, so that finished(), which also handles this ending, can tell it
            // from a crash.
            item->timedOut = true;
            item->process->kill();
        });
        item->process->start(options_.runner, {item->made.program, path});
        item->deadline.start(options_.caseSeconds * 1000);
        running_.push_back(std::move(running));
        return true;
    }

    void finished(Running* item) {
        // The item lives on until the deferred clean-up below, and its deadline must not fire in
        // between.
        item->deadline.stop();
        ++tally_.tried;
        const Outcome outcome = outcomeOf(*item->process, item->timedOut);
        const QString& why = outcome.failure;
        const bool refused = outcome.refusal.has_value();
        if (refused)
            ++tally_.refusals[*outcome.refusal];
        const QString path = work_.filePath(QStringLiteral("case-%1.json").arg(item->made.number));
        if (!why.isEmpty()) {
            const QString kept = keep(item->made, path);
            tally_.failures.append(
                QStringLiteral("case %1 (%2): %3; the scenario is %4")
                    .arg(QString::number(item->made.number), item->made.program, why, kept));
        } else {
            // The conditional yields the counter itself, not a copy, so the increment lands in the
            // tally.
            ++(refused ? tally_.refused : tally_.followed);
            QFile::remove(path);
        }
        // The process object goes after its signal has returned.
        QTimer::singleShot(0, &loop_, [this, item] {
            // Destroys the process and its timer, so item must not be used after this. Erasing
            // first frees the slot that the loop below fills.
            std::erase_if(running_, [item](const auto& r) { return r.get() == item; });
            while (running_.size() < static_cast<std::size_t>(options_.jobs) && startNext()) {
            }
            if (running_.empty())
                loop_.quit();
        });
    }

    QString keep(const Case& made, const QString& path) {
        const QDir dir(options_.keep.isEmpty() ? QDir::tempPath() + "/kavlet-scenario-fuzz"
                                               : options_.keep);
        dir.mkpath(QStringLiteral("."));
        // The name starts with the program, so a folder of kept cases can serve as --seeds:
        // "view-seed1-case17.json" is read back as a seed for "view".
        const QString kept = dir.filePath(
            QStringLiteral("%1-seed%2-case%3.json")
                .arg(made.program, QString::number(options_.seed), QString::number(made.number)));
        // QFile::copy does not overwrite, and an earlier run with the same seed may have left a
        // file of this name.
        QFile::remove(kept);
        return QFile::copy(path, kept) ? kept : path;
    }

    const Options& options_;
    QTemporaryDir& work_;
    std::vector<Target> targets_;
    std::vector<std::pair<QString, QJsonObject>> seeds_;
    std::deque<std::unique_ptr<Running>> running_;
    QEventLoop loop_;
    QElapsedTimer clock_;
    int next_ = 0;
    Tally tally_;
};

// The options, or the status to end with at once.
std::variant<Options, int> parse() {
    QCommandLineParser parser;
    const QCommandLineOption runner("runner", "the kavlet-scenario program", "path");
    const QCommandLineOption seeds("seeds", "a folder of scenario files to mutate", "folder");
    const QCommandLineOption count("count", "how many scenarios to try (100)", "n");
    const QCommandLineOption seed("seed", "the random seed (1)", "n");
    const QCommandLineOption jobs("jobs", "runs at once (2)", "n");
    const QCommandLineOption maxSeconds("max-seconds", "start no run after this (600)", "s");
    const QCommandLineOption caseSeconds("case-seconds", "one run's time limit (60)", "s");
    const QCommandLineOption memory("memory-mb", "one run's memory limit (2048)", "MiB");
    const QCommandLineOption keep("keep", "where failing scenarios are saved", "folder");
    parser.addOptions({runner, seeds, count, seed, jobs, maxSeconds, caseSeconds, memory, keep});
    if (const auto status = kavlet::defaults::takeCommandLine(
            parser, QStringLiteral("Plays made-up scenarios through kavlet-scenario and reports "
                                   "its failures.")))
        return *status;
    if (!parser.isSet(runner))
        return kavlet::defaults::refuseCommandLine(QStringLiteral("give the runner with --runner"));
    // Gives the fallback when the option is absent; otherwise the value must be a whole number
    // within min and max, both included, or the program ends with status 2.
    const auto number = [&](const QCommandLineOption& option, qint64 otherwise, qint64 min,
                            qint64 max) {
        if (!parser.isSet(option))
            return otherwise;
        bool ok = false;
        const qint64 value = parser.value(option).toLongLong(&ok);
        if (!ok || value < min || value > max)
            quit(QStringLiteral("--%1 is a whole number from %2 to %3")
                     .arg(option.names().front(), QString::number(min), QString::number(max)),
                 2);
        return value;
    };
    Options options;
    options.runner = parser.value(runner);
    options.seeds = parser.value(seeds);
    options.keep = parser.value(keep);
    options.count = static_cast<int>(number(count, 100, 1, 10000000));
    // Values are read as signed 64-bit numbers, so the largest seed is that type's maximum, though
    // the field could hold more.
    options.seed = static_cast<quint64>(number(seed, 1, 0, std::numeric_limits<qint64>::max()));
    options.jobs = static_cast<int>(number(jobs, 2, 1, 64));
    options.maxSeconds = static_cast<int>(number(maxSeconds, 600, 1, 86400 * 7));
    options.caseSeconds = static_cast<int>(number(caseSeconds, 60, 1, 3600));
    options.memoryMb = static_cast<int>(number(memory, 2048, 64, 1 << 20));
    return options;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto parsed = parse();
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    // Refers into parsed, and Fuzz in turn keeps references to options and work, so all three have
    // to be declared before it and outlive it.
    const Options& options = std::get<Options>(parsed);
    QTemporaryDir work;
    if (!work.isValid())
        quit(QStringLiteral("no temporary folder"), 1);
    // Unlike the clock inside Fuzz, this one also covers the first play of every program.
    QElapsedTimer clock;
    clock.start();
    Fuzz fuzz(options, work);
    const Tally tally = fuzz.run();
    std::vector<std::pair<int, QString>> refusals;
    for (auto it = tally.refusals.begin(); it != tally.refusals.end(); ++it)
        refusals.emplace_back(it.value(), it.key());
    // Sorting through reverse iterators puts the largest counts first: 3 and 7 come out as 7, 3.
    // Only the first ten are printed.
    std::sort(refusals.rbegin(), refusals.rend());
    for (std::size_t i = 0; i < refusals.size() && i < 10; ++i)
        say(QStringLiteral("refused %1 times: %2 ...")
                .arg(QString::number(refusals[i].first), refusals[i].second));
    for (const QString& failure : tally.failures)
        say(QStringLiteral("failure: ") + failure);
    say(QStringLiteral("scenario fuzz: tried %1, survived %2 (followed %3, refused %4), "
                       "failures %5; seed %6, %7 s")
            .arg(QString::number(tally.tried), QString::number(tally.followed + tally.refused),
                 QString::number(tally.followed), QString::number(tally.refused),
                 QString::number(tally.failures.size()), QString::number(options.seed),
                 QString::number(clock.elapsed() / 1000.0, 'f', 1)));
    // A refused scenario is a normal result; only failures make the exit status 1.
    return tally.failures.isEmpty() ? 0 : 1;
}
