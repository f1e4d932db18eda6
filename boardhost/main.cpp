// kavlet-boardhost: serves this machine's boards on an MQTT broker, for programs started with
// --boards on other machines. Its boards are the simulated ones, which kavlet-bench plugs in
// and out and changes here as in any program.
#include "benchserver/BenchServer.h"
#include "boardhost/BoardHost.h"
#include "boards/SimulatedBoard.h"
#include "contract/Backend.h"
#include "contract/Controls.h"
#include "defaults/BoardDefaults.h"
#include "defaults/CommandLine.h"
#include "remote/BoardsOption.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QSysInfo>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

// Global because a signal handler gets no context of its own. End 0 is read by the event loop, end
// 1 is written by the handler.
int signalPipe[2] = {-1, -1};

// A handler may call very little, and Qt's functions are not among it; write() is allowed by
// POSIX. The byte's value means nothing, its arrival is the message, and a failed write could not
// be dealt with here.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

int fail(const QString& problem) {
    return kavlet::defaults::refuseCommandLine(problem);
}

// A host's name is one topic level: letters, digits, '-', '_' and '.'.
bool isHostId(const QString& id) {
    // Leaves out '/', which would split the name into two topic levels, and '+' and '#', which are
    // MQTT wildcards. An empty name or one of more than 64 characters is refused.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
    return pattern.match(id).hasMatch();
}

// The same board under another serial number, plugged in again as that board.
void renumber(kavlet::sim::SimulatedBoard& board, int offset) {
    // Works on a copy, so everything but the serial number stays. The board is unplugged while its
    // identity changes and comes back with the new one.
    kavlet::sim::Identity identity = board.identity();
    identity.serialNumber += offset;
    board.unplug();
    board.setIdentity(identity);
    board.plugIn();
}

} // namespace

// The options are all checked before a board is made, so a bad command line ends the program with
// nothing opened or published.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kavlet-boardhost"));

    QCommandLineParser parser;
    kavlet::defaults::addBoardOptions(parser);
    parser.addOption({QStringLiteral("id"),
                      QStringLiteral("The host's name on the broker (default: the login's user, "
                                     "else this machine's name)."),
                      QStringLiteral("NAME")});
    parser.addOption({QStringLiteral("class"),
                      QStringLiteral("Serve a board of this class (KavletSpatial, ...); may be "
                                     "given again. Default: one of every class."),
                      QStringLiteral("CLASS")});
    parser.addOption({QStringLiteral("serial-offset"),
                      QStringLiteral("Add N to the serial number of every board it serves, so "
                                     "that the boards of many hosts differ (?serial=). Default: "
                                     "0."),
                      QStringLiteral("N")});
    if (const auto status = kavlet::defaults::takeCommandLine(
            parser, QStringLiteral("Serves simulated boards on an MQTT broker (--boards, default "
                                   "mqtt://127.0.0.1), for programs started with --boards.")))
        return *status;

    const auto choice =
        kavlet::remote::readBoardsOptions(parser, QProcessEnvironment::systemEnvironment());
    if (const auto* problem = std::get_if<QString>(&choice))
        return fail(*problem);
    if (const QString warning = kavlet::remote::boardsPasswordWarning(parser); !warning.isEmpty())
        std::fprintf(stderr, "kavlet-boardhost: %s\n", qUtf8Printable(warning));
    // The text case has returned above. An empty optional means no broker was named, and the
    // defaults of BrokerOptions apply.
    const kavlet::remote::BrokerOptions broker =
        std::get<std::optional<kavlet::remote::BrokerOptions>>(choice).value_or(
            kavlet::remote::BrokerOptions{});

    QString id = parser.value(QStringLiteral("id"));
    if (id.isEmpty())
        id = broker.user.isEmpty() ? QSysInfo::machineHostName() : broker.user;
    // The fallbacks are tested as well: a machine name with other characters stops here, and --id
    // has to give another.
    if (!isHostId(id))
        return fail(
            QStringLiteral("--id: \"%1\" is no host name (letters, digits, - _ .)").arg(id));

    std::vector<const kavlet::ClassInfo*> classes;
    for (const QString& name : parser.values(QStringLiteral("class"))) {
        // Users give the class name alone: KavletSpatial is looked up as KavletCOM.KavletSpatial.
        const kavlet::ClassInfo* cls = kavlet::classByProgId(QStringLiteral("KavletCOM.") + name);
        if (!cls)
            return fail(QStringLiteral("--class: no class %1").arg(name));
        classes.push_back(cls);
    }
    if (classes.empty())
        classes.assign(kavlet::deviceClasses().begin(), kavlet::deviceClasses().end());

    // Starts as true so that a missing option passes with offset 0; toInt() turns it false for
    // text such as "abc".
    bool offsetRead = true;
    const int serialOffset = parser.isSet(QStringLiteral("serial-offset"))
                                 ? parser.value(QStringLiteral("serial-offset")).toInt(&offsetRead)
                                 : 0;
    if (!offsetRead || serialOffset < 0 || serialOffset > 1000000)
        return fail(QStringLiteral("--serial-offset: takes a number from 0 to 1000000"));

    // Has to come before the links are made, since the loop below takes each of them for a
    // SimulatedBoard.
    kavlet::defaults::installSimulatedBoards();
    // The boards outlive the host that serves them.
    std::vector<std::unique_ptr<kavlet::DeviceLink>> boards;
    // Locals are destroyed in reverse order, so the host, declared after the boards, goes first
    // and can still reach the links to empty their event sinks.
    kavlet::boardhost::BoardHost host(broker, id);
    for (const kavlet::ClassInfo* cls : classes) {
        const QString name = kavlet::toQString(cls->className);
        // The vector may move its pointers as it grows, but not the boards they point to, so the
        // references handed to the host stay valid.
        boards.push_back(kavlet::Backend::active().createLink(*cls, name));
        auto* simulated = dynamic_cast<kavlet::sim::SimulatedBoard*>(boards.back().get());
        // Done before addBoard() sets the event sink, so the host hears nothing of this replugging
        // and first reads the board under its new number.
        if (serialOffset != 0)
            renumber(*simulated, serialOffset);
        host.addBoard(name, *cls, *boards.back(), [simulated] { return simulated->limits(); });
    }

    // A bench request from a program elsewhere is what kavlet-bench here would send.
    host.setBench([](const QString& board, QJsonObject request) {
        // Looked up at each request, so a missing bench is answered with a failure and does not
        // keep the host from serving.
        kavlet::sim::BenchServer* bench = kavlet::sim::BenchServer::instance();
        if (!bench)
            return kavlet::sim::BenchServer::failure(
                QStringLiteral("the board host has no bench: its boards cannot be reached"));
        // The request is taken by value, so the name can be put in without touching the caller's
        // copy.
        request.insert(QStringLiteral("board"), board);
        return bench->handle(request).reply;
    });

    // SIGTERM and SIGINT end the host cleanly: its status says offline before it goes.
    if (pipe(signalPipe) != 0) {
        std::fprintf(stderr, "kavlet-boardhost: cannot make a pipe for its signals\n");
        return 1;
    }
    QSocketNotifier signalled(signalPipe[0], QSocketNotifier::Read);
    // The byte wakes the event loop, quit() makes exec() return, and leaving main() destroys the
    // host, whose destructor publishes the offline status.
    QObject::connect(&signalled, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    // Installed only once the pipe exists, as the handler writes to it; until then a signal ends
    // the process in the usual way.
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    // What an operator needs to know of the connection, never with the login in it.
    QObject::connect(&host.client(), &kavlet::remote::MqttClient::disconnected, &app, [&host] {
        std::fprintf(stderr, "kavlet-boardhost: lost the broker (%s); connecting again\n",
                     qUtf8Printable(host.client().lastError()));
    });
    QObject::connect(&host.client(), &kavlet::remote::MqttClient::connectFailed, &app,
                     [](const QString& why) {
                         std::fprintf(stderr, "kavlet-boardhost: %s\n", qUtf8Printable(why));
                     });
    // The session is chosen before each connect, so the number printed is already that of the new
    // run.
    QObject::connect(&host.client(), &kavlet::remote::MqttClient::connected, &app, [&host] {
        std::fprintf(stderr, "kavlet-boardhost: connected, run %lld\n",
                     static_cast<long long>(host.session()));
    });
    // Comes after the connections above, so the outcome of the very first attempt is reported too.
    host.start();
    std::fprintf(stderr, "kavlet-boardhost: serving %zu boards as %s on %s:%u\n", boards.size(),
                 qUtf8Printable(id), qUtf8Printable(broker.host), broker.port);
    return app.exec();
}
