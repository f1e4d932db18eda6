#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

class QTcpServer;

namespace kavlet::dictionary::testing {

// One connection to the fake server.
class FakeSession {
public:
    explicit FakeSession(QTcpSocket* socket)
        : socket_(socket) {}
    void send(const QByteArray& bytes);
    // From now on next() is sent whenever the connection has taken what was sent before, as
    // fast as the peer reads, until it gives an empty array.
    void flood(std::function<QByteArray()> next);
    // Sends bytes one at a time, one each everyMs.
    void trickle(const QByteArray& bytes, int everyMs);

private:
    friend class FakeRedisWorker;
    void topUp();

    QPointer<QTcpSocket> socket_;
    std::function<QByteArray()> flood_;
};

// A peer on a loopback port that speaks the Redis protocol as a test scripts it, in a thread of
// its own, as a server would be: whatever it sends, the program under test must survive.
class FakeRedis {
public:
    // Answers one command (its words; the first one upper-cased) on a session: the raw bytes
    // to send, or nothing. answerLikeRedis gives a plain, empty server's answers.
    using Answer = std::function<QByteArray(const QList<QByteArray>& command, FakeSession&)>;

    explicit FakeRedis(Answer answer);
    ~FakeRedis();
    quint16 port() const { return port_; }
    // How often a command of that name came, from any connection.
    int count(const QByteArray& name) const;
    // Runs work in the server's thread and waits for it.
    void run(const std::function<void()>& work);

    static QByteArray answerLikeRedis(const QList<QByteArray>& command);
    static QByteArray bulk(const QByteArray& bytes);
    static QByteArray array(const QList<QByteArray>& items); // items already encoded

private:
    friend class FakeRedisWorker;
    void counted(const QByteArray& name);

    Answer answer_;
    QThread thread_;
    class FakeRedisWorker* worker_ = nullptr;
    quint16 port_ = 0;
    mutable QMutex mutex_;
    std::map<QByteArray, int> counts_;
};

} // namespace kavlet::dictionary::testing
