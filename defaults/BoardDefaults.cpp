#include "defaults/BoardDefaults.h"

#include "benchserver/BenchServer.h"
#include "boards/Simulator.h"
#include "defaults/CommandLine.h"
#include "remote/BoardsOption.h"
#include "remote/RemoteBackend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QProcessEnvironment>

#include <cstdio>
#include <cstdlib>

namespace kavlet::defaults {

void installSimulatedBoards() {
    // The first board made starts the program's bench server; a program that makes none
    // opens no socket.
    static sim::Simulator simulator(&sim::BenchServer::watch);
    Backend::setDefault(&simulator);
}

void addBoardOptions(QCommandLineParser& parser) {
    remote::addBoardsOptions(parser);
    describeEnvironment(QStringLiteral("KAVLET_BOARDS"),
                        QStringLiteral("The broker's URL, as for --boards, when it is not given."));
    describeEnvironment(QStringLiteral("KAVLET_BOARDS_PASSWORD"),
                        QStringLiteral("The broker's password, when the URL has none."));
}

void installBoardDefaults(const QCommandLineParser& parsed) {
    const remote::BoardsChoice choice =
        remote::readBoardsOptions(parsed, QProcessEnvironment::systemEnvironment());
    if (const auto* problem = std::get_if<QString>(&choice)) {
        std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                     qUtf8Printable(*problem));
        std::exit(2);
    }
    const auto& broker = std::get<std::optional<remote::BrokerOptions>>(choice);
    if (!broker) {
        installSimulatedBoards();
        return;
    }
    // Made on first use and kept for the program's life, as the simulator is.
    static remote::RemoteBackend backend(*broker);
    Backend::setDefault(&backend);
}

void installBoardDefaults() {
    // Only the board options are looked at here; a program's own options are its business.
    QCommandLineParser parser;
    addBoardOptions(parser);
    parser.parse(QCoreApplication::arguments());
    installBoardDefaults(parser);
}

} // namespace kavlet::defaults
