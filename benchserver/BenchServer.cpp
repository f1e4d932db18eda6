#include "benchserver/BenchServer.h"

#include "benchserver/BenchProtocol.h"
#include "boards/SimulatedBoard.h"

#include <QCoreApplication>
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

// One client. Its requests are taken one at a time, each in its own turn of the event loop,
// so whatever a board raised before a request reaches the window before the request runs.
class Connection : public QObject {
public:
    Connection(QLocalSocket* socket, BenchServer* owner)
        : QObject(owner)
        , owner_(owner)
        , socket_(socket) {
        socket_->setParent(this);
        socket_->setReadBufferSize(MaxUnreadBytes);
        connect(socket_, &QLocalSocket::readyRead, this, &Connection::read);
        connect(socket_, &QLocalSocket::disconnected, this, &QObject::deleteLater);
        idle_.setSingleShot(true);
        idle_.setInterval(IdleMs);
        connect(&idle_, &QTimer::timeout, this, [this] { socket_->disconnectFromServer(); });
        idle_.start();
        wait_.setSingleShot(true);
        connect(&wait_, &QTimer::timeout, this, &Connection::endWait);
        read();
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
        QMetaObject::invokeMethod(this, &Connection::next, Qt::QueuedConnection);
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
        idle_.start();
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
        if (!outcome.waitFor) {
            send(outcome.reply);
            return;
        }
        waiting_ = true;
        pending_ = std::move(outcome);
        connect(pending_.waitFor, &SimulatedBoard::attachedChanged, this, &Connection::endWait);
        connect(pending_.waitFor, &QObject::destroyed, this, &Connection::endWait);
        wait_.start(pending_.waitMs);
    }

    // The board attached, left, went away or took too long: the reply says which.
    void endWait() {
        if (!waiting_)
            return;
        waiting_ = false;
        wait_.stop();
        QJsonObject reply = pending_.reply;
        if (pending_.waitFor) {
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
        if (socket_->bytesToWrite() > 2 * bench::MaxReplyBytes)
            socket_->abort();
    }

    void closeWith(const QJsonObject& reply) {
        buffer_.clear();
        socket_->write(encode(reply));
        socket_->disconnectFromServer();
    }

    BenchServer* owner_;
    QLocalSocket* socket_;
    QByteArray buffer_;
    bool scheduled_ = false;
    bool waiting_ = false;
    BenchOutcome pending_;
    QTimer wait_;
    QTimer idle_;
};

} // namespace

BenchServer::~BenchServer() = default;

BenchServer* BenchServer::instance() {
    return server;
}

void BenchServer::watch(SimulatedBoard* board, const QString& controlName) {
    QCoreApplication* app = QCoreApplication::instance();
    // Boards live on the UI thread; without an application there is no event loop to serve.
    if (!app || QThread::currentThread() != app->thread())
        return;
    if (!started) {
        started = true;
        auto* made = new BenchServer;
        QString why;
        if (made->listen(&why)) {
            server = made;
            qAddPostRoutine(stopServer);
        } else {
            delete made;
            qWarning("Simulated boards: kavlet-bench cannot reach this program: %s",
                     qUtf8Printable(why));
        }
    }
    if (server)
        server->add(board, controlName);
}

bool BenchServer::listen(QString* why) {
    const QString directory = bench::socketDirectory(why);
    if (directory.isEmpty())
        return false;
    const QString path = directory + QLatin1Char('/') +
                         bench::socketFileName(program(), QCoreApplication::applicationPid());
    if (QFile::encodeName(path).size() >= static_cast<qsizetype>(sizeof(sockaddr_un::sun_path))) {
        *why = QStringLiteral("the socket's path %1 is too long").arg(path);
        return false;
    }
    // The name holds this process's id: a file by that name is left from a process that is
    // gone.
    QLocalServer::removeServer(path);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path)) {
        *why = server_.errorString();
        return false;
    }
    connect(&server_, &QLocalServer::newConnection, this, &BenchServer::acceptConnections);
    return true;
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
        if (connections_ >= MaxConnections) {
            socket->write(encode(failure(QStringLiteral("too many bench connections"))));
            socket->disconnectFromServer();
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            continue;
        }
        ++connections_;
        auto* connection = new Connection(socket, this);
        connect(connection, &QObject::destroyed, this, [this] { --connections_; });
    }
}

QJsonObject BenchServer::failure(const QString& message) {
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
}

} // namespace kavlet::sim
