/*
 * Finds the directory for a program's bench socket and converts between a socket's file name and
 * the program and process it stands for. The directory comes from the environment or the temp path
 * and is returned only after it has been created or checked; otherwise the caller gets a text
 * saying why not. Names are built and parsed around one prefix, and the parser accepts only a
 * program part that the name cleaner would leave unchanged. A small writer escapes JSON strings
 * for lines put together by hand.
 */
#include "benchserver/BenchProtocol.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavlet::bench {

namespace {

const QString Prefix = QStringLiteral("kavlet-bench.");

QString userName() {
    const passwd* entry = getpwuid(geteuid());
    return entry && entry->pw_name ? QString::fromLocal8Bit(entry->pw_name)
                                   : QString::number(geteuid());
}

// The directory must be this user's own, a real directory (no link) and closed to others,
// or another user could read or replace the sockets in it.
std::optional<QString> privateDirectoryRefusal(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info {};
    if (lstat(encoded.constData(), &info) != 0) {
        // EEXIST is accepted because another process may make the directory between the first
        // lstat and the mkdir. The second lstat then fills info for the checks below.
        if (errno != ENOENT || (mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) ||
            lstat(encoded.constData(), &info) != 0)
            return QStringLiteral("cannot make %1: %2")
                .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    // As lstat does not follow links, a link to a directory is refused here as well.
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a directory").arg(path);
    if (info.st_uid != geteuid())
        return QStringLiteral("%1 belongs to another user").arg(path);
    // 077 covers all permission bits of group and others: 0750 is refused, 0700 passes.
    if ((info.st_mode & 077) != 0)
        return QStringLiteral("%1 is open to other users").arg(path);
    return std::nullopt;
}

} // namespace

std::variant<SocketDirectory, QString> socketDirectory() {
    QString path = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (path.isEmpty())
        path = QDir::tempPath() + QStringLiteral("/runtime-") + userName();
    if (!QDir::isAbsolutePath(path))
        return QStringLiteral("the runtime directory %1 is no absolute path").arg(path);
    path = QDir::cleanPath(path);
    if (std::optional<QString> refusal = privateDirectoryRefusal(path))
        return *std::move(refusal);
    return SocketDirectory{path};
}

QString socketFileName(const QString& program, qint64 pid) {
    return Prefix + program + QLatin1Char('.') + QString::number(pid);
}

std::optional<SocketName> parseSocketFileName(const QString& fileName) {
    if (!fileName.startsWith(Prefix))
        return std::nullopt;
    const QString rest = fileName.mid(Prefix.size());
    const qsizetype dot = rest.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return std::nullopt;
    const QString program = rest.left(dot);
    const QString pidText = rest.mid(dot + 1);
    // Ten digits at most, so toLongLong below cannot overflow.
    bool digits = !pidText.isEmpty() && pidText.size() <= 10;
    for (QChar c : pidText)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    // Comparing with programName also refuses an empty program and one longer than 64 characters.
    if (!digits || programName(program) != program)
        return std::nullopt;
    const qint64 pid = pidText.toLongLong();
    if (pid <= 0)
        return std::nullopt;
    return SocketName{program, pid};
}

QString programName(const QString& applicationName) {
    QString name;
    for (QChar c : applicationName) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                           c == QLatin1Char('-') || c == QLatin1Char('_');
        name += plain ? c : QLatin1Char('_');
    }
    return name.isEmpty() ? QStringLiteral("program") : name.left(64);
}

void appendJsonString(QByteArray& out, QByteArrayView utf8) {
    out += '"';
    for (const char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // Bytes from 0x80 up pass unchanged as UTF-8; without the unsigned cast a signed char
            // would count them as control characters.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[(c >> 4) & 0xf];
            out += hex[c & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
}

} // namespace kavlet::bench
