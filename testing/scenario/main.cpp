// kavlet-scenario PROGRAM SCENARIO.json: plays a scenario against a program's window,
// offscreen and on scripted boards, and prints the dump.
#include "testing/scenario/Runner.h"

#include "defaults/BoardDefaults.h"
#include "defaults/CommandLine.h"
#include "defaults/DictionaryDefaults.h"
#include "testing/scenario/Programs.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <cstdio>

namespace {

// Far more than any scenario a person or a generator writes, far less than would exhaust
// the machine.
constexpr qint64 MaxScenarioBytes = 16 * 1024 * 1024;

// Reads the scenario file, a regular one of a bounded size only (not a device, a pipe or a
// directory, which could be read forever); the empty text when done, else why not.
QString readScenario(const QString& path, QByteArray* text) {
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("%1 does not exist").arg(path);
    if (!info.isFile())
        return QStringLiteral("%1 is no regular file").arg(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    *text = file.read(MaxScenarioBytes + 1);
    if (text->size() > MaxScenarioBytes)
        return QStringLiteral("%1 is larger than %2 MiB; no scenario is")
            .arg(path, QString::number(MaxScenarioBytes / (1024 * 1024)));
    return {};
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser options;
    options.addPositionalArgument(QStringLiteral("PROGRAM"),
                                  QStringLiteral("one of: ") + kavlet::scenario::programNames());
    options.addPositionalArgument(QStringLiteral("SCENARIO.json"),
                                  QStringLiteral("the steps to play"));
    if (const auto status = kavlet::defaults::takeCommandLine(
            options,
            QStringLiteral("Plays a scenario against a program's window, offscreen and on "
                           "scripted boards, and prints what the window shows as JSON."),
            2))
        return *status;
    const QStringList arguments = options.positionalArguments();
    if (arguments.size() < 2)
        return kavlet::defaults::refuseCommandLine(
            QStringLiteral("needs PROGRAM and SCENARIO.json"));
    const QString program = arguments.at(0);
    kavlet::defaults::installBoardDefaults();
    kavlet::defaults::installDictionaryDefaults();
    QCoreApplication::setApplicationName(program);

    QByteArray text;
    if (const QString problem = readScenario(arguments.at(1), &text); !problem.isEmpty()) {
        std::fprintf(stderr, "kavlet-scenario: %s\n", qUtf8Printable(problem));
        return 1;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    try {
        if (document.isNull())
            throw kavlet::scenario::ScenarioError(
                0, QStringLiteral("bad JSON: %1").arg(parseError.errorString()));
        if (!document.isObject())
            throw kavlet::scenario::ScenarioError(0, QStringLiteral("the scenario is no object"));
        const QJsonObject dump = kavlet::scenario::runScenario(program, document.object());
        const QByteArray text = QJsonDocument(dump).toJson(QJsonDocument::Indented);
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        return 0;
    } catch (const kavlet::scenario::ScenarioError& error) {
        std::fprintf(stderr, "kavlet-scenario: step %d: %s\n", error.step, error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavlet-scenario: %s\n", error.what());
        return 1;
    }
}
