/*
 * Runs the real programs and the kavlet-bench command as child processes, so that tests can check
 * what their windows show. SetUp prepares an environment with a private runtime directory, and
 * must come first because both start and bench hand it to their children. Tests then read state
 * through dump and boards, which parse the command's JSON output, and use waitForWindow to poll
 * until a change appears.
 */
#include "benchtool/tests/BenchFixture.h"

#include "benchserver/BenchProtocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

namespace kavlet::bench::testing {

namespace {

constexpr int StartMs = 10000;
constexpr int PollMs = 50;

} // namespace

QString BenchTest::binary(const QString& name) {
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

Program::Program(const QString& name, const QProcessEnvironment& environment)
    : name_(name) {
    process_.setProcessEnvironment(environment);
    // Errors go to the test's own output, while standard output is discarded so that it need not
    // be read.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
}

Program::~Program() {
    kill();
}

bool Program::start(const QString& socketDirectory) {
    process_.start(BenchTest::binary(name_), {});
    if (!process_.waitForStarted(StartMs))
        return false;
    // The socket's name includes the process id, so it can be built only after the process has
    // started.
    socketPath_ = socketDirectory + QLatin1Char('/') + socketFileName(name_, pid());
    QDeadlineTimer deadline(StartMs);
    // The program counts as up once its socket file exists. If the process ends first, the wait
    // stops at once instead of running out the deadline.
    while (!QFileInfo::exists(socketPath_)) {
        if (deadline.hasExpired() || process_.state() != QProcess::Running)
            return false;
        QThread::msleep(PollMs);
    }
    return true;
}

void Program::kill() {
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.kill();
    // Waits for the process to end, so that it is not still running when process_ is destroyed.
    process_.waitForFinished(StartMs);
}

void BenchTest::SetUp() {
    ASSERT_TRUE(runtime_.isValid());
    environment_ = QProcessEnvironment::systemEnvironment();
    // Matches the directory start passes for sockets, and keeps each test apart from programs
    // already running on the machine.
    environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
    // Lets windows be created without a display.
    environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
}

bool BenchTest::isBuilt(const QString& program) {
    return QFileInfo(binary(program)).isExecutable();
}

Program& BenchTest::start(const QString& name) {
    // Held by pointer, so references returned earlier stay valid when the vector grows.
    programs_.push_back(std::make_unique<Program>(name, environment_));
    Program& program = *programs_.back();
    // A failed start marks the test as failed but does not stop it, and the caller still gets the
    // object.
    EXPECT_TRUE(program.start(runtime_.path())) << name.toStdString() << " did not come up";
    return program;
}

Result BenchTest::bench(const QStringList& args, int timeoutMs) {
    QProcess process;
    process.setProcessEnvironment(environment_);
    process.start(binary(QStringLiteral("kavlet-bench")), args);
    Result result;
    // Also false when the command could not be started, so that case takes this branch too.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        result.err = QStringLiteral("kavlet-bench did not finish");
        return result;
    }
    // A crash has no meaningful exit code and is given as -1, which cannot pass for success.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QJsonObject BenchTest::dump(const QString& program) {
    QStringList args{QStringLiteral("dump")};
    if (!program.isEmpty())
        args.append(program);
    const Result result = bench(args);
    // A failed command gives an empty object, which waitForWindow treats as "not yet".
    return result.exitCode == 0 ? QJsonDocument::fromJson(result.out.toUtf8()).object()
                                : QJsonObject();
}

QJsonObject BenchTest::boards(const QString& program) {
    const Result result = bench({QStringLiteral("list"), QStringLiteral("--json")});
    const QJsonDocument document = QJsonDocument::fromJson(result.out.toUtf8());
    for (const QJsonValue& entry : document.object().value(QStringLiteral("programs")).toArray()) {
        const QJsonObject found = entry.toObject();
        // Programs are matched by bare name or by name and process id: "demo" or "demo.412". The
        // first match wins, as does the first entry when no name is given.
        const QString label = found.value(QStringLiteral("program")).toString() + QLatin1Char('.') +
                              QString::number(found.value(QStringLiteral("pid")).toInteger());
        if (program.isEmpty() || program == label ||
            program == found.value(QStringLiteral("program")).toString())
            return found;
    }
    return {};
}

QString BenchTest::shown(const QJsonObject& dump, const QString& control) {
    const QJsonObject entry =
        dump.value(QStringLiteral("controls")).toObject().value(control).toObject();
    // A checked state outranks a caption, and a caption outranks text. A control that is not in
    // the dump gives an empty string.
    if (entry.contains(QStringLiteral("checked")))
        return entry.value(QStringLiteral("checked")).toBool() ? QStringLiteral("checked")
                                                               : QStringLiteral("unchecked");
    if (entry.contains(QStringLiteral("caption")))
        return entry.value(QStringLiteral("caption")).toString();
    return entry.value(QStringLiteral("text")).toString();
}

bool BenchTest::waitForWindow(const std::function<bool(const QJsonObject&)>& expected,
                              const QString& program, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // Checks at least once, even with a timeout of zero. The deadline is looked at between
    // attempts, so a slow dump can carry the wait past it.
    do {
        const QJsonObject window = dump(program);
        if (!window.isEmpty() && expected(window))
            return true;
        QThread::msleep(PollMs);
    } while (!deadline.hasExpired());
    return false;
}

} // namespace kavlet::bench::testing
