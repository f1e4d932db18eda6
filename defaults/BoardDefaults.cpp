#include "defaults/BoardDefaults.h"

#include "benchserver/BenchServer.h"
#include "boards/Simulator.h"
#include "defaults/CommandLine.h"
#include "remote/BoardsOption.h"
#include "remote/RemoteBackend.h"

#include "contract/CommonIds.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace kavlet::defaults {

namespace {

// The bench's view of the device objects' boards on other machines: each by its control name
// (a second of the same name as name#2, as for simulated boards), and the way to its host.
class RemoteBench final : public sim::RemoteBoards {
public:
    explicit RemoteBench(remote::RemoteBackend& backend)
        : backend_(backend) {}

    std::vector<QJsonObject> boards() const override {
        std::vector<QJsonObject> described;
        QStringList names;
        for (const remote::RemoteBackend::Followed& followed : backend_.followedBoards()) {
            const QString base =
                followed.controlName.isEmpty() ? QStringLiteral("board") : followed.controlName;
            QString name = base;
            for (int n = 2; names.contains(name); ++n)
                name = QStringLiteral("%1#%2").arg(base).arg(n);
            names.append(name);
            QJsonObject board{{"board", name},
                              {"class", toQString(followed.cls->className)},
                              {"progId", toQString(followed.cls->progId)},
                              {"open", followed.open},
                              {"attached", followed.attached},
                              {"plugged", followed.attached}};
            if (const remote::BoardCopy* copy = followed.board) {
                board.insert("host", copy->host);
                board.insert("hostBoard", copy->name);
                board.insert("plugged", copy->stateAttached);
                board.insert("model", identity(*copy, CommonIds::DeviceName));
                board.insert("serial", identity(*copy, CommonIds::SerialNumber));
                board.insert("version", identity(*copy, CommonIds::DeviceVersion));
            }
            described.push_back(board);
        }
        return described;
    }

    std::variant<QJsonObject, QString> carry(const QString& board,
                                             const QJsonObject& request) override {
        const std::vector<QJsonObject> known = boards();
        const std::vector<remote::RemoteBackend::Followed> followed = backend_.followedBoards();
        for (std::size_t i = 0; i < known.size() && i < followed.size(); ++i)
            if (known[i].value("board").toString() == board && followed[i].board)
                return backend_.benchRequest(followed[i].board->key, request);
        return QStringLiteral("no board of its class is known on the board broker");
    }

private:
    static QJsonValue identity(const remote::BoardCopy& copy, int dispid) {
        const auto member = copy.members.constFind(dispid);
        if (member == copy.members.cend() || member->readings.empty() ||
            member->readings.front().error)
            return {};
        return QJsonValue::fromVariant(member->readings.front().value);
    }

    remote::RemoteBackend& backend_;
};

} // namespace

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
    if (const QString warning = remote::boardsPasswordWarning(parsed); !warning.isEmpty())
        std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                     qUtf8Printable(warning));
    const auto& broker = std::get<std::optional<remote::BrokerOptions>>(choice);
    if (!broker) {
        installSimulatedBoards();
        return;
    }
    // Made on first use and kept for the program's life, as the simulator is.
    static remote::RemoteBackend backend(*broker);
    // The window shows only that no board attached; why is told here, once for each cause,
    // and which board a device object took.
    const auto tell = [](const QString& what) {
        std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                     qUtf8Printable(what));
    };
    QObject::connect(&backend.client(), &remote::MqttClient::connectFailed, tell);
    QObject::connect(&backend, &remote::RemoteBackend::boardTaken, tell);
    // The first device object opens the bench socket, as a simulated board would.
    static RemoteBench bench(backend);
    QObject::connect(&backend, &remote::RemoteBackend::linkMade, &backend,
                     [] { sim::BenchServer::serveRemote(bench); });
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
