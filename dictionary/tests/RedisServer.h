#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

struct redisContext;
struct redisReply;

namespace kavlet::dictionary::testing {

// A reply of the test's own blocking client, freed with it.
using Reply = std::unique_ptr<redisReply, void (*)(void*)>;

// A blocking client for the test's own writes and checks (hiredis' synchronous API).
class RedisClient {
public:
    RedisClient(quint16 port, const QByteArray& password = {});
    ~RedisClient();
    bool isConnected() const;
    Reply command(const QList<QByteArray>& args);
    // A command whose reply is not wanted; pipelined until flush().
    void append(const QList<QByteArray>& args);
    void flush();
    // Commands sent at once and their replies, in order (null where there was none).
    std::vector<Reply> pipeline(const QList<QList<QByteArray>>& commands);
    QByteArray text(const QList<QByteArray>& args); // the reply's string or status

private:
    redisContext* context_ = nullptr;
    int appended_ = 0;
};

// A redis-server of the test's own on a free loopback port, in a temporary directory, with no
// persistence of its own; stopped when the object goes.
class RedisServer {
public:
    explicit RedisServer(QStringList extraArgs = {});
    // Started with configFile first (a sentinel's, which it rewrites).
    RedisServer(QString configFile, QStringList extraArgs);
    ~RedisServer();

    // Starts it (again, on the same port and directory); false when it does not come up.
    bool start();
    void stop();
    // Ends it at once (SIGKILL), as a crash would.
    void kill();
    // Stops it where it stands (SIGSTOP) and lets it go on (SIGCONT): its connections stay
    // open, and nothing is answered meanwhile.
    void freeze();
    void thaw();
    bool isRunning() const;
    quint16 port() const { return port_; }
    QString dir() const { return dir_.path(); }
    // What the server has logged so far.
    QString log() const;
    std::unique_ptr<RedisClient> client() const;

    static quint16 freePort();

private:
    bool waitReady();

    QString configFile_;
    QStringList extraArgs_;
    QTemporaryDir dir_;
    quint16 port_ = 0;
    std::unique_ptr<QProcess> process_;
};

} // namespace kavlet::dictionary::testing
