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

#include <optional>
#include <vector>

namespace kavlet::sim {

class SimulatedBoard;
class BenchConnection;

// How a request ends: with its reply now, or with a wait for a board to attach, after
// which the reply describes the board. After a subscribe, the connection streams what the board
// does; after a replay request, the connection holds the board's replay until it ends.
struct BenchOutcome {
    QJsonObject reply;
    QPointer<SimulatedBoard> waitFor;
    QString boardName;
    int waitMs = 0;
    QPointer<SimulatedBoard> subscribed;
    QPointer<SimulatedBoard> replayStarted;
    QPointer<SimulatedBoard> replayEnded;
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
    // This program's server, nullptr before the first board or when it could not start.
    static BenchServer* instance();

    QString socketPath() const { return server_.fullServerName(); }

    // One request, validated and carried out (BenchRequests.cpp).
    BenchOutcome handle(const QByteArray& line);
    QJsonObject describe(const QString& name, const SimulatedBoard& board) const;
    static QJsonObject failure(const QString& message);

private:
    BenchServer() = default;
    bool listen(QString* why);
    void add(SimulatedBoard* board, const QString& controlName);
    void acceptConnections();
    // A newcomer at the limit waits a little for a connection to end or to idle long enough
    // to make room; then it is served, or told that the program is busy.
    void admitWaiting();
    void serve(QLocalSocket* socket);
    void turnAway(QLocalSocket* socket);
    // At the limit, the connection that has gone longest without a request makes room.
    bool closeIdlest();

    using Handler = BenchOutcome (BenchServer::*)(const QJsonObject& request);
    BenchOutcome list(const QJsonObject& request);
    BenchOutcome dump(const QJsonObject& request);
    BenchOutcome screenshot(const QJsonObject& request);
    BenchOutcome answer(const QJsonObject& request);
    BenchOutcome detach(const QJsonObject& request);
    BenchOutcome attach(const QJsonObject& request);
    BenchOutcome set(const QJsonObject& request);
    BenchOutcome error(const QJsonObject& request);
    BenchOutcome subscribe(const QJsonObject& request);
    BenchOutcome replay(const QJsonObject& request);
    BenchOutcome raise(const QJsonObject& request);
    // The board a request names, or the only one when it names none; nullptr with *why.
    SimulatedBoard* pick(const QJsonObject& request, QString* name, QString* why) const;
    QString program() const;

    struct Watched {
        QString name;
        SimulatedBoard* board;
    };
    QLocalServer server_;
    std::vector<Watched> boards_;
    std::vector<BenchConnection*> connections_;
    struct Newcomer {
        QPointer<QLocalSocket> socket;
        QElapsedTimer since;
    };
    std::vector<Newcomer> waiting_;
    QTimer admit_;
};

} // namespace kavlet::sim
