// kavlet-scenario [--remote] PROGRAM SCENARIO.json: plays a scenario against a program's
// window, offscreen and on scripted boards, and prints the dump. With --remote the boards are
// served by a board host in the runner on the broker that KAVLET_SCENARIO_HOST names (with
// KAVLET_SCENARIO_HOST_PASSWORD), and the window reaches them as --boards does through
// KAVLET_BOARDS (with KAVLET_BOARDS_PASSWORD).
#include "testing/scenario/Runner.h"

#include "defaults/BoardDefaults.h"
#include "defaults/CommandLine.h"
#include "defaults/DictionaryDefaults.h"
#include "options/OptionFile.h"
#include "remote/BoardsOption.h"
#include "testing/scenario/Programs.h"

#include <QApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>

#include <cstdio>
#include <optional>
#include <variant>

namespace {

// The broker of --remote, for the runner's board host and for the window, from the
// environment; or why not.
std::variant<kavlet::scenario::RemoteBoards, QString> remoteFromEnvironment() {
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment hostEnvironment;
    hostEnvironment.insert(QStringLiteral("KAVLET_BOARDS_PASSWORD"),
                           environment.value(QStringLiteral("KAVLET_SCENARIO_HOST_PASSWORD")));
    auto host = kavlet::remote::parseBoardsUrl(
        environment.value(QStringLiteral("KAVLET_SCENARIO_HOST")), hostEnvironment);
    auto viewer = kavlet::remote::parseBoardsUrl(environment.value(QStringLiteral("KAVLET_BOARDS")),
                                                 environment);
    if (const auto* problem = std::get_if<QString>(&host))
        return QStringLiteral("KAVLET_SCENARIO_HOST: ") + *problem;
    if (const auto* problem = std::get_if<QString>(&viewer))
        return QStringLiteral("KAVLET_BOARDS: ") + *problem;
    return kavlet::scenario::RemoteBoards{std::get<kavlet::remote::BrokerOptions>(host),
                                          std::get<kavlet::remote::BrokerOptions>(viewer)};
}

} // namespace

namespace {

// Far more than any scenario a person or a generator writes, far less than would exhaust
// the machine.
constexpr qint64 MaxScenarioBytes = 16 * 1024 * 1024;

// The scenario file: a regular one of a bounded size only (not a device, a pipe or a
// directory, which could be read forever), checked on the file it opened.
std::variant<QByteArray, QString> readScenario(const QString& path) {
    if (!QFileInfo::exists(path))
        return QStringLiteral("%1 does not exist").arg(path);
    return kavlet::options::readOptionFile(QStringLiteral("SCENARIO"), path, MaxScenarioBytes);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser options;
    const QCommandLineOption remote(
        QStringLiteral("remote"),
        QStringLiteral("Play the boards through the remote backend, on the broker of "
                       "KAVLET_SCENARIO_HOST (for the runner's board host) and KAVLET_BOARDS (for "
                       "the window), with their passwords in KAVLET_SCENARIO_HOST_PASSWORD and "
                       "KAVLET_BOARDS_PASSWORD."));
    options.addOption(remote);
    kavlet::defaults::describeEnvironment(
        QStringLiteral("KAVLET_SCENARIO_HOST"),
        QStringLiteral("With --remote: the broker of the runner's board host, as an mqtt:// URL."));
    kavlet::defaults::describeEnvironment(QStringLiteral("KAVLET_SCENARIO_HOST_PASSWORD"),
                                          QStringLiteral("Its password."));
    kavlet::defaults::describeEnvironment(
        QStringLiteral("KAVLET_BOARDS"),
        QStringLiteral("With --remote: the broker the window reaches its boards on."));
    kavlet::defaults::describeEnvironment(QStringLiteral("KAVLET_BOARDS_PASSWORD"),
                                          QStringLiteral("Its password."));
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
    // The windows' boards are scripted; the board options are not this program's.
    kavlet::defaults::installSimulatedBoards();
    kavlet::defaults::installDictionaryDefaults();
    QCoreApplication::setApplicationName(program);
    std::optional<kavlet::scenario::RemoteBoards> broker;
    if (options.isSet(remote)) {
        auto chosen = remoteFromEnvironment();
        if (const auto* problem = std::get_if<QString>(&chosen)) {
            std::fprintf(stderr, "kavlet-scenario: %s\n", qUtf8Printable(*problem));
            return 1;
        }
        broker = std::get<kavlet::scenario::RemoteBoards>(chosen);
    }

    const auto read = readScenario(arguments.at(1));
    if (const QString* problem = std::get_if<QString>(&read)) {
        std::fprintf(stderr, "kavlet-scenario: %s\n", qUtf8Printable(*problem));
        return 1;
    }
    const QByteArray& text = std::get<QByteArray>(read);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    try {
        if (document.isNull())
            throw kavlet::scenario::ScenarioError(
                0, QStringLiteral("bad JSON: %1").arg(parseError.errorString()));
        if (!document.isObject())
            throw kavlet::scenario::ScenarioError(0, QStringLiteral("the scenario is no object"));
        const QJsonObject dump = kavlet::scenario::runScenario(program, document.object(), broker);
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
