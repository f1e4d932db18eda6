#include "benchserver/BenchServer.h"

#include "benchserver/BenchProtocol.h"
#include "benchserver/BenchStream.h"
#include "boards/SimulatedBoard.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavlet::sim {

namespace {

constexpr int MaxConnections = 8;
// Requests sent ahead of their replies are kept up to this much.
constexpr qsizetype MaxUnreadBytes = 4 * bench::MaxRequestBytes;
// A connection that sends nothing for this long is closed, so none lingers forever.
constexpr int IdleMs = 120000;
// When every connection is taken, one that has sent nothing for this long gives way to the
// newcomer: a client sends its request as soon as it is connected.
constexpr int IdleGraceMs = 1000;
// How long a newcomer at the limit waits for room before it is turned away, well within the
// time a client waits for its reply.
constexpr int AdmitWaitMs = 2000;
constexpr int AdmitPollMs = 100;
// How often a request to a remote board's host looks whether the program has seen its effect.
constexpr int ShownPollMs = 20;

BenchServer* server = nullptr;
bool started = false;

void stopServer() {
    delete server;
    server = nullptr;
    started = false;
}

// The peer must be this user: the socket's directory already keeps others out, and this
// makes sure of it.
bool isOwnUser(const QLocalSocket& socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                      &size) == 0 &&
           peer.uid == geteuid();
}

QByteArray encode(const QJsonObject& reply) {
    return QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

// One client. Its requests are taken one at a time, each in its own turn of the event loop,
// so whatever a board raised before a request reaches the window before the request runs.
class BenchConnection : public QObject {
public:
    BenchConnection(QLocalSocket* socket, BenchServer* owner)
        : QObject(owner)
        , owner_(owner)
        , socket_(socket) {
        socket_->setParent(this);
        socket_->setReadBufferSize(MaxUnreadBytes);
        connect(socket_, &QLocalSocket::readyRead, this, &BenchConnection::read);
        connect(socket_, &QLocalSocket::disconnected, this, &QObject::deleteLater);
        idle_.setSingleShot(true);
        connect(&idle_, &QTimer::timeout, this, &BenchConnection::closeIfIdle);
        idle_.start(IdleMs);
        sinceRequest_.start();
        wait_.setSingleShot(true);
        connect(&wait_, &QTimer::timeout, this, &BenchConnection::endWait);
        shown_.setInterval(ShownPollMs);
        connect(&shown_, &QTimer::timeout, this, &BenchConnection::lookAtWindow);
        read();
    }

    ~BenchConnection() override {
        // A replay ends with its client: the board goes back to its own simulation.
        if (replaying_)
            replaying_->setReplaying(false);
    }

    // How long the client has been connected without a request, or -1 while it is being
    // served, waits for a reply or takes a stream.
    qint64 idleMs() const {
        if (waiting_ || scheduled_ || stream_ || replaying_ || !buffer_.isEmpty())
            return -1;
        return sinceRequest_.elapsed();
    }

    void closeWith(const QJsonObject& reply) {
        buffer_.clear();
        socket_->write(encode(reply));
        socket_->disconnectFromServer();
    }

private:
    void read() {
        buffer_ += socket_->readAll();
        const qsizetype unfinished = buffer_.size() - (buffer_.lastIndexOf('\n') + 1);
        if (unfinished > bench::MaxRequestBytes || buffer_.size() > MaxUnreadBytes) {
            // No way to find the next request in an endless line: say why and hang up.
            closeWith(BenchServer::failure(
                QStringLiteral("request longer than %1 bytes").arg(bench::MaxRequestBytes)));
            return;
        }
        schedule();
    }

    void schedule() {
        if (scheduled_ || waiting_ || !buffer_.contains('\n'))
            return;
        scheduled_ = true;
        QMetaObject::invokeMethod(this, &BenchConnection::next, Qt::QueuedConnection);
    }

    void next() {
        scheduled_ = false;
        const qsizetype end = buffer_.indexOf('\n');
        if (end < 0 || waiting_ || socket_->state() != QLocalSocket::ConnectedState)
            return;
        QByteArray line = buffer_.left(end);
        buffer_.remove(0, end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        sinceRequest_.start();
        if (!line.trimmed().isEmpty())
            run(line);
        schedule();
    }

    void run(const QByteArray& line) {
        if (line.size() > bench::MaxRequestBytes) {
            send(BenchServer::failure(
                QStringLiteral("request longer than %1 bytes").arg(bench::MaxRequestBytes)));
            return;
        }
        BenchOutcome outcome = owner_->handle(line);
        if (outcome.replayStarted)
            replaying_ = outcome.replayStarted;
        if (outcome.replayEnded && outcome.replayEnded == replaying_)
            replaying_ = nullptr;
        if (!outcome.waitFor && !outcome.untilShown) {
            if (!outcome.quiet)
                send(outcome.reply);
            // The stream starts after the reply; a streaming client is never idle.
            if (outcome.subscribed && !stream_) {
                stream_ = new BoardStream(outcome.subscribed, socket_, this);
                idle_.stop();
            }
            return;
        }
        waiting_ = true;
        pending_ = std::move(outcome);
        if (pending_.untilShown) {
            shown_.start();
        } else {
            connect(pending_.waitFor, &SimulatedBoard::attachedChanged, this,
                    &BenchConnection::endWait);
            connect(pending_.waitFor, &QObject::destroyed, this, &BenchConnection::endWait);
        }
        wait_.start(pending_.waitMs);
    }

    // What a remote board's host did shows once the program has heard of it.
    void lookAtWindow() {
        if (waiting_ && pending_.untilShown().first)
            endWait();
    }

    // A connection is closed once it has sent no request for IdleMs (half a line counts for
    // nothing), unless it waits for a reply, streams or holds a replay (whose recording may be
    // quiet for longer). Looked at when the time may be up, not put off at every request.
    void closeIfIdle() {
        const qint64 idle = sinceRequest_.elapsed();
        if (waiting_ || scheduled_ || stream_ || replaying_)
            idle_.start(IdleMs);
        else if (idle >= IdleMs)
            socket_->disconnectFromServer();
        else
            idle_.start(static_cast<int>(IdleMs - idle));
    }

    // The board attached, left, went away or took too long: the reply says which.
    void endWait() {
        if (!waiting_)
            return;
        waiting_ = false;
        wait_.stop();
        shown_.stop();
        QJsonObject reply = pending_.reply;
        if (pending_.untilShown) {
            reply = pending_.untilShown().second;
        } else if (pending_.waitFor) {
            disconnect(pending_.waitFor, nullptr, this, nullptr);
            reply[QStringLiteral("board")] =
                owner_->describe(pending_.boardName, *pending_.waitFor);
        } else {
            reply =
                BenchServer::failure(QStringLiteral("board %1 went away").arg(pending_.boardName));
        }
        pending_ = {};
        send(reply);
        schedule();
    }

    void send(const QJsonObject& reply) {
        if (socket_->state() != QLocalSocket::ConnectedState)
            return;
        socket_->write(encode(reply));
        // A client that never reads its replies is not kept at any cost.
        if (socket_->bytesToWrite() > 2 * bench::MaxReplyBytes + BoardStream::MaxBacklogBytes)
            socket_->abort();
    }

    BenchServer* owner_;
    QLocalSocket* socket_;
    QByteArray buffer_;
    bool scheduled_ = false;
    bool waiting_ = false;
    BenchOutcome pending_;
    QTimer wait_;
    QTimer shown_;
    QTimer idle_;
    QElapsedTimer sinceRequest_;
    BoardStream* stream_ = nullptr;
    QPointer<SimulatedBoard> replaying_;
};

BenchServer::~BenchServer() = default;

BenchServer* BenchServer::instance() {
    return server;
}

void BenchServer::watch(SimulatedBoard* board, const QString& controlName) {
    if (BenchServer* running = start())
        running->add(board, controlName);
}

void BenchServer::serveRemote(RemoteBoards& boards) {
    if (BenchServer* running = start())
        running->remote_ = &boards;
}

BenchServer* BenchServer::start() {
    QCoreApplication* app = QCoreApplication::instance();
    // Boards live on the UI thread; without an application there is no event loop to serve.
    if (!app || QThread::currentThread() != app->thread())
        return nullptr;
    if (!started) {
        started = true;
        auto* made = new BenchServer;
        if (const std::optional<QString> why = made->listen()) {
            delete made;
            qWarning("Simulated boards: kavlet-bench cannot reach this program: %s",
                     qUtf8Printable(*why));
        } else {
            server = made;
            qAddPostRoutine(stopServer);
        }
    }
    return server;
}

std::optional<QString> BenchServer::listen() {
    const auto directory = bench::socketDirectory();
    if (const QString* why = std::get_if<QString>(&directory))
        return *why;
    const QString path = std::get<bench::SocketDirectory>(directory).path + QLatin1Char('/') +
                         bench::socketFileName(program(), QCoreApplication::applicationPid());
    if (QFile::encodeName(path).size() >= static_cast<qsizetype>(sizeof(sockaddr_un::sun_path)))
        return QStringLiteral("the socket's path %1 is too long").arg(path);
    // The name holds this process's id: a file by that name is left from a process that is
    // gone.
    QLocalServer::removeServer(path);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path))
        return server_.errorString();
    connect(&server_, &QLocalServer::newConnection, this, &BenchServer::acceptConnections);
    connect(&admit_, &QTimer::timeout, this, &BenchServer::admitWaiting);
    return std::nullopt;
}

QString BenchServer::program() const {
    return bench::programName(QCoreApplication::applicationName());
}

void BenchServer::add(SimulatedBoard* board, const QString& controlName) {
    // Control names are unique in a window; a second board under a name still gets its own.
    const QString base = controlName.isEmpty() ? QStringLiteral("board") : controlName;
    QString name = base;
    for (int n = 2; std::any_of(boards_.begin(), boards_.end(),
                                [&](const Watched& w) { return w.name == name; });
         ++n)
        name = QStringLiteral("%1#%2").arg(base).arg(n);
    boards_.push_back({name, board});
    connect(board, &QObject::destroyed, this, [this, board] {
        std::erase_if(boards_, [board](const Watched& w) { return w.board == board; });
    });
}

void BenchServer::acceptConnections() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        if (!isOwnUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        if (waiting_.size() >= MaxConnections) {
            turnAway(socket);
            continue;
        }
        waiting_.push_back({socket, {}});
        waiting_.back().since.start();
    }
    admitWaiting();
}

void BenchServer::turnAway(QLocalSocket* socket) {
    socket->write(encode(
        failure(QStringLiteral("too many bench connections: all %1 of %2's are in use by other "
                               "clients; try again when one ends")
                    .arg(MaxConnections)
                    .arg(program()))));
    socket->disconnectFromServer();
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
}

void BenchServer::admitWaiting() {
    std::erase_if(waiting_, [this](Newcomer& newcomer) {
        if (!newcomer.socket || newcomer.socket->state() != QLocalSocket::ConnectedState) {
            if (newcomer.socket)
                newcomer.socket->deleteLater();
            return true;
        }
        if (connections_.size() < MaxConnections || closeIdlest()) {
            serve(newcomer.socket);
            return true;
        }
        if (newcomer.since.elapsed() < AdmitWaitMs)
            return false;
        turnAway(newcomer.socket);
        return true;
    });
    if (waiting_.empty())
        admit_.stop();
    else if (!admit_.isActive())
        admit_.start(AdmitPollMs);
}

void BenchServer::serve(QLocalSocket* socket) {
    auto* connection = new BenchConnection(socket, this);
    connections_.push_back(connection);
    connect(connection, &QObject::destroyed, this, [this, connection] {
        std::erase(connections_, connection);
        if (!waiting_.empty())
            admitWaiting();
    });
}

bool BenchServer::closeIdlest() {
    BenchConnection* idlest = nullptr;
    qint64 longest = IdleGraceMs - 1;
    for (BenchConnection* connection : connections_) {
        const qint64 idle = connection->idleMs();
        if (idle > longest) {
            longest = idle;
            idlest = connection;
        }
    }
    if (!idlest)
        return false;
    idlest->closeWith(failure(
        QStringLiteral("closed after %1 s without a request: another client needed the connection")
            .arg(longest / 1000.0, 0, 'f', 1)));
    // It no longer counts, though its socket may take a moment to go.
    std::erase(connections_, idlest);
    return true;
}

QJsonObject BenchServer::failure(const QString& message) {
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
}

} // namespace kavlet::sim
