// kavlet-bench record: every event the board raises and every member the program uses on it,
// one CSV row each, in the file as they happen.
#include "benchtool/Commands.h"
#include "benchtool/RecordFile.h"
#include "benchtool/Recording.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>

namespace kavlet::bench {

namespace {

constexpr int RequestMs = 5000;
constexpr int PollMs = 100;
constexpr int DrainQuietMs = 60;
constexpr int DrainMaxMs = 500;

std::atomic<bool> stopping{false};

void onStopSignal(int) {
    stopping = true;
}

void complain(const QString& text) {
    std::fprintf(stderr, "kavlet-bench: %s\n", qUtf8Printable(text));
}

} // namespace

void stopOnSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stopRequested() {
    return stopping;
}

namespace {

qint64 microseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The board as the subscription describes it, the first row of the recording.
Row boardRow(const QJsonObject& board) {
    Row row;
    row.wallUs = microseconds(CLOCK_REALTIME);
    row.boardClass = board.value(QStringLiteral("class")).toString();
    row.serial = board.value(QStringLiteral("serial")).toInteger();
    row.kind = QStringLiteral("board");
    row.values = {board.value(QStringLiteral("model")).toString(),
                  QString::fromUtf8(QJsonDocument(board.value(QStringLiteral("inputs")).toObject())
                                        .toJson(QJsonDocument::Compact))};
    return row;
}

} // namespace

int record(Session& session, const QString& board, const QString& path,
           std::optional<double> seconds) {
    // Rows count their time from here, before anything the board does reaches us.
    const qint64 startUs = microseconds(CLOCK_MONOTONIC);
    QJsonObject request{{"op", "subscribe"}};
    if (!board.isEmpty())
        request[QStringLiteral("board")] = board;
    QString why;
    const auto reply = session.request(request, RequestMs, &why);
    if (!reply) {
        complain(why);
        return 1;
    }
    const QJsonObject described = reply->value(QStringLiteral("board")).toObject();
    const QString boardClass = described.value(QStringLiteral("class")).toString();
    // A full disk or a file-size limit is a failed write to report, not a signal that ends us.
    std::signal(SIGXFSZ, SIG_IGN);
    stopOnSignals();
    RecordFile file;
    if (!file.create(path, csvHeader(), &why) ||
        !file.append({csvLine(boardRow(described))}, &why)) {
        complain(why);
        return 1;
    }

    QElapsedTimer clock;
    clock.start();
    const qint64 limitMs = seconds ? static_cast<qint64>(*seconds * 1000) : -1;
    const qint64 limitUs = seconds ? static_cast<qint64>(*seconds * 1e6) : -1;
    qint64 lost = 0;
    QString failure;
    // After Ctrl+C or the time, what the program sent until then still comes in: it sends
    // in small batches, so a short quiet spell means it is all here.
    QElapsedTimer draining;
    for (;;) {
        const bool ending = stopRequested() || (limitMs >= 0 && clock.elapsed() >= limitMs);
        if (ending && !draining.isValid())
            draining.start();
        QList<QByteArray> lines;
        const int waitMs =
            ending ? DrainQuietMs
            : limitMs < 0
                ? PollMs
                : static_cast<int>(std::clamp<qint64>(limitMs - clock.elapsed(), 0, PollMs));
        const bool connected = session.takeLines(&lines, waitMs);
        if (ending && (lines.isEmpty() || draining.elapsed() > DrainMaxMs))
            break;
        QList<QByteArray> rows;
        for (const QByteArray& line : lines) {
            const QJsonObject message = QJsonDocument::fromJson(line).object();
            // Replies to nothing we asked have "ok"; only stream lines become rows.
            if (message.contains(QLatin1String("ok")))
                continue;
            QString problem;
            for (Row& row : rowsOf(message, boardClass, &problem)) {
                row.timeUs = std::max<qint64>(0, row.timeUs - startUs);
                // What the board did after the time asked is no part of the recording.
                if (limitUs >= 0 && row.timeUs > limitUs)
                    continue;
                if (row.kind == QLatin1String("lost"))
                    lost += row.values.value(0).toLongLong();
                rows.append(csvLine(row));
            }
        }
        if (!file.append(rows, &why)) {
            failure =
                QStringLiteral("%1: %2; the recording holds its rows up to then").arg(path, why);
            break;
        }
        if (!connected) {
            failure = QStringLiteral("%1 went away; the recording holds its rows up to then")
                          .arg(session.program().label());
            break;
        }
    }
    file.close();
    const qint64 recordedMs = clock.elapsed() - (draining.isValid() ? draining.elapsed() : 0);
    if (!failure.isEmpty())
        complain(failure);
    std::printf("%s: %lld rows in %.1f s, %lld bytes to %s%s\n",
                qUtf8Printable(session.program().label()), static_cast<long long>(file.rows()),
                recordedMs / 1000.0, static_cast<long long>(file.bytes()), qUtf8Printable(path),
                lost > 0 ? qUtf8Printable(QStringLiteral("; the program dropped %1 rows the "
                                                         "recorder could not take in time")
                                              .arg(lost))
                         : "");
    return failure.isEmpty() ? 0 : 1;
}

} // namespace kavlet::bench
