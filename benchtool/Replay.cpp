// kavlet-bench replay: a recording's events played into a running program's board, at the
// recorded pace. The file is read twice, a piece at a time: the first reading checks every
// row, so a bad one changes nothing; the second plays it.
#include "benchtool/Commands.h"

#include "benchserver/BenchProtocol.h"
#include "benchtool/CsvReader.h"
#include "benchtool/Recording.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>

namespace kavlet::bench {

namespace {

constexpr int RequestMs = 5000;
constexpr int SamplesPerBatch = 1024;
constexpr int SleepSliceMs = 20;
// Requests on their way to the program at once: enough to keep it busy, few enough that the
// program never holds more unread than it allows.
constexpr int MostInFlight = 256;
constexpr qint64 MostInFlightBytes = 1024 * 1024;
// Requests go quiet (no reply unless refused); one in this many, or after this many bytes,
// asks for its reply, which tells that the program has taken every request before it.
constexpr int AskEvery = 32;
constexpr qint64 AskEveryBytes = 64 * 1024;
// A sample packed: nine readings as doubles, its stamp's seconds and microseconds as 32-bit
// integers, all little-endian.
constexpr qsizetype PackedSampleBytes = 9 * 8 + 2 * 4;
// Behind its pace by more than this, the replay says so, at most once a second.
constexpr qint64 BehindUs = 100000;
constexpr qint64 BehindEveryUs = 1000000;

void complain(const QString& text) {
    std::fprintf(stderr, "kavlet-bench: %s\n", qUtf8Printable(text));
}

QString quoted(std::string_view field) {
    return QLatin1Char('"') + headOf(field) + QLatin1Char('"');
}

std::optional<qint64> wholeNumber(std::string_view text) {
    qint64 number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return number;
}

std::optional<double> finiteNumber(std::string_view text) {
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
        !std::isfinite(number))
        return std::nullopt;
    return number;
}

void appendNumber(QByteArray& out, double number) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, number).ptr;
    out.append(text, end - text);
}

void appendText(QByteArray& out, std::string_view utf8) {
    // Through QString, so that bytes that are no UTF-8 go as replacement characters.
    appendJsonString(out,
                     QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toUtf8());
}

// A value of an event's argument type, written as JSON into `out` unless it is null; false
// when the text is not of the type.
bool appendTyped(QByteArray* out, ValueType type, std::string_view text) {
    switch (type) {
    case ValueType::Int32: {
        const auto number = wholeNumber(text);
        if (!number || *number < std::numeric_limits<int>::min() ||
            *number > std::numeric_limits<int>::max())
            return false;
        if (out)
            *out += QByteArray::number(*number);
        return true;
    }
    case ValueType::Double: {
        const auto number = finiteNumber(text);
        if (number && out)
            appendNumber(*out, *number);
        return number.has_value();
    }
    case ValueType::Bool:
        if (text != "true" && text != "false")
            return false;
        if (out)
            out->append(text.data(), static_cast<qsizetype>(text.size()));
        return true;
    case ValueType::Text:
        if (out)
            appendText(*out, text);
        return true;
    default:
        return false;
    }
}

// These words complete add()'s message, as in: value1 "x" of an event is not a number.
const char* typeName(ValueType type) {
    switch (type) {
    case ValueType::Int32:
        return "a 32-bit whole number";
    case ValueType::Double:
        return "a number";
    case ValueType::Bool:
        return "true or false";
    default:
        return "a text";
    }
}

// One request of the replay (a JSON line), at the time its event was recorded.
struct Step {
    qint64 timeUs = 0;
    int line = 0;
    enum class Op { Attach, Detach, Board, Other } op = Op::Other;
    QByteArray request;
    // A batch of samples grows until its last sample's row, packed.
    std::string_view batchEvent;
    int samples = 0;
    QByteArray packed;
    // A board row: the model and serial its next attach brings (its inputs are set at once).
    QString model;
    qint64 serial = 0;
};

// The rows of a recording for a board of `cls`, one at a time: each checked, each event a
// request. A batch of samples is one request, ready when the row after its last sample comes.
class Planner {
public:
    // `building`: the requests are made too, else the rows are only checked.
    Planner(const ClassInfo& cls, const QString& board, bool building)
        : cls_(cls)
        , className_(cls.className)
        , board_(board)
        , building_(building) {}

    // The records it takes are rows from the middle of the file: no header comes first.
    void startInside() { headerSeen_ = true; }
    // The times of the first and the last row taken, once there was one.
    std::optional<qint64> firstTime() const { return firstTime_; }
    qint64 lastTime() const { return lastTime_; }

    // Checks one record of the file, the header first; why it is not right, if it is not.
    std::optional<QString> take(int line, const std::vector<std::string_view>& fields) {
        line_ = line;
        if (!headerSeen_) {
            headerSeen_ = true;
            if (!isHeader(fields))
                return QStringLiteral("line 1: not a recording: its header is not %1")
                    .arg(QString::fromLatin1(csvHeader().trimmed()));
            return std::nullopt;
        }
        // A line with nothing on it (the file's final line break, say) is no row.
        if (fields.size() == 1 && fields.front().empty())
            return std::nullopt;
        return checkRow(fields);
    }

    // The next request that is complete, oldest first; at the end of the file, the last one.
    std::optional<Step> ready(bool atEnd) {
        if (done_.empty() && atEnd && pending_) {
            finishBatch();
            done_.push_back(std::move(*pending_));
            pending_.reset();
        }
        if (done_.empty())
            return std::nullopt;
        Step step = std::move(done_.front());
        done_.pop_front();
        return step;
    }

private:
    bool isHeader(const std::vector<std::string_view>& fields) const {
        const QByteArray header = csvHeader().trimmed();
        QByteArray given;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i)
                given += ',';
            given.append(fields[i].data(), static_cast<qsizetype>(fields[i].size()));
        }
        return given == header;
    }

    QString fail(const QString& problem) const {
        return QStringLiteral("line %1: %2").arg(line_).arg(problem);
    }

    std::optional<QString> checkRow(const std::vector<std::string_view>& f) {
        if (f.size() != Columns)
            return fail(QStringLiteral("%1 fields where a row has %2").arg(f.size()).arg(Columns));
        const auto time = wholeNumber(f[0]);
        if (!time || *time < 0)
            return fail(
                QStringLiteral("time_us %1 is no whole number of microseconds").arg(quoted(f[0])));
        if (!isWallTime(f[1]))
            return fail(
                QStringLiteral("wall_time %1 is no ISO 8601 time in UTC").arg(quoted(f[1])));
        const auto serial = wholeNumber(f[3]);
        if (!serial)
            return fail(QStringLiteral("serial %1 is no whole number").arg(quoted(f[3])));
        static const std::string_view kinds[] = {"event", "get",   "put",   "call",
                                                 "lost",  "board", "marker"};
        if (std::find(std::begin(kinds), std::end(kinds), f[4]) == std::end(kinds))
            return fail(QStringLiteral("kind %1 is none of event, get, put, call, lost, board, "
                                       "marker")
                            .arg(quoted(f[4])));
        std::optional<qint64> index;
        if (!f[6].empty() && !(index = wholeNumber(f[6])))
            return fail(QStringLiteral("index %1 is no whole number").arg(quoted(f[6])));
        if (f[2] != className_)
            return fail(QStringLiteral("a row of a %1, and the board is a %2")
                            .arg(headOf(f[2]), toQString(className_)));
        if (*time < lastTime_)
            return fail(QStringLiteral("the time goes backwards, from %1 to %2 µs")
                            .arg(lastTime_)
                            .arg(*time));
        lastTime_ = *time;
        if (!firstTime_)
            firstTime_ = *time;
        size_t used = ValueColumns;
        while (used > 0 && f[6 + used].empty())
            --used;
        const std::span<const std::string_view> values(f.data() + 7, used);
        if (f[4] == "event")
            return addEvent(*time, *serial, f[5], index, values);
        if (f[4] == "board")
            return addBoard(*time, *serial, values);
        if (f[4] != "lost" && f[4] != "marker" && !isMember(f[5]))
            return fail(
                QStringLiteral("a %1 has no member %2").arg(toQString(className_), quoted(f[5])));
        return std::nullopt;
    }

    // Rows come many to a second: the date and time to the second is read once for them all.
    bool isWallTime(std::string_view text) {
        if (text.size() != 27)
            return false;
        const std::string_view second = text.substr(0, 20);
        if (second == lastSecond_)
            return std::all_of(text.begin() + 20, text.end() - 1,
                               [](char c) { return c >= '0' && c <= '9'; }) &&
                   text.back() == 'Z';
        if (!parseIsoTime(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()))))
            return false;
        lastSecond_.assign(second);
        return true;
    }

    // A member of the class, or one the board's table lacks, as the board names it (#17).
    bool isMember(std::string_view name) const {
        if (findMember(cls_, name))
            return true;
        return name.size() > 1 && name.front() == '#' && wholeNumber(name.substr(1));
    }

    // The board as it was: its inputs are set as they were, its model comes with the next plug.
    std::optional<QString> addBoard(qint64 time, qint64 serial,
                                    std::span<const std::string_view> values) {
        QJsonParseError parsed{};
        const QJsonDocument inputs =
            values.size() == 2
                ? QJsonDocument::fromJson(
                      QByteArray(values[1].data(), static_cast<qsizetype>(values[1].size())),
                      &parsed)
                : QJsonDocument();
        if (values.size() != 2 || values[0].empty() || parsed.error != QJsonParseError::NoError ||
            !inputs.isObject())
            return fail(QStringLiteral("a board row has a model and its inputs as a JSON object"));
        QByteArray sets;
        const QJsonObject given = inputs.object();
        for (auto i = given.begin(); i != given.end(); ++i) {
            QJsonObject set{{"op", "set"}, {"input", i.key()}, {"value", i.value()}};
            if (!board_.isEmpty())
                set[QStringLiteral("board")] = board_;
            sets += QJsonDocument(set).toJson(QJsonDocument::Compact) + '\n';
        }
        push(time, Step::Op::Board, {});
        pending_->request = sets;
        pending_->model = toQString(values[0]);
        pending_->serial = serial;
        model_ = pending_->model;
        return std::nullopt;
    }

    std::optional<QString> addEvent(qint64 time, qint64 serial, std::string_view name,
                                    std::optional<qint64> index,
                                    std::span<const std::string_view> values) {
        if (name == "OnAttach" || name == "OnDetach") {
            if (!values.empty() || index)
                return fail(QStringLiteral("%1 has no values").arg(toQString(name)));
            const bool attach = name == "OnAttach";
            QByteArray request =
                attach ? "{\"op\":\"attach\",\"serial\":" + QByteArray::number(serial) + ','
                       : QByteArray("{\"op\":\"detach\",");
            if (attach && !model_.isEmpty()) {
                request += "\"model\":";
                appendText(request, model_.toStdString());
                request += ',';
            }
            push(time, attach ? Step::Op::Attach : Step::Op::Detach, request);
            return std::nullopt;
        }
        if (name == "OnError") {
            const auto code = values.size() == 2 ? wholeNumber(values[1]) : std::nullopt;
            if (values.size() != 2 || values[0].empty() || !code ||
                *code < std::numeric_limits<int>::min() || *code > std::numeric_limits<int>::max())
                return fail(QStringLiteral("OnError has a description and a whole-number code"));
            QByteArray request = "{\"op\":\"error\",\"description\":";
            appendText(request, values[0]);
            request += ",\"code\":" + QByteArray::number(*code) + ',';
            push(time, Step::Op::Other, request);
            return std::nullopt;
        }
        const auto own = std::find_if(cls_.events.begin(), cls_.events.end(),
                                      [&](const EventInfo& e) { return e.name == name; });
        if (own == cls_.events.end())
            return fail(
                QStringLiteral("a %1 raises no event %2").arg(toQString(className_), quoted(name)));
        if (own->args[0] == ValueType::Samples)
            return addSample(time, own->name, index, values);
        const QString event = toQString(name);
        const bool indexed = own->args[0] == ValueType::Int32;
        const size_t wanted = static_cast<size_t>(own->argCount - (indexed ? 1 : 0));
        if (indexed != index.has_value() || values.size() != wanted)
            return fail(QStringLiteral("%1 has %2%3 values")
                            .arg(event, indexed ? QStringLiteral("an index and ") : QString(),
                                 QString::number(wanted)));
        QByteArray request = "{\"op\":\"raise\",\"event\":";
        appendText(request, name);
        if (indexed) {
            if (*index < 0 || *index > std::numeric_limits<int>::max())
                return fail(QStringLiteral("index %1 is out of range").arg(*index));
            request += ",\"index\":" + QByteArray::number(*index);
        }
        request += ",\"values\":[";
        for (size_t i = 0; i < values.size(); ++i) {
            const ValueType type = own->args[i + (indexed ? 1 : 0)];
            if (i)
                request += ',';
            if (!appendTyped(&request, type, values[i]))
                return fail(QStringLiteral("value%1 %2 of %3 is not %4")
                                .arg(i + 1)
                                .arg(quoted(values[i]), event, QLatin1String(typeName(type))));
        }
        request += "],";
        push(time, Step::Op::Other, request);
        return std::nullopt;
    }

    // Samples come one row each; index 0 starts a batch, and the next ones follow in order.
    std::optional<QString> addSample(qint64 time, std::string_view event,
                                     std::optional<qint64> index,
                                     std::span<const std::string_view> values) {
        char sample[PackedSampleBytes];
        bool fits = values.size() == ValueColumns;
        for (size_t i = 0; fits && i < 9; ++i) {
            const auto reading = finiteNumber(values[i]);
            fits = reading.has_value();
            if (fits)
                qToLittleEndian(*reading, sample + 8 * i);
        }
        const auto seconds = fits ? wholeNumber(values[9]) : std::nullopt;
        const auto micros = fits ? wholeNumber(values[10]) : std::nullopt;
        if (!seconds || !micros || *seconds < 0 || *seconds > std::numeric_limits<int>::max() ||
            *micros < 0 || *micros > 999999)
            return fail(QStringLiteral("a sample is nine readings, whole seconds and 0 to 999999 "
                                       "microseconds"));
        qToLittleEndian(static_cast<std::int32_t>(*seconds), sample + 72);
        qToLittleEndian(static_cast<std::int32_t>(*micros), sample + 76);
        const qint64 at = index.value_or(-1);
        if (at == 0) {
            QByteArray request = "{\"op\":\"raise\",\"event\":";
            appendText(request, event);
            request += ',';
            push(time, Step::Op::Other, request);
            pending_->batchEvent = event;
        } else if (!pending_ || pending_->batchEvent != event || at != pending_->samples ||
                   pending_->timeUs != time || at >= SamplesPerBatch) {
            return fail(
                QStringLiteral("sample %1 does not follow the samples of its batch").arg(at));
        }
        // Only checked on the first reading: its requests are never sent.
        if (building_)
            pending_->packed.append(sample, PackedSampleBytes);
        ++pending_->samples;
        return std::nullopt;
    }

    // The request's head is made; its board and the end of the line follow when it is done.
    void push(qint64 time, Step::Op op, const QByteArray& head) {
        if (pending_) {
            finishBatch();
            done_.push_back(std::move(*pending_));
        }
        pending_.emplace();
        pending_->timeUs = time;
        pending_->line = line_;
        pending_->op = op;
        pending_->request = head;
    }

    void finishBatch() {
        Step& step = *pending_;
        if (step.op == Step::Op::Board)
            return;
        if (step.samples > 0) {
            step.request += "\"sampleBytes\":\"" + step.packed.toBase64() + "\",";
            step.packed.clear();
        }
        if (!board_.isEmpty()) {
            step.request += "\"board\":";
            appendText(step.request, board_.toStdString());
            step.request += ',';
        }
        step.request.chop(1);
        step.request += "}\n";
    }

    const ClassInfo& cls_;
    std::string_view className_;
    QString board_;
    bool building_;
    bool headerSeen_ = false;
    int line_ = 0;
    qint64 lastTime_ = 0;
    std::optional<qint64> firstTime_;
    std::string lastSecond_;
    QString model_;
    std::optional<Step> pending_;
    std::deque<Step> done_;
};

// A recording opened for one reading, or why it cannot be read.
std::variant<std::unique_ptr<QFile>, QString> openRecording(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("%1 does not exist").arg(path);
    // The file is read twice, so it is a file, not a pipe.
    if (!info.isFile())
        return QStringLiteral("%1 is no recording: replay takes a file").arg(path);
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(path, file->errorString());
    return file;
}

// What the first reading found.
struct Checked {
    qint64 steps = 0;
    qint64 events = 0;
    qint64 firstUs = 0;
    // The first plug event says how the board was when the recording began.
    bool startsAttached = true;
    // The board row the recording starts with, if any.
    std::optional<Step> firstBoard;
};

// Reads the whole recording through the planner, handing each request to `play` as it is
// ready, until the end or until `play` says stop; why the recording cannot be read, or the
// first row that is not right, if one is not.
template <typename Play>
std::optional<QString> readThrough(const QString& path, const ClassInfo& cls, const QString& board,
                                   bool building, Play&& play) {
    auto opened = openRecording(path);
    if (QString* why = std::get_if<QString>(&opened))
        return std::move(*why);
    CsvReader reader(*std::get<std::unique_ptr<QFile>>(opened));
    Planner planner(cls, board, building);
    for (;;) {
        std::variant<CsvReader::Read, QString> read = reader.next();
        if (QString* why = std::get_if<QString>(&read))
            return std::move(*why);
        const bool more = std::get<CsvReader::Read>(read) == CsvReader::Read::Record;
        if (more) {
            if (std::optional<QString> why = planner.take(reader.line(), reader.fields()))
                return why;
        }
        while (auto step = planner.ready(!more))
            if (!play(*step))
                return std::nullopt;
        if (!more)
            return std::nullopt;
    }
}

// What one reading of the rows found, told step by step.
class Tally {
public:
    void take(const Step& step) {
        checked_.events += step.op != Step::Op::Board;
        if (checked_.steps++ == 0) {
            checked_.firstUs = step.timeUs;
            if (step.op == Step::Op::Board)
                checked_.firstBoard = step;
        }
        if (!plugSeen_ && (step.op == Step::Op::Attach || step.op == Step::Op::Detach)) {
            plugSeen_ = true;
            checked_.startsAttached = step.op == Step::Op::Detach;
        }
    }
    // This tally followed by a later one's.
    void add(const Tally& later) {
        if (checked_.steps == 0) {
            checked_.firstUs = later.checked_.firstUs;
            checked_.firstBoard = later.checked_.firstBoard;
        }
        checked_.steps += later.checked_.steps;
        checked_.events += later.checked_.events;
        if (!plugSeen_ && later.plugSeen_) {
            plugSeen_ = true;
            checked_.startsAttached = later.checked_.startsAttached;
        }
    }
    const Checked& checked() const { return checked_; }

private:
    Checked checked_;
    bool plugSeen_ = false;
};

std::variant<Checked, QString> checkWhole(const QString& path, const ClassInfo& cls) {
    Tally tally;
    std::optional<QString> why = readThrough(path, cls, {}, false, [&](const Step& step) {
        tally.take(step);
        return true;
    });
    if (why)
        return *std::move(why);
    return tally.checked();
}

// Files smaller than this are checked in one piece; larger ones in up to MostPieces at once,
// each read a smaller block at a time, so that all of them hold no more than one reading.
constexpr qint64 PiecesFrom = 64 * 1024 * 1024;
constexpr int MostPieces = 8;
constexpr qsizetype PieceBlockBytes = 256 * 1024;

// A piece of the file, checked on its own: from a row's start to the next piece's.
struct Piece {
    qint64 begin = 0;
    qint64 end = 0;
    bool first = false;
    // What it found: a row that is not right (the whole file's check says which), or where
    // its reading ended and the times of its first and last rows.
    bool faulty = false;
    qint64 endedAt = 0;
    std::optional<qint64> firstTime;
    qint64 lastTime = 0;
    Tally tally;
};

void checkPiece(const QString& path, const ClassInfo& cls, Piece& piece) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(piece.begin)) {
        piece.faulty = true;
        return;
    }
    CsvReader reader(file, PieceBlockBytes);
    Planner planner(cls, {}, false);
    if (!piece.first)
        planner.startInside();
    for (bool more = true; more;) {
        more = reader.offset() < piece.end;
        if (more) {
            std::variant<CsvReader::Read, QString> read = reader.next();
            more = std::holds_alternative<CsvReader::Read>(read) &&
                   std::get<CsvReader::Read>(read) == CsvReader::Read::Record;
            if (std::holds_alternative<QString>(read) ||
                (more && planner.take(reader.line(), reader.fields()))) {
                piece.faulty = true;
                return;
            }
        }
        while (auto step = planner.ready(!more))
            piece.tally.take(*step);
    }
    piece.endedAt = reader.offset();
    piece.firstTime = planner.firstTime();
    piece.lastTime = planner.lastTime();
}

// Where a piece may start at or after `from`: past a line break outside any quoted field (by
// the count of quotes before it), and at a row that is no sample inside a batch, so that no
// batch is cut in two. Nothing when none is found before `end`.
std::optional<qint64> rowStartAfter(const QString& path, const ClassInfo& cls, qint64 from,
                                    qint64 end, bool insideQuotes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
        return std::nullopt;
    std::vector<char> block(static_cast<size_t>(PieceBlockBytes));
    qint64 at = from;
    for (bool found = false; !found;) {
        const qint64 n = file.read(block.data(), PieceBlockBytes);
        if (n <= 0)
            return std::nullopt;
        for (qint64 i = 0; i < n && !found; ++i) {
            insideQuotes = insideQuotes != (block[static_cast<size_t>(i)] == '"');
            found = block[static_cast<size_t>(i)] == '\n' && !insideQuotes;
            at = from + i + 1;
        }
        from += n;
    }
    if (!file.seek(at))
        return std::nullopt;
    CsvReader reader(file, PieceBlockBytes);
    for (int row = 0; row <= SamplesPerBatch && reader.offset() < end; ++row) {
        const qint64 start = reader.offset();
        std::variant<CsvReader::Read, QString> read = reader.next();
        if (!std::holds_alternative<CsvReader::Read>(read) ||
            std::get<CsvReader::Read>(read) != CsvReader::Read::Record)
            return std::nullopt;
        const std::vector<std::string_view>& f = reader.fields();
        const bool inBatch =
            f.size() == Columns && f[4] == "event" && !f[6].empty() && f[6] != "0" &&
            std::any_of(cls.events.begin(), cls.events.end(), [&](const EventInfo& e) {
                return e.name == f[5] && e.args[0] == ValueType::Samples;
            });
        if (!inBatch)
            return start;
    }
    return std::nullopt;
}

// The quotes in [begin, end) of the file, counted a block at a time.
qint64 quotesIn(const QString& path, qint64 begin, qint64 end) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(begin))
        return 0;
    std::vector<char> block(static_cast<size_t>(PieceBlockBytes));
    qint64 quotes = 0;
    for (qint64 at = begin; at < end;) {
        const qint64 n = file.read(block.data(), std::min(PieceBlockBytes, end - at));
        if (n <= 0)
            break;
        quotes += std::count(block.begin(), block.begin() + n, '"');
        at += n;
    }
    return quotes;
}

// Runs work(i) for i in [0, count) on threads of their own, and waits for them all.
template <typename Work> void onThreads(int count, Work&& work) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&work, i] { work(i); });
    for (std::thread& thread : threads)
        thread.join();
}

// The whole file checked in pieces on several cores; nothing when that cannot tell (a piece
// found a row that is not right, or the pieces do not join up), and then the check of the
// whole file in one reading says which row, as it always has.
std::optional<Checked> checkInPieces(const QString& path, const ClassInfo& cls) {
    const qint64 size = QFileInfo(path).size();
    const int count = static_cast<int>(std::min<qint64>(
        {MostPieces, QThread::idealThreadCount(), size / (PiecesFrom / MostPieces)}));
    if (size < PiecesFrom || count < 2)
        return std::nullopt;
    std::vector<qint64> quotes(static_cast<size_t>(count));
    onThreads(count, [&](int i) {
        quotes[static_cast<size_t>(i)] = quotesIn(path, size * i / count, size * (i + 1) / count);
    });
    std::vector<std::optional<qint64>> starts(static_cast<size_t>(count));
    onThreads(count, [&](int i) {
        qint64 before = 0;
        for (int k = 0; k < i; ++k)
            before += quotes[static_cast<size_t>(k)];
        starts[static_cast<size_t>(i)] =
            i == 0 ? 0 : rowStartAfter(path, cls, size * i / count, size, before % 2 == 1);
    });
    std::vector<Piece> pieces;
    for (int i = 0; i < count; ++i) {
        const std::optional<qint64> start = starts[static_cast<size_t>(i)];
        if (!start || (!pieces.empty() && *start <= pieces.back().begin))
            return std::nullopt;
        if (!pieces.empty())
            pieces.back().end = *start;
        pieces.push_back({*start, size, i == 0, false, 0, std::nullopt, 0, {}});
    }
    onThreads(static_cast<int>(pieces.size()),
              [&](int i) { checkPiece(path, cls, pieces[static_cast<size_t>(i)]); });
    std::optional<qint64> lastTime;
    Tally tally;
    for (const Piece& piece : pieces) {
        // Each piece's reading must end where the next one's starts, and the times go on.
        if (piece.faulty || piece.endedAt != piece.end ||
            (lastTime && piece.firstTime && *piece.firstTime < *lastTime))
            return std::nullopt;
        if (piece.firstTime)
            lastTime = piece.lastTime;
        tally.add(piece.tally);
    }
    return tally.checked();
}

std::variant<Checked, QString> check(const QString& path, const ClassInfo& cls) {
    if (std::optional<Checked> checked = checkInPieces(path, cls))
        return *std::move(checked);
    return checkWhole(path, cls);
}

// Waits until `dueUs` on the replay's clock, taking replies meanwhile; false when the user
// stopped it.
template <typename TakeReplies>
bool waitUntil(const QElapsedTimer& clock, qint64 dueUs, TakeReplies&& takeReplies) {
    for (;;) {
        if (stopRequested())
            return false;
        const qint64 left = dueUs - clock.nsecsElapsed() / 1000;
        if (left <= 0)
            return true;
        if (!takeReplies())
            return true;
        QThread::usleep(static_cast<unsigned long>(std::min<qint64>(left, SleepSliceMs * 1000)));
    }
}

// The board a request names (or the only one) as the program lists it, or why there is none.
std::variant<QJsonObject, QString> boardOf(const QJsonObject& listed, const QString& board) {
    const QJsonArray boards = listed.value(QStringLiteral("boards")).toArray();
    for (const QJsonValue& entry : boards) {
        const QJsonObject described = entry.toObject();
        if (board.isEmpty() ? boards.size() == 1
                            : described.value(QStringLiteral("board")).toString() == board)
            return described;
    }
    return board.isEmpty() ? QStringLiteral("name the board to replay into: the program has %1")
                                 .arg(boards.size())
                           : QStringLiteral("the program has no board \"%1\"").arg(board);
}

// The requests of one pass on their way. Most go quiet: the program answers only a refusal,
// which names the request by its id. One now and then asks for its reply, which tells that
// every request before it was taken; the requests not yet told of stay within a bound. A
// refusal stops the replay with the line of the row it came from.
class InFlight {
public:
    InFlight(Session& session, const QString& path)
        : session_(session)
        , path_(path) {}

    // A step's requests, one line each (a board row's are several, or none).
    bool send(const Step& step) {
        if (!why_.isEmpty())
            return false;
        if (step.op != Step::Op::Board)
            return sendLine(step.line, step.request, false) && why_.isEmpty();
        for (const QByteArray& line : step.request.split('\n'))
            if (!line.isEmpty() && !sendLine(step.line, line + '\n', true))
                return false;
        return why_.isEmpty();
    }
    // The replies that have come; false after a refusal.
    bool takeArrived() {
        session_.flush();
        while (!sent_.empty() && why_.isEmpty() && session_.hasReply())
            takeOne();
        return why_.isEmpty();
    }
    // Every reply, after a refusal too, so that the session's next reply is its next request's.
    bool drain() {
        if (quietSince_ > 0)
            sendLine(lastLine_, "{\"op\":\"list\"}\n", true);
        while (asked_ > 0)
            takeOne();
        return why_.isEmpty();
    }
    QString failure() const {
        return QStringLiteral("%1: line %2: %3").arg(path_).arg(failedLine_).arg(why_);
    }

private:
    struct Sent {
        qint64 id;
        int line;
        qsizetype bytes;
        bool asked;
    };

    // One request line (with its line break), given its id and, unless asked, made quiet;
    // false when it could not go.
    bool sendLine(int line, const QByteArray& request, bool ask) {
        while ((sent_.size() >= MostInFlight || bytes_ > MostInFlightBytes) && asked_ > 0)
            takeOne();
        if (lost_)
            return false;
        ask = ask || quietSince_ + 1 >= AskEvery || quietBytes_ + request.size() >= AskEveryBytes;
        const qint64 id = nextId_++;
        out_ = "{\"id\":" + QByteArray::number(id) + (ask ? "," : ",\"quiet\":true,");
        out_.append(request.constData() + 1, request.size() - 1);
        if (std::optional<QString> why = session_.post(out_)) {
            fail(line, *std::move(why));
            lost_ = true;
            return false;
        }
        sent_.push_back({id, line, out_.size(), ask});
        lastLine_ = line;
        bytes_ += out_.size();
        asked_ += ask;
        quietSince_ = ask ? 0 : quietSince_ + 1;
        quietBytes_ = ask ? 0 : quietBytes_ + out_.size();
        return true;
    }

    // The next reply, and the requests it tells of; a refusal is kept.
    void takeOne() {
        std::variant<QJsonObject, QString> answered = session_.answer(RequestMs);
        if (QString* none = std::get_if<QString>(&answered)) {
            fail(sent_.empty() ? 0 : sent_.front().line, *std::move(none));
            sent_.clear();
            asked_ = 0;
            lost_ = true;
            return;
        }
        const QJsonObject& reply = std::get<QJsonObject>(answered);
        const QJsonValue id = reply.value(QStringLiteral("id"));
        // A reply without an id is the program's last word before it hangs up.
        const qint64 upTo = id.isDouble() ? id.toInteger() : nextId_;
        const int line = sent_.empty() ? 0 : sent_.front().line;
        while (!sent_.empty() && sent_.front().id <= upTo) {
            if (sent_.front().id == upTo && !reply.value(QStringLiteral("ok")).toBool())
                fail(sent_.front().line, reply.value(QStringLiteral("error")).toString());
            bytes_ -= sent_.front().bytes;
            asked_ -= sent_.front().asked;
            sent_.pop_front();
        }
        if (!reply.value(QStringLiteral("ok")).toBool())
            fail(line, reply.value(QStringLiteral("error")).toString());
    }

    // The first refusal is the one told.
    void fail(int line, QString why) {
        if (!why_.isEmpty())
            return;
        why_ = std::move(why);
        failedLine_ = line;
    }

    Session& session_;
    QString path_;
    std::deque<Sent> sent_;
    qint64 nextId_ = 1;
    qint64 bytes_ = 0;
    int asked_ = 0;
    bool lost_ = false;
    int quietSince_ = 0;
    qint64 quietBytes_ = 0;
    int lastLine_ = 0;
    QByteArray out_;
    QString why_;
    int failedLine_ = 0;
};

// How far the replay is behind its pace, said on stderr when it matters.
class Pace {
public:
    explicit Pace(double speed)
        : speed_(speed) {}

    void sent(qint64 lateUs, qint64 recordedUs, qint64 elapsedUs, int line) {
        most_ = std::max(most_, lateUs);
        if (lateUs < BehindUs || elapsedUs - lastSaidUs_ < BehindEveryUs)
            return;
        lastSaidUs_ = elapsedUs;
        complain(
            QStringLiteral("the replay is %1 s behind its pace at line %2: it plays %3 "
                           "times the recorded pace, where %4 was asked")
                .arg(lateUs / 1e6, 0, 'f', 2)
                .arg(line)
                .arg(elapsedUs > 0 ? recordedUs / static_cast<double>(elapsedUs) : 0, 0, 'f', 1)
                .arg(speed_));
    }
    qint64 mostUs() const { return most_; }

private:
    double speed_;
    qint64 most_ = 0;
    qint64 lastSaidUs_ = -BehindEveryUs;
};

} // namespace

int replay(Session& session, const QString& board, const QString& path, double speed, bool loop) {
    // Why the last request or description failed, for the message that reports it.
    QString why;
    const auto send = [&](QJsonObject request) -> std::optional<QJsonObject> {
        if (!board.isEmpty() && request.value(QStringLiteral("op")) != QLatin1String("list"))
            request[QStringLiteral("board")] = board;
        auto reply = session.request(request, RequestMs);
        if (QString* refused = std::get_if<QString>(&reply)) {
            why = std::move(*refused);
            return std::nullopt;
        }
        return std::get<QJsonObject>(std::move(reply));
    };
    const auto describeBoard = [&]() -> QJsonObject {
        const auto listed = send({{"op", "list"}});
        if (!listed)
            return {};
        auto described = boardOf(*listed, board);
        if (QString* missing = std::get_if<QString>(&described)) {
            why = std::move(*missing);
            return {};
        }
        return std::get<QJsonObject>(std::move(described));
    };
    // The recording is checked against the class of the board it goes to.
    if (auto opened = openRecording(path); QString* unreadable = std::get_if<QString>(&opened)) {
        complain(*unreadable);
        return 1;
    }
    const QJsonObject before = describeBoard();
    if (before.isEmpty()) {
        complain(why);
        return 1;
    }
    const QString className = before.value(QStringLiteral("class")).toString();
    const ClassInfo* cls = classNamed(className);
    if (!cls) {
        complain(QStringLiteral("%1: %2 has a board of an unknown class %3")
                     .arg(path, session.program().label(), className));
        return 1;
    }
    const auto checkedRecording = check(path, *cls);
    if (const QString* problem = std::get_if<QString>(&checkedRecording)) {
        complain(QStringLiteral("%1: %2").arg(path, *problem));
        return 1;
    }
    const Checked* const checked = std::get_if<Checked>(&checkedRecording);
    if (checked->events == 0) {
        complain(QStringLiteral("%1 holds no events to replay").arg(path));
        return 1;
    }
    stopOnSignals();
    if (!send({{"op", "replay"}, {"on", true}})) {
        complain(why);
        return 1;
    }
    // Plugs the board in or out as `wanted` has it, as the same board (model and serial).
    const auto plugAs = [&](const QJsonObject& now, bool plugged, const QString& model,
                            qint64 serial) {
        const bool same = now.value(QStringLiteral("model")).toString() == model &&
                          now.value(QStringLiteral("serial")).toInteger() == serial;
        const bool isPlugged = now.value(QStringLiteral("plugged")).toBool();
        if (isPlugged && (!plugged || !same) && !send({{"op", "detach"}}))
            return false;
        if (!plugged || (isPlugged && same))
            return true;
        return send({{"op", "attach"}, {"model", model}, {"serial", static_cast<double>(serial)}})
            .has_value();
    };
    // Each pass starts from the board as the recording starts: plugged in or not, and when
    // plugged in, the same board.
    const auto startPass = [&] {
        const QJsonObject now = describeBoard();
        if (now.isEmpty())
            return false;
        if (!checked->startsAttached)
            return plugAs(now, false, {}, 0);
        if (!checked->firstBoard)
            return now.value(QStringLiteral("attached")).toBool() || send({{"op", "attach"}});
        InFlight sets(session, path);
        if (!sets.send(*checked->firstBoard) || !sets.drain()) {
            why = sets.failure();
            return false;
        }
        return plugAs(now, true, checked->firstBoard->model, checked->firstBoard->serial);
    };
    // Stopped part-way, the board goes back to how it was before the replay.
    const auto putBack = [&] {
        const QJsonObject inputs = before.value(QStringLiteral("inputs")).toObject();
        const QJsonObject now = describeBoard();
        const QJsonObject changed = now.value(QStringLiteral("inputs")).toObject();
        for (auto i = inputs.begin(); i != inputs.end(); ++i)
            if (changed.value(i.key()) != i.value() &&
                !send({{"op", "set"}, {"input", i.key()}, {"value", i.value()}}))
                return false;
        return !now.isEmpty() && plugAs(now, before.value(QStringLiteral("plugged")).toBool(),
                                        before.value(QStringLiteral("model")).toString(),
                                        before.value(QStringLiteral("serial")).toInteger());
    };
    QElapsedTimer clock;
    clock.start();
    Pace pace(speed);
    qint64 sent = 0;
    int passes = 0;
    bool stopped = false;
    for (; !stopped && (passes == 0 || loop); ++passes) {
        if (!startPass()) {
            complain(QStringLiteral("%1: cannot start the replay: %2").arg(path, why));
            return 1;
        }
        // The pace counts from the board made ready, not from before.
        const qint64 startUs = clock.nsecsElapsed() / 1000;
        InFlight inFlight(session, path);
        const std::optional<QString> unread =
            readThrough(path, *cls, board, true, [&](const Step& step) {
                const qint64 recordedUs = step.timeUs - checked->firstUs;
                const qint64 dueUs = startUs + static_cast<qint64>(recordedUs / speed);
                if (!waitUntil(clock, dueUs, [&] { return inFlight.takeArrived(); })) {
                    stopped = true;
                    return false;
                }
                if (!inFlight.send(step))
                    return false;
                const qint64 elapsedUs = clock.nsecsElapsed() / 1000;
                pace.sent(elapsedUs - dueUs, recordedUs, elapsedUs - startUs, step.line);
                sent += step.op != Step::Op::Board;
                return true;
            });
        // A refusal, or a file that changed under the replay, stops it part-way too.
        const bool refused = !inFlight.drain();
        if (refused || unread) {
            complain(refused ? inFlight.failure() : QStringLiteral("%1: %2").arg(path, *unread));
            if (!putBack())
                complain(
                    QStringLiteral("%1: cannot put the board back as it was: %2").arg(path, why));
            return 1;
        }
    }
    if ((stopped && !putBack()) || !send({{"op", "replay"}, {"on", false}})) {
        complain(QStringLiteral("%1: cannot put the board back as it was: %2").arg(path, why));
        return 1;
    }
    const QString passText = passes > 1 ? QStringLiteral(", %1 passes").arg(passes) : QString();
    const QString behind =
        pace.mostUs() >= BehindUs
            ? QStringLiteral("; at most %1 s behind its pace").arg(pace.mostUs() / 1e6, 0, 'f', 2)
            : QString();
    const double seconds = clock.nsecsElapsed() / 1e9;
    const double rate = seconds > 0 ? sent / seconds : 0;
    std::printf("%s: %lld events of %s replayed in %.2f s (%.*f a second)%s%s%s\n",
                qUtf8Printable(session.program().label()), static_cast<long long>(sent),
                qUtf8Printable(path), seconds, rate < 100 ? 1 : 0, rate, qUtf8Printable(passText),
                qUtf8Printable(behind), stopped ? " (stopped)" : "");
    return 0;
}

} // namespace kavlet::bench
