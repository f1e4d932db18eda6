// kavlet-bench record: every event the board raises and every member the program uses on it,
// one CSV row each, in the file as they happen.
#include "benchtool/Commands.h"
#include "benchtool/RecordFile.h"
#include "benchtool/Recording.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <variant>

#include <poll.h>
#include <unistd.h>

namespace kavlet::bench {

namespace {

constexpr int RequestMs = 5000;
constexpr int PollMs = 100;
constexpr int DrainQuietMs = 60;
constexpr int DrainMaxMs = 500;
// A marker waits this long for the rows of its time, which come in batches every 20 ms.
constexpr qint64 MarkerHoldUs = 250000;
constexpr qsizetype MaxMarkerLength = 255;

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

// The files of a recording: the first by the name given, each next one numbered
// (session.2.csv), each with its header and the board's row, so that each plays on its own.
class Files {
public:
    Files(const QString& path, const RecordOptions& options)
        : path_(path)
        , options_(options) {}

    // Why the first file cannot be made, if it cannot.
    std::optional<QString> open(const Row& board) {
        board_ = board;
        return start(board.timeUs);
    }

    // Whole rows, in order; a new file starts where the one before is full. Why they could
    // not all be written, if so.
    std::optional<QString> write(const std::vector<Row>& rows) {
        QList<QByteArray> lines;
        qint64 size = 0;
        for (const Row& row : rows) {
            const bool late = options_.rotateUs > 0 && row.timeUs >= startUs_ + options_.rotateUs;
            const bool full =
                options_.rotateBytes > 0 && file_->bytes() + size >= options_.rotateBytes;
            if (late || full) {
                if (std::optional<QString> why = append(lines))
                    return why;
                lines.clear();
                size = 0;
                const qint64 next = late ? startUs_ + (row.timeUs - startUs_) / options_.rotateUs *
                                                          options_.rotateUs
                                         : row.timeUs;
                if (std::optional<QString> why = start(next))
                    return why;
            }
            if (row.kind == QLatin1String("board"))
                board_ = row;
            lines.append(csvLine(row));
            size += lines.back().size();
            lastUs_ = row.timeUs;
        }
        return append(lines);
    }

    void close() { file_->close(); }
    qint64 rows() const { return rows_ + file_->rows(); }
    qint64 bytes() const { return bytes_ + file_->bytes(); }
    int count() const { return number_; }
    qint64 lastUs() const { return lastUs_; }
    const QString& current() const { return current_; }
    const Row& board() const { return board_; }

private:
    QString pathOf(int number) const {
        if (number == 1)
            return path_;
        const qsizetype dot = path_.lastIndexOf(QLatin1Char('.'));
        const qsizetype slash = path_.lastIndexOf(QLatin1Char('/'));
        const bool extension = dot > slash + 1;
        return (extension ? path_.left(dot) : path_) + QLatin1Char('.') + QString::number(number) +
               (extension ? path_.mid(dot) : QString());
    }

    std::optional<QString> start(qint64 startUs) {
        if (number_ > 0) {
            rows_ += file_->rows();
            bytes_ += file_->bytes();
        }
        file_ = std::make_unique<RecordFile>();
        current_ = pathOf(++number_);
        startUs_ = startUs;
        Row board = board_;
        board.wallUs += std::max(board.timeUs, startUs) - board.timeUs;
        board.timeUs = std::max(board.timeUs, startUs);
        if (std::optional<QString> why = file_->create(current_, csvHeader()))
            return why;
        return file_->append({csvLine(board)});
    }

    std::optional<QString> append(const QList<QByteArray>& lines) {
        if (std::optional<QString> why = file_->append(lines))
            return QStringLiteral("%1: %2").arg(current_, *why);
        return std::nullopt;
    }

    QString path_;
    const RecordOptions& options_;
    std::unique_ptr<RecordFile> file_;
    int number_ = 0;
    QString current_;
    qint64 startUs_ = 0;
    qint64 lastUs_ = 0;
    qint64 rows_ = 0;
    qint64 bytes_ = 0;
    Row board_;
};

// Lines typed while recording become marker rows: the line's text, or --marker's for an empty
// one. A recorder in the background leaves the terminal alone.
class Markers {
public:
    Markers(const QString& text, bool enabled)
        : text_(text.isEmpty() ? QStringLiteral("marker") : text)
        , enabled_(enabled) {}

    // The markers typed since the last call, with the time they were typed.
    void take(const Row& board, qint64 startUs, std::vector<Row>* held) {
        if (!enabled_ || (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) != getpgrp()))
            return;
        pollfd in{STDIN_FILENO, POLLIN, 0};
        char chunk[4096];
        while (poll(&in, 1, 0) > 0) {
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                enabled_ = n < 0 && (errno == EINTR || errno == EAGAIN);
                return;
            }
            typed_.append(chunk, n);
            for (qsizetype end; (end = typed_.indexOf('\n')) >= 0; typed_.remove(0, end + 1)) {
                const QString text = QString::fromUtf8(typed_.left(end)).trimmed();
                Row marker = board;
                marker.timeUs = microseconds(CLOCK_MONOTONIC) - startUs;
                marker.wallUs = microseconds(CLOCK_REALTIME);
                marker.kind = QStringLiteral("marker");
                marker.values = {(text.isEmpty() ? text_ : text).left(MaxMarkerLength)};
                held->push_back(marker);
            }
            // A line without its end is held only up to a bound.
            if (typed_.size() > MaxMarkerLength * 4)
                typed_.clear();
        }
    }

private:
    QString text_;
    bool enabled_;
    QByteArray typed_;
};

// Markers among the rows by their times; one typed before the last row written goes after it,
// so that times never go back.
std::vector<Row> merged(std::vector<Row> rows, std::vector<Row> markers, qint64 lastUs) {
    if (markers.empty())
        return rows;
    std::vector<Row> all;
    all.reserve(rows.size() + markers.size());
    auto row = rows.begin();
    for (Row& marker : markers) {
        marker.timeUs = std::max(marker.timeUs, lastUs);
        while (row != rows.end() && row->timeUs <= marker.timeUs)
            all.push_back(std::move(*row++));
        lastUs = marker.timeUs;
        all.push_back(std::move(marker));
    }
    std::move(row, rows.end(), std::back_inserter(all));
    return all;
}

} // namespace

int record(Session& session, const QString& board, const QString& path,
           const RecordOptions& options) {
    // Rows count their time from here, before anything the board does reaches us.
    const qint64 startUs = microseconds(CLOCK_MONOTONIC);
    QJsonObject request{{"op", "subscribe"}};
    if (!board.isEmpty())
        request[QStringLiteral("board")] = board;
    const auto reply = session.request(request, RequestMs);
    if (const QString* why = std::get_if<QString>(&reply)) {
        complain(*why);
        return 1;
    }
    const QJsonObject described =
        std::get<QJsonObject>(reply).value(QStringLiteral("board")).toObject();
    const QString boardClass = described.value(QStringLiteral("class")).toString();
    // A full disk or a file-size limit is a failed write to report, not a signal that ends us.
    std::signal(SIGXFSZ, SIG_IGN);
    // A read of the terminal from the background fails rather than stops us.
    std::signal(SIGTTIN, SIG_IGN);
    stopOnSignals();
    Files files(path, options);
    if (const std::optional<QString> why = files.open(boardRow(described))) {
        complain(*why);
        return 1;
    }
    Markers markers(options.marker, true);

    QElapsedTimer clock;
    clock.start();
    const qint64 limitMs = options.seconds ? static_cast<qint64>(*options.seconds * 1000) : -1;
    const qint64 limitUs = options.seconds ? static_cast<qint64>(*options.seconds * 1e6) : -1;
    qint64 lost = 0;
    QString failure;
    std::vector<Row> held;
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
        const bool last = ending && (lines.isEmpty() || draining.elapsed() > DrainMaxMs);
        if (!ending)
            markers.take(files.board(), startUs, &held);
        std::vector<Row> rows;
        for (const QByteArray& line : lines) {
            const QJsonObject message = QJsonDocument::fromJson(line).object();
            // Replies to nothing we asked have "ok"; only stream lines become rows.
            if (message.contains(QLatin1String("ok")))
                continue;
            auto parsed = rowsOf(message, boardClass);
            // A line that is no stream line gives no rows.
            auto* streamed = std::get_if<std::vector<Row>>(&parsed);
            if (!streamed)
                continue;
            for (Row& row : *streamed) {
                row.timeUs = std::max<qint64>(0, row.timeUs - startUs);
                // What the board did after the time asked is no part of the recording.
                if (limitUs >= 0 && row.timeUs > limitUs)
                    continue;
                if (row.kind == QLatin1String("lost"))
                    lost += row.values.value(0).toLongLong();
                rows.push_back(std::move(row));
            }
        }
        // A marker goes in among the rows of its time, once they are all in.
        const qint64 nowUs = microseconds(CLOCK_MONOTONIC) - startUs;
        std::vector<Row> ready;
        for (auto marker = held.begin(); marker != held.end();) {
            if (!last && nowUs - marker->timeUs < MarkerHoldUs) {
                ++marker;
                continue;
            }
            ready.push_back(std::move(*marker));
            marker = held.erase(marker);
        }
        rows = merged(std::move(rows), std::move(ready), files.lastUs());
        if (const std::optional<QString> why = files.write(rows)) {
            failure = QStringLiteral("%1; the recording holds its rows up to then").arg(*why);
            break;
        }
        if (last)
            break;
        if (!connected) {
            failure = QStringLiteral("%1 went away; the recording holds its rows up to then")
                          .arg(session.program().label());
            break;
        }
    }
    files.close();
    const qint64 recordedMs = clock.elapsed() - (draining.isValid() ? draining.elapsed() : 0);
    if (!failure.isEmpty())
        complain(failure);
    const QString more =
        files.count() > 1
            ? QStringLiteral(" ... %1 (%2 files)").arg(files.current()).arg(files.count())
            : QString();
    std::printf("%s: %lld rows in %.1f s, %lld bytes to %s%s%s\n",
                qUtf8Printable(session.program().label()), static_cast<long long>(files.rows()),
                recordedMs / 1000.0, static_cast<long long>(files.bytes()), qUtf8Printable(path),
                qUtf8Printable(more),
                lost > 0 ? qUtf8Printable(QStringLiteral("; the program dropped %1 rows the "
                                                         "recorder could not take in time")
                                              .arg(lost))
                         : "");
    return failure.isEmpty() ? 0 : 1;
}

} // namespace kavlet::bench
