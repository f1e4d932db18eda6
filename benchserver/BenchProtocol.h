#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <variant>

// What the simulated boards of a running program and kavlet-bench agree on: where a
// program's socket lives, what it is called, and how large a message may be. Requests and
// replies are JSON objects, one per line.
namespace kavlet::bench {

inline constexpr int ProtocolVersion = 1;
// A request is a few hundred bytes, a replayed batch of samples up to a few hundred
// kilobytes; anything this long is refused.
inline constexpr qsizetype MaxRequestBytes = 512 * 1024;
// A reply may carry a dump or a screenshot of the window.
inline constexpr qsizetype MaxReplyBytes = 32 * 1024 * 1024;

// The user's runtime directory ($XDG_RUNTIME_DIR, else <temp>/runtime-<user>), made with
// mode 0700 when missing, or why there is none that only this user can reach. A type of its
// own, as the reason is text too.
struct SocketDirectory {
    QString path;
};
std::variant<SocketDirectory, QString> socketDirectory();

// A program's socket: <directory>/kavlet-bench.<program>.<pid>.
QString socketFileName(const QString& program, qint64 pid);

struct SocketName {
    QString program;
    qint64 pid = 0;
};
// The program and process of a socket's file name; nullopt for any other file.
std::optional<SocketName> parseSocketFileName(const QString& fileName);

// An application name as it may appear in a socket's name (letters, digits, '-', '_').
QString programName(const QString& applicationName);

// A JSON string of UTF-8 text appended to `out`, for the lines both ends write by hand rather
// than through QJsonDocument (a stream's line, a replayed request): quotes, backslashes and
// control characters escaped.
void appendJsonString(QByteArray& out, QByteArrayView utf8);

} // namespace kavlet::bench
