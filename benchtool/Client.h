#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>
#include <vector>

namespace kavlet::bench {

// A running program that answers for its simulated boards.
struct RunningProgram {
    QString name;
    qint64 pid = 0;
    QString socketPath;

    // How the user names it when several run: "axisdesk.1234".
    QString label() const { return name + QLatin1Char('.') + QString::number(pid); }
};

// The programs whose sockets are in the directory, by name and process id. Sockets left by
// programs that are gone are removed, with one line about them all in *notes.
std::vector<RunningProgram> findPrograms(const QString& directory, QStringList* notes);

// Whether a program (by name, name.pid or pid) is the one the user means.
bool matches(const RunningProgram& program, const QString& wanted);

// One connection to a program: requests and their replies, in order.
class Session {
public:
    explicit Session(RunningProgram program);

    // Why the program cannot be reached, if it cannot.
    std::optional<QString> open();
    // The reply to a request, or why there is none: an error reply's message, or what went
    // wrong on the way (the program went away, no reply in time).
    std::variant<QJsonObject, QString> request(const QJsonObject& request, int timeoutMs);
    // Requests sent without waiting for their replies (lines of JSON, each with its line
    // break); the replies come back in order through reply(). They go out in pieces of some
    // kilobytes, and at the latest when a reply is waited for or flush() is called. Why they
    // cannot go, if they cannot.
    std::optional<QString> post(const QByteArray& lines);
    void flush();
    // The reply to the oldest request not yet answered, as request() has it.
    std::variant<QJsonObject, QString> reply(int timeoutMs);
    // The same reply whole, a refusal's "ok": false and "id" included; or why there is none.
    std::variant<QJsonObject, QString> answer(int timeoutMs);
    // Whether a whole reply has come in, without waiting for one.
    bool hasReply();
    // The lines the program sent beyond the replies (after a subscribe, its stream), waiting
    // up to timeoutMs for the first; false once the program has gone and none are left.
    bool takeLines(QList<QByteArray>* lines, int timeoutMs);
    const RunningProgram& program() const { return program_; }

private:
    RunningProgram program_;
    QLocalSocket socket_;
    QByteArray buffer_;
};

} // namespace kavlet::bench
