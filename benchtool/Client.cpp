#include "benchtool/Client.h"

#include "benchserver/BenchProtocol.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavlet::bench {

namespace {

constexpr int ConnectMs = 2000;
constexpr qint64 MaxPendingBytes = 256 * 1024;
// Requests go out together up to this much: one write for many small ones.
constexpr qint64 FlushBytes = 64 * 1024;
constexpr int RequestWriteMs = 5000;

// lstat does not follow links, so a link to a socket does not pass as one.
bool isOwnSocket(const QString& path) {
    struct stat info {};
    return lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
           info.st_uid == geteuid();
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM means that it does but
// belongs to another user. An id taken over by a new process also counts as running;
// Session::open() finds that out when the connection is refused.
bool isRunning(qint64 pid) {
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Only a socket of this user's, by the bench's naming, is ever removed.
bool removeStale(const RunningProgram& program) {
    return isOwnSocket(program.socketPath) &&
           unlink(QFile::encodeName(program.socketPath).constData()) == 0;
}

} // namespace

std::vector<RunningProgram> findPrograms(const QString& directory, QStringList* notes) {
    std::vector<RunningProgram> found;
    QStringList gone;
    // QDir::System is needed because a socket is not a regular file.
    const QStringList files = QDir(directory).entryList(
        {QStringLiteral("kavlet-bench.*")}, QDir::System | QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& file : files) {
        const auto name = parseSocketFileName(file);
        const QString path = directory + QLatin1Char('/') + file;
        if (!name || !isOwnSocket(path))
            continue;
        RunningProgram program{name->program, name->pid, path};
        if (isRunning(name->pid))
            found.push_back(program);
        else if (removeStale(program))
            gone.append(program.label());
    }
    if (notes && gone.size() == 1)
        notes->append(QStringLiteral("removed the socket of %1, which is gone").arg(gone.front()));
    else if (notes && !gone.isEmpty())
        notes->append(
            QStringLiteral("removed the sockets of %1 programs that are gone").arg(gone.size()));
    // Ids are compared as numbers: axisdesk.9 comes before axisdesk.10, while the directory's
    // order by text has them the other way round.
    std::sort(found.begin(), found.end(), [](const RunningProgram& a, const RunningProgram& b) {
        return a.name != b.name ? a.name < b.name : a.pid < b.pid;
    });
    return found;
}

// A bare program name can match several running processes; the label and the process id are
// narrower.
bool matches(const RunningProgram& program, const QString& wanted) {
    return wanted == program.name || wanted == program.label() ||
           wanted == QString::number(program.pid);
}

Session::Session(RunningProgram program)
    : program_(std::move(program)) {}

std::optional<QString> Session::open() {
    socket_.connectToServer(program_.socketPath);
    if (socket_.waitForConnected(ConnectMs))
        return std::nullopt;
    if (socket_.error() == QLocalSocket::ConnectionRefusedError) {
        // Nobody listens: the process by that id is another one now.
        removeStale(program_);
        return QStringLiteral("%1 is not running").arg(program_.label());
    }
    return QStringLiteral("cannot reach %1: %2").arg(program_.label(), socket_.errorString());
}

std::variant<QJsonObject, QString> Session::request(const QJsonObject& request, int timeoutMs) {
    if (std::optional<QString> why =
            post(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n'))
        return *std::move(why);
    return reply(timeoutMs);
}

std::optional<QString> Session::post(const QByteArray& lines) {
    if (socket_.state() != QLocalSocket::ConnectedState || socket_.write(lines) != lines.size())
        return QStringLiteral("%1 went away").arg(program_.label());
    if (socket_.bytesToWrite() >= FlushBytes)
        socket_.flush();
    // What waits to be written stays small: the program takes requests as fast as it can.
    if (socket_.bytesToWrite() > MaxPendingBytes)
        socket_.waitForBytesWritten(RequestWriteMs);
    return std::nullopt;
}

void Session::flush() {
    socket_.flush();
}

bool Session::hasReply() {
    if (socket_.bytesToWrite() > 0)
        socket_.waitForBytesWritten(0);
    if (socket_.bytesAvailable() > 0 || socket_.waitForReadyRead(0))
        buffer_ += socket_.readAll();
    return buffer_.contains('\n');
}

std::variant<QJsonObject, QString> Session::reply(int timeoutMs) {
    std::variant<QJsonObject, QString> answered = answer(timeoutMs);
    const QJsonObject* whole = std::get_if<QJsonObject>(&answered);
    if (whole && !whole->value(QStringLiteral("ok")).toBool())
        return whole->value(QStringLiteral("error")).toString();
    return answered;
}

std::variant<QJsonObject, QString> Session::answer(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    qsizetype end = -1;
    while ((end = buffer_.indexOf('\n')) < 0) {
        if (buffer_.size() > MaxReplyBytes)
            return QStringLiteral("%1 sent a reply longer than %2 bytes")
                .arg(program_.label(), QString::number(MaxReplyBytes));
        if (socket_.bytesToWrite() > 0)
            socket_.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
        if (socket_.bytesAvailable() == 0 &&
            !socket_.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return socket_.state() == QLocalSocket::ConnectedState
                       ? QStringLiteral("%1 did not answer within %2 s")
                             .arg(program_.label(), QString::number(timeoutMs / 1000.0))
                       : QStringLiteral("%1 went away").arg(program_.label());
        buffer_ += socket_.readAll();
    }
    const QByteArray line = buffer_.left(end);
    buffer_.remove(0, end + 1);
    const QJsonDocument document = QJsonDocument::fromJson(line);
    const QJsonObject whole = document.object();
    if (!document.isObject() || !whole.value(QStringLiteral("ok")).isBool())
        return QStringLiteral("%1 sent a reply that is no bench reply").arg(program_.label());
    return whole;
}

// Returns false only when the connection is down and no whole line is left, so lines that came in
// before the close are still delivered. A timeout on a live connection returns true and leaves
// *lines as it was.
bool Session::takeLines(QList<QByteArray>* lines, int timeoutMs) {
    buffer_ += socket_.readAll();
    if (!buffer_.contains('\n') && socket_.state() == QLocalSocket::ConnectedState &&
        socket_.waitForReadyRead(timeoutMs))
        buffer_ += socket_.readAll();
    // Cuts at the last newline and keeps the unfinished rest. With a, newline, b, newline, c
    // buffered, end is 3: a and b are handed out and c stays.
    const qsizetype end = buffer_.lastIndexOf('\n');
    if (end < 0)
        return socket_.state() == QLocalSocket::ConnectedState;
    *lines = buffer_.left(end).split('\n');
    buffer_.remove(0, end + 1);
    return true;
}

} // namespace kavlet::bench
