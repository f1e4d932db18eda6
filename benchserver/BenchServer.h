#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace ui {
class Form;
}

namespace kavlet::sim {

class SimulatedBoard;
class BenchConnection;
struct BenchOperation;

// A request as its handler gets it: no field its operation does not take, and the window or
// the board it acts on found.
struct BenchRequest {
    QJsonObject fields;
    ui::Form* window;
    QString boardName;
    SimulatedBoard* board;
};

// How a request ends: with its reply now, or with a wait for a board to attach, after
// which the reply describes the board; for a board on another machine, with a wait for the
// window to see what its host did (untilShown: whether it has, and the reply as it is now). After a
// subscribe, the connection streams what the board does; after a replay request, the connection
// holds the board's replay until it ends.
struct BenchOutcome {
    QJsonObject reply;
    QPointer<SimulatedBoard> waitFor;
    QString boardName;
    int waitMs = 0;
    QPointer<SimulatedBoard> subscribed;
    QPointer<SimulatedBoard> replayStarted;
    QPointer<SimulatedBoard> replayEnded;
    std::function<std::pair<bool, QJsonObject>()> untilShown;
    // A request that succeeded and asked for no reply ("quiet"): a refusal is still told.
    bool quiet = false;
};

// Boards of this program that board hosts serve on other machines, as the bench reaches them:
// described from what the program knows of them, and the requests that would change one
// (detach, attach, set, error) carried to the host that serves it.
class RemoteBoards {
public:
    virtual ~RemoteBoards() = default;
    // Each device object's board, as `list` describes a board, with "host" and "hostBoard"
    // once a board of its class is known.
    virtual std::vector<QJsonObject> boards() const = 0;
    // The host's reply to a request for the board a device object follows (by its name in
    // boards()), or why none came.
    virtual std::variant<QJsonObject, QString> carry(const QString& board,
                                                     const QJsonObject& request) = 0;
};

// The simulated boards' side of kavlet-bench: a socket that only this user can reach, on
// which a running program answers for its simulated boards (JSON requests, one per line).
// It opens when the program makes its first simulated board, so tests on scripted boards
// never open one, and every request is carried out on the UI thread, between the events.
class BenchServer : public QObject {
    Q_OBJECT
public:
    ~BenchServer() override;

    // Lists a board under its control name for as long as it lives; the first one starts the
    // server. A program with no bench running behaves the same either way.
    static void watch(SimulatedBoard* board, const QString& controlName);
    // Serves a program whose boards are on other machines: its window as for local boards,
    // its boards through their hosts. The socket opens at the first call.
    static void serveRemote(RemoteBoards& boards);
    // This program's server, nullptr before the first board or when it could not start.
    static BenchServer* instance();

    QString socketPath() const { return server_.fullServerName(); }

    // One request, validated and carried out (BenchRequests.cpp).
    BenchOutcome handle(const QByteArray& line);
    BenchOutcome handle(const QJsonObject& request);
    QJsonObject describe(const QString& name, const SimulatedBoard& board) const;
    static QJsonObject failure(const QString& message);

private:
    BenchServer() = default;
    // The server, started at the first call; nullptr when it could not start.
    static BenchServer* start();
    // The socket open; else why not.
    std::optional<QString> listen();
    void add(SimulatedBoard* board, const QString& controlName);
    void acceptConnections();
    // A newcomer at the limit waits a little for a connection to end or to idle long enough
    // to make room; then it is served, or told that the program is busy.
    void admitWaiting();
    void serve(QLocalSocket* socket);
    void turnAway(QLocalSocket* socket);
    // At the limit, the connection that has gone longest without a request makes room.
    bool closeIdlest();

    using Handler = BenchOutcome (BenchServer::*)(const BenchRequest& request);
    BenchOutcome carryOut(const BenchOperation& op, Handler run, const QJsonObject& fields);
    BenchOutcome list(const BenchRequest& request);
    BenchOutcome dump(const BenchRequest& request);
    BenchOutcome screenshot(const BenchRequest& request);
    BenchOutcome answer(const BenchRequest& request);
    BenchOutcome detach(const BenchRequest& request);
    BenchOutcome attach(const BenchRequest& request);
    BenchOutcome set(const BenchRequest& request);
    BenchOutcome error(const BenchRequest& request);
    BenchOutcome subscribe(const BenchRequest& request);
    BenchOutcome replay(const BenchRequest& request);
    BenchOutcome raise(const BenchRequest& request);
    BenchOutcome boardReply(const BenchRequest& request) const;
    // A board request for a board on another machine: to its host, or refused here.
    BenchOutcome carryToHost(const BenchOperation& op, const QJsonObject& fields);
    QJsonArray remoteBoards() const;
    std::variant<QJsonObject, QString> pickRemote(const QJsonObject& request) const;
    QString program() const;

    struct Watched {
        QString name;
        SimulatedBoard* board;
    };
    // The board a request names, or the only one when it names none; else why not.
    std::variant<Watched, QString> pick(const QJsonObject& request) const;
    QLocalServer server_;
    std::vector<Watched> boards_;
    RemoteBoards* remote_ = nullptr;
    std::vector<BenchConnection*> connections_;
    struct Newcomer {
        QPointer<QLocalSocket> socket;
        QElapsedTimer since;
    };
    std::vector<Newcomer> waiting_;
    QTimer admit_;
};

} // namespace kavlet::sim
