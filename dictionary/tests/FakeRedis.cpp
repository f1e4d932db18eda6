/*
 * Runs a scripted TCP peer whose sockets live in one worker thread. The FakeRedis constructor
 * starts the thread, moves the worker into it and waits until it listens, so the port is known on
 * return. Received bytes gather in a buffer per connection; whole commands are cut from it,
 * counted and given to the test's answer function, and a non-empty result is sent back. The
 * counters are under a mutex, while sessions have no lock and belong to the server's thread: reach
 * them from the answer function or through run().
 */
#include "FakeRedis.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <optional>

namespace kavlet::dictionary::testing {

namespace {

// What a flooding session keeps queued for the peer.
constexpr qint64 kFloodQueued = 4 * 1024 * 1024;

// One whole command of the RESP array form from the front of buffer, or none yet.
std::optional<QList<QByteArray>> takeCommand(QByteArray& buffer) {
    if (!buffer.startsWith('*'))
        return std::nullopt;
    qsizetype at = buffer.indexOf("\r\n");
    if (at < 0)
        return std::nullopt;
    // For "*2\r\n$4\r\nping\r\n$1\r\nx\r\n", words is 2 and pos starts at 4; the first word is
    // taken from 8 and leaves pos at 14, the second from 18 and leaves it at 21, the whole length.
    const int words = buffer.mid(1, at - 1).toInt();
    qsizetype pos = at + 2;
    QList<QByteArray> command;
    for (int i = 0; i < words; ++i) {
        at = buffer.indexOf("\r\n", pos);
        // With pos at the end of the buffer indexOf finds nothing, so at() is not reached with an
        // index out of range.
        if (at < 0 || buffer.at(pos) != '$')
            return std::nullopt;
        const qsizetype length = buffer.mid(pos + 1, at - pos - 1).toLongLong();
        pos = at + 2;
        // The 2 is the line end after the word. An incomplete command leaves the buffer untouched
        // and is parsed again from its start when more bytes come.
        if (buffer.size() < pos + length + 2)
            return std::nullopt;
        command.append(buffer.mid(pos, length));
        pos += length + 2;
    }
    // What stays is the beginning of the next pipelined command.
    buffer.remove(0, pos);
    if (!command.isEmpty())
        command[0] = command[0].toUpper();
    return command;
}

} // namespace

class FakeRedisWorker : public QObject {
public:
    explicit FakeRedisWorker(FakeRedis* owner)
        : owner_(owner) {}

    quint16 listen() {
        // Created here, not in the constructor, because listen() runs in the worker's thread and
        // the server must belong to it.
        server_ = new QTcpServer(this);
        server_->listen(QHostAddress::LocalHost, 0);
        connect(server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_->nextPendingConnection())
                accept(socket);
        });
        return server_->serverPort();
    }

    void stop() {
        sessions_.clear();
        delete server_;
        server_ = nullptr;
    }

private:
    void accept(QTcpSocket* socket) {
        // A pending connection is a child of the server; with the worker as its parent it outlives
        // the server's deletion in stop().
        socket->setParent(this);
        auto session = std::make_shared<FakeSession>(socket);
        auto buffer = std::make_shared<QByteArray>();
        sessions_.push_back(session);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, session, buffer] {
            buffer->append(socket->readAll());
            while (const std::optional<QList<QByteArray>> command = takeCommand(*buffer)) {
                owner_->counted(command->value(0));
                const QByteArray reply = owner_->answer_(*command, *session);
                if (!reply.isEmpty())
                    session->send(reply);
            }
        });
        connect(socket, &QTcpSocket::bytesWritten, this, [session] { session->topUp(); });
        // Once the socket is deleted the session's QPointer is null, and a later send does
        // nothing.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    FakeRedis* owner_;
    QTcpServer* server_ = nullptr;
    std::vector<std::shared_ptr<FakeSession>> sessions_;
};

void FakeSession::send(const QByteArray& bytes) {
    if (socket_ && socket_->state() == QAbstractSocket::ConnectedState)
        socket_->write(bytes);
}

void FakeSession::flood(std::function<QByteArray()> next) {
    flood_ = std::move(next);
    // On an idle connection no bytesWritten would come to start the flood.
    topUp();
}

void FakeSession::trickle(const QByteArray& bytes, int everyMs) {
    // As a child of the socket the timer ends with the connection.
    auto* timer = new QTimer(socket_);
    auto sent = std::make_shared<qsizetype>(0);
    QObject::connect(timer, &QTimer::timeout, socket_, [this, timer, sent, bytes] {
        if (*sent >= bytes.size()) {
            timer->stop();
            return;
        }
        send(bytes.mid((*sent)++, 1));
    });
    timer->start(everyMs);
}

void FakeSession::topUp() {
    while (flood_ && socket_ && socket_->state() == QAbstractSocket::ConnectedState &&
           socket_->bytesToWrite() < kFloodQueued) {
        const QByteArray bytes = flood_();
        if (bytes.isEmpty()) {
            flood_ = nullptr;
            return;
        }
        socket_->write(bytes);
    }
}

FakeRedis::FakeRedis(Answer answer)
    : answer_(std::move(answer)) {
    thread_.start();
    // No parent is given: moveToThread refuses an object that has one.
    worker_ = new FakeRedisWorker(this);
    worker_->moveToThread(&thread_);
    QMetaObject::invokeMethod(
        worker_, [this] { port_ = worker_->listen(); }, Qt::BlockingQueuedConnection);
}

FakeRedis::~FakeRedis() {
    // The worker and its sockets are deleted in their own thread, and before quit(), since the
    // blocking call needs a running event loop there.
    QMetaObject::invokeMethod(
        worker_,
        [this] {
            worker_->stop();
            delete worker_;
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

void FakeRedis::run(const std::function<void()>& work) {
    // Calling this from the server's own thread, as from the answer function, would deadlock.
    QMetaObject::invokeMethod(worker_, work, Qt::BlockingQueuedConnection);
}

int FakeRedis::count(const QByteArray& name) const {
    const QMutexLocker lock(&mutex_);
    const auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
}

void FakeRedis::counted(const QByteArray& name) {
    const QMutexLocker lock(&mutex_);
    ++counts_[name];
}

QByteArray FakeRedis::bulk(const QByteArray& bytes) {
    return '$' + QByteArray::number(bytes.size()) + "\r\n" + bytes + "\r\n";
}

QByteArray FakeRedis::array(const QList<QByteArray>& items) {
    return '*' + QByteArray::number(items.size()) + "\r\n" + items.join();
}

QByteArray FakeRedis::answerLikeRedis(const QList<QByteArray>& command) {
    const QByteArray& name = command.value(0);
    // takeCommand upper-cases only the first word, so the subcommand is done here.
    if (name == "CLIENT" && command.value(1).toUpper() == "ID")
        return ":7\r\n";
    if (name == "SUBSCRIBE")
        return array({bulk("subscribe"), bulk(command.value(1)), ":1\r\n"});
    if (name == "DBSIZE")
        return ":0\r\n";
    if (name == "RANDOMKEY")
        return "$-1\r\n";
    // Cursor 0 ends the scan at once, with an empty list of keys.
    if (name == "SCAN")
        return array({bulk("0"), array({})});
    if (name == "GETRANGE")
        return bulk("v");
    return "+OK\r\n";
}

} // namespace kavlet::dictionary::testing
