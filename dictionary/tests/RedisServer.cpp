/*
 * Runs a Redis server process for tests and talks to it with blocking hiredis calls. A start picks
 * a loopback port, launches the process and sends PING until something answers; stop and kill end
 * the process but keep the port for the next start. The client holds one connection and counts the
 * commands appended whose replies are still unread; command and pipeline read those off first, so
 * that each reply is matched with its own command.
 */
#include "dictionary/tests/RedisServer.h"

#include "defaults/DictionaryDefaults.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>

#include <hiredis/hiredis.h>

#include <vector>

#include <signal.h>

namespace kavlet::dictionary::testing {

namespace {
constexpr int kStartTimeoutMs = 10000;
}

RedisClient::RedisClient(quint16 port, const QByteArray& password) {
    // Ten seconds bound the connecting, and then each wait for the socket, so a frozen server
    // cannot hang a test forever.
    const timeval timeout{10, 0};
    context_ = redisConnectWithTimeout("127.0.0.1", port, timeout);
    if (context_ && !context_->err)
        redisSetTimeout(context_, timeout);
    if (isConnected() && !password.isEmpty())
        command({"AUTH", password});
}

RedisClient::~RedisClient() {
    if (context_)
        redisFree(context_);
}

bool RedisClient::isConnected() const {
    // hiredis keeps err set after a failure, so a connection that broke once stays unusable; a new
    // client is needed.
    return context_ && !context_->err;
}

Reply RedisClient::command(const QList<QByteArray>& args) {
    // redisCommandArgv returns the next reply on the connection, whichever command it belongs to.
    // With a GET still appended, a SET sent now would receive the GET's value.
    flush();
    std::vector<const char*> argv;
    std::vector<size_t> argvlen;
    for (const QByteArray& arg : args) {
        argv.push_back(arg.constData());
        argvlen.push_back(static_cast<size_t>(arg.size()));
    }
    void* reply = isConnected() ? redisCommandArgv(context_, static_cast<int>(argv.size()),
                                                   argv.data(), argvlen.data())
                                : nullptr;
    return Reply(static_cast<redisReply*>(reply), freeReplyObject);
}

// Only fills hiredis's output buffer; the bytes go out when a reply is next asked for. The
// arguments are copied with their lengths, so they may hold NUL bytes.
void RedisClient::append(const QList<QByteArray>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> argvlen;
    for (const QByteArray& arg : args) {
        argv.push_back(arg.constData());
        argvlen.push_back(static_cast<size_t>(arg.size()));
    }
    if (isConnected() && redisAppendCommandArgv(context_, static_cast<int>(argv.size()),
                                                argv.data(), argvlen.data()) == REDIS_OK)
        ++appended_;
}

void RedisClient::flush() {
    for (; appended_ > 0; --appended_) {
        void* reply = nullptr;
        if (redisGetReply(context_, &reply) != REDIS_OK) {
            // After an error no further reply can come on this context, so the rest are written
            // off.
            appended_ = 0;
            return;
        }
        freeReplyObject(reply);
    }
}

std::vector<Reply> RedisClient::pipeline(const QList<QList<QByteArray>>& commands) {
    flush();
    for (const QList<QByteArray>& args : commands)
        append(args);
    std::vector<Reply> replies;
    replies.reserve(static_cast<size_t>(commands.size()));
    for (; appended_ > 0; --appended_) {
        void* reply = nullptr;
        if (redisGetReply(context_, &reply) != REDIS_OK) {
            appended_ = 0;
            break;
        }
        replies.emplace_back(static_cast<redisReply*>(reply), freeReplyObject);
    }
    // Pads with null replies, so that a caller can index the result by command: five commands and
    // a connection lost after two replies give two replies and three nulls.
    while (replies.size() < static_cast<size_t>(commands.size()))
        replies.emplace_back(nullptr, freeReplyObject);
    return replies;
}

// An error, an integer, a missing key and a lost connection all give an empty array, just as an
// empty value does.
QByteArray RedisClient::text(const QList<QByteArray>& args) {
    const Reply reply = command(args);
    if (!reply || (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS))
        return {};
    return QByteArray(reply->str, static_cast<qsizetype>(reply->len));
}

RedisServer::RedisServer(QStringList extraArgs)
    : extraArgs_(std::move(extraArgs)) {
    // The dictionary classes of a test reach its server through the real link, as keywatch's do.
    defaults::installDictionaryDefaults();
}

RedisServer::RedisServer(QString configFile, QStringList extraArgs)
    : configFile_(std::move(configFile))
    , extraArgs_(std::move(extraArgs)) {}

RedisServer::~RedisServer() {
    stop();
}

// Port 0 lets the system choose. The probe stops listening on return, so the port is free but not
// reserved.
quint16 RedisServer::freePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool RedisServer::start() {
    // A port found free may be taken again before the server binds it: then try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A restart keeps the earlier port, so clients find the server where it was; only a failed
        // attempt moves it.
        if (port_ == 0 || attempt > 0)
            port_ = freePort();
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_->setStandardOutputFile(QProcess::nullDevice());
        QStringList args{
            QStringLiteral("--port"),       QString::number(port_),
            QStringLiteral("--bind"),       QStringLiteral("127.0.0.1"),
            QStringLiteral("--save"),       QString(),
            QStringLiteral("--appendonly"), QStringLiteral("no"),
            QStringLiteral("--dir"),        dir_.path(),
            QStringLiteral("--daemonize"),  QStringLiteral("no"),
            QStringLiteral("--logfile"),    dir_.filePath(QStringLiteral("redis.log"))};
        args += extraArgs_;
        // Redis takes a configuration file only as its first argument; the options after it add to
        // or override what it says.
        if (!configFile_.isEmpty())
            args.prepend(configFile_);
        process_->start(QStringLiteral(KAVLET_REDIS_SERVER), args);
        // A program that cannot be launched will not do better on another port, so there is no
        // further attempt.
        if (!process_->waitForStarted(kStartTimeoutMs))
            return false;
        if (waitReady())
            return true;
        stop();
    }
    return false;
}

bool RedisServer::waitReady() {
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!deadline.hasExpired() && isRunning()) {
        const timeval timeout{1, 0};
        redisContext* context = redisConnectWithTimeout("127.0.0.1", port_, timeout);
        // An answer, not only a connection: the kernel accepts one before the server runs,
        // and a server that cannot bind all it needs ends after that.
        bool up = false;
        if (context && !context->err) {
            redisSetTimeout(context, timeout);
            auto* reply = static_cast<redisReply*>(redisCommand(context, "PING"));
            up = reply != nullptr; // NOAUTH from a server with a password is an answer too
            if (reply)
                freeReplyObject(reply);
        }
        if (context)
            redisFree(context);
        if (up)
            return true;
        QThread::msleep(20);
    }
    return false;
}

void RedisServer::stop() {
    if (!process_)
        return;
    // A frozen server would not hear that it is to end.
    thaw();
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate(); // no persistence: it just ends
        // The process gets ten seconds to end by itself before it is killed.
        if (!process_->waitForFinished(kStartTimeoutMs)) {
            process_->kill();
            process_->waitForFinished(kStartTimeoutMs);
        }
    }
    process_.reset();
}

// Ends the server as a crash would, with no orderly shutdown. SIGKILL also ends a stopped process,
// so no thaw is needed.
void RedisServer::kill() {
    if (!process_)
        return;
    process_->kill();
    process_->waitForFinished(kStartTimeoutMs);
    process_.reset();
}

// A stopped process keeps its sockets open: the kernel still takes connections and bytes, but
// nothing is answered until thaw(). It still counts as running, which thaw() relies on.
void RedisServer::freeze() {
    if (isRunning())
        ::kill(static_cast<pid_t>(process_->processId()), SIGSTOP);
}

void RedisServer::thaw() {
    if (isRunning())
        ::kill(static_cast<pid_t>(process_->processId()), SIGCONT);
}

QString RedisServer::log() const {
    QFile file(dir_.filePath(QStringLiteral("redis.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool RedisServer::isRunning() const {
    return process_ && process_->state() == QProcess::Running;
}

std::unique_ptr<RedisClient> RedisServer::client() const {
    return std::make_unique<RedisClient>(port_);
}

} // namespace kavlet::dictionary::testing
