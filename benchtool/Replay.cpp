// kavlet-bench replay: a recording's events played into a running program's board, at the
// recorded pace. The whole file is checked first, so a bad one changes nothing.
#include "benchtool/Commands.h"
#include "benchtool/Recording.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <limits>

namespace kavlet::bench {

namespace {

constexpr int RequestMs = 5000;
constexpr qint64 MaxFileBytes = 512LL * 1024 * 1024;
constexpr int SamplesPerBatch = 1024;
constexpr int SleepSliceMs = 50;

void complain(const QString& text) {
    std::fprintf(stderr, "kavlet-bench: %s\n", qUtf8Printable(text));
}

// One request of the replay, at the time its event was recorded.
struct Step {
    qint64 timeUs;
    int line;
    QJsonObject request;
};

std::optional<QJsonValue> typed(ValueType type, const QString& text) {
    bool ok = false;
    switch (type) {
    case ValueType::Int32: {
        const qint64 number = text.toLongLong(&ok);
        if (!ok || number < std::numeric_limits<int>::min() ||
            number > std::numeric_limits<int>::max())
            return std::nullopt;
        return QJsonValue(static_cast<double>(number));
    }
    case ValueType::Double: {
        const double number = text.toDouble(&ok);
        return ok && std::isfinite(number) ? std::optional<QJsonValue>(number) : std::nullopt;
    }
    case ValueType::Bool:
        if (text == QLatin1String("true") || text == QLatin1String("false"))
            return QJsonValue(text == QLatin1String("true"));
        return std::nullopt;
    case ValueType::Text:
        return QJsonValue(text);
    default:
        return std::nullopt;
    }
}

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

// The replay of a recording for a board of `cls`: every row checked, every event a request.
class Planner {
public:
    explicit Planner(const ClassInfo& cls)
        : cls_(cls)
        , className_(toQString(cls.className)) {}

    std::optional<std::vector<Step>> plan(const std::vector<Record>& records, QString* why) {
        QString headerWhy;
        const auto header = parseCsv(csvHeader(), &headerWhy);
        if (records.empty() || records.front().fields != header->front().fields) {
            *why = QStringLiteral("line 1: not a recording: its header is not %1")
                       .arg(QString::fromLatin1(csvHeader().trimmed()));
            return std::nullopt;
        }
        qint64 lastTime = 0;
        for (size_t i = 1; i < records.size(); ++i) {
            const Record& record = records[i];
            // A last line with nothing on it is the file's final line break.
            if (record.fields.size() == 1 && record.fields.front().isEmpty())
                continue;
            const auto row = rowOf(record, why);
            if (!row)
                return std::nullopt;
            line_ = record.line;
            if (row->boardClass != className_)
                return fail(QStringLiteral("a row of a %1, and the board is a %2")
                                .arg(row->boardClass, className_),
                            why);
            if (row->timeUs < lastTime)
                return fail(QStringLiteral("the time goes backwards, from %1 to %2 µs")
                                .arg(lastTime)
                                .arg(row->timeUs),
                            why);
            lastTime = row->timeUs;
            if (row->kind == QLatin1String("event") && !add(*row, why))
                return std::nullopt;
        }
        return std::move(steps_);
    }

private:
    std::nullopt_t fail(const QString& problem, QString* why) const {
        *why = QStringLiteral("line %1: %2").arg(line_).arg(problem);
        return std::nullopt;
    }

    bool add(const Row& row, QString* why) {
        if (row.name == QLatin1String("OnAttach") || row.name == QLatin1String("OnDetach")) {
            if (!row.values.isEmpty() || row.index)
                return fail(QStringLiteral("%1 has no values").arg(row.name), why), false;
            QJsonObject request{
                {"op", row.name == QLatin1String("OnAttach") ? "attach" : "detach"}};
            if (row.name == QLatin1String("OnAttach"))
                request[QStringLiteral("serial")] = static_cast<double>(row.serial);
            return push(row, request);
        }
        if (row.name == QLatin1String("OnError")) {
            bool ok = false;
            const int code = row.values.value(1).toInt(&ok);
            if (row.values.size() != 2 || row.values[0].isEmpty() || !ok)
                return fail(QStringLiteral("OnError has a description and a whole-number code"),
                            why),
                       false;
            return push(row, {{"op", "error"}, {"description", row.values[0]}, {"code", code}});
        }
        const EventInfo* event = nullptr;
        for (const EventInfo& e : cls_.events)
            if (toQString(e.name) == row.name)
                event = &e;
        if (!event)
            return fail(QStringLiteral("a %1 raises no event \"%2\"").arg(className_, row.name),
                        why),
                   false;
        if (event->args[0] == ValueType::Samples)
            return addSample(row, why);
        const bool indexed = event->args[0] == ValueType::Int32;
        if (indexed != row.index.has_value() ||
            row.values.size() != event->argCount - (indexed ? 1 : 0))
            return fail(QStringLiteral("%1 has %2%3 values")
                            .arg(row.name, indexed ? QStringLiteral("an index and ") : QString(),
                                 QString::number(event->argCount - (indexed ? 1 : 0))),
                        why),
                   false;
        QJsonObject request{{"op", "raise"}, {"event", row.name}};
        if (indexed) {
            if (*row.index < 0 || *row.index > std::numeric_limits<int>::max())
                return fail(QStringLiteral("index %1 is out of range").arg(*row.index), why), false;
            request[QStringLiteral("index")] = static_cast<double>(*row.index);
        }
        QJsonArray values;
        for (qsizetype i = 0; i < row.values.size(); ++i) {
            const ValueType type = event->args[static_cast<size_t>(i + (indexed ? 1 : 0))];
            const auto value = typed(type, row.values[i]);
            if (!value)
                return fail(QStringLiteral("value%1 \"%2\" of %3 is not %4")
                                .arg(i + 1)
                                .arg(row.values[i], row.name, QLatin1String(typeName(type))),
                            why),
                       false;
            values.append(*value);
        }
        request[QStringLiteral("values")] = values;
        return push(row, request);
    }

    // Samples come one row each; index 0 starts a batch, and the next ones follow in order.
    bool addSample(const Row& row, QString* why) {
        QJsonArray sample;
        for (qsizetype i = 0; i < row.values.size(); ++i) {
            const auto value = typed(i < 9 ? ValueType::Double : ValueType::Int32, row.values[i]);
            if (!value)
                break;
            sample.append(*value);
        }
        const bool stamped = sample.size() == ValueColumns && sample[9].toDouble() >= 0 &&
                             sample[10].toDouble() >= 0 && sample[10].toDouble() <= 999999;
        if (row.values.size() != ValueColumns || !stamped)
            return fail(QStringLiteral("a sample is nine readings, whole seconds and 0 to 999999 "
                                       "microseconds"),
                        why),
                   false;
        const qint64 index = row.index.value_or(-1);
        // A batch of one sample: the element a QJsonValue, or clang takes the braces for a copy
        // of the sample.
        if (index == 0)
            return push(row, {{"op", "raise"},
                              {"event", row.name},
                              {"samples", QJsonArray{QJsonValue(sample)}}});
        QJsonObject* last = steps_.empty() ? nullptr : &steps_.back().request;
        QJsonArray batch = last ? last->value(QStringLiteral("samples")).toArray() : QJsonArray();
        if (!last || last->value(QStringLiteral("event")).toString() != row.name ||
            index != batch.size() || steps_.back().timeUs != row.timeUs || index >= SamplesPerBatch)
            return fail(QStringLiteral("sample %1 does not follow the samples of its batch")
                            .arg(index),
                        why),
                   false;
        batch.append(sample);
        (*last)[QStringLiteral("samples")] = batch;
        return true;
    }

    bool push(const Row& row, const QJsonObject& request) {
        steps_.push_back({row.timeUs, line_, request});
        return true;
    }

    const ClassInfo& cls_;
    QString className_;
    int line_ = 0;
    std::vector<Step> steps_;
};

std::optional<QByteArray> readRecording(const QString& path, QString* why) {
    const QFileInfo info(path);
    if (!info.exists()) {
        *why = QStringLiteral("%1 does not exist").arg(path);
        return std::nullopt;
    }
    if (!info.isFile() || info.size() > MaxFileBytes) {
        *why = QStringLiteral("%1 is no recording: replay takes a file of up to %2 MB")
                   .arg(path, QString::number(MaxFileBytes / (1024 * 1024)));
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return file.readAll();
}

// Waits until `dueUs` on the replay's clock; false when the user stopped it.
bool waitUntil(const QElapsedTimer& clock, qint64 dueUs) {
    for (;;) {
        if (stopRequested())
            return false;
        const qint64 left = dueUs - clock.nsecsElapsed() / 1000;
        if (left <= 0)
            return true;
        QThread::usleep(static_cast<unsigned long>(std::min<qint64>(left, SleepSliceMs * 1000)));
    }
}

} // namespace

namespace {

// The board a request names (or the only one) as the program lists it; empty with *why.
QJsonObject boardOf(const QJsonObject& listed, const QString& board, QString* why) {
    const QJsonArray boards = listed.value(QStringLiteral("boards")).toArray();
    for (const QJsonValue& entry : boards) {
        const QJsonObject described = entry.toObject();
        if (board.isEmpty() ? boards.size() == 1
                            : described.value(QStringLiteral("board")).toString() == board)
            return described;
    }
    *why =
        board.isEmpty()
            ? QStringLiteral("name the board to replay into: the program has %1").arg(boards.size())
            : QStringLiteral("the program has no board \"%1\"").arg(board);
    return {};
}

} // namespace

int replay(Session& session, const QString& board, const QString& path, double speed, bool loop) {
    QString why;
    const auto send = [&](QJsonObject request) {
        if (!board.isEmpty() && request.value(QStringLiteral("op")) != QLatin1String("list"))
            request[QStringLiteral("board")] = board;
        return session.request(request, RequestMs, &why);
    };
    const auto describeBoard = [&]() -> QJsonObject {
        const auto listed = send({{"op", "list"}});
        return listed ? boardOf(*listed, board, &why) : QJsonObject();
    };
    const auto text = readRecording(path, &why);
    // The recording is checked against the class of the board it goes to.
    const QJsonObject target = text ? describeBoard() : QJsonObject();
    if (target.isEmpty()) {
        complain(why);
        return 1;
    }
    const QString className = target.value(QStringLiteral("class")).toString();
    const ClassInfo* cls = classNamed(className);
    const auto records = cls ? parseCsv(*text, &why) : std::nullopt;
    const auto steps = records ? Planner(*cls).plan(*records, &why) : std::nullopt;
    if (!cls)
        why = QStringLiteral("%1 has a board of an unknown class %2")
                  .arg(session.program().label(), className);
    if (!steps) {
        complain(QStringLiteral("%1: %2").arg(path, why));
        return 1;
    }
    if (steps->empty()) {
        complain(QStringLiteral("%1 holds no events to replay").arg(path));
        return 1;
    }
    stopOnSignals();
    // The first plug event says how the board was when the recording began.
    bool startsAttached = true;
    for (const Step& step : *steps) {
        const QString op = step.request.value(QStringLiteral("op")).toString();
        if (op == QLatin1String("attach") || op == QLatin1String("detach")) {
            startsAttached = op == QLatin1String("detach");
            break;
        }
    }
    if (!send({{"op", "replay"}, {"on", true}})) {
        complain(why);
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    const qint64 firstUs = steps->front().timeUs;
    qint64 sent = 0;
    int passes = 0;
    bool stopped = false;
    for (qint64 startUs = 0; !stopped && (passes == 0 || loop); ++passes) {
        // Each pass starts from the board's state at the recording's start.
        const QJsonObject now = describeBoard();
        const bool attached = now.value(QStringLiteral("attached")).toBool();
        const bool ready = !now.isEmpty() &&
                           (startsAttached == attached ||
                            (startsAttached ? send({{"op", "attach"}}) : send({{"op", "detach"}})));
        if (!ready) {
            complain(QStringLiteral("%1: cannot start the replay: %2").arg(path, why));
            return 1;
        }
        for (const Step& step : *steps) {
            if (!waitUntil(clock, startUs + static_cast<qint64>((step.timeUs - firstUs) / speed))) {
                stopped = true;
                break;
            }
            if (!send(step.request)) {
                complain(
                    QStringLiteral("%1: line %2: %3").arg(path, QString::number(step.line), why));
                return 1;
            }
            ++sent;
        }
        startUs = clock.nsecsElapsed() / 1000;
    }
    if (!send({{"op", "replay"}, {"on", false}})) {
        complain(why);
        return 1;
    }
    const QString passText = passes > 1 ? QStringLiteral(", %1 passes").arg(passes) : QString();
    std::printf("%s: %lld events of %s replayed in %.1f s%s%s\n",
                qUtf8Printable(session.program().label()), static_cast<long long>(sent),
                qUtf8Printable(path), clock.elapsed() / 1000.0, qUtf8Printable(passText),
                stopped ? " (stopped)" : "");
    return 0;
}

} // namespace kavlet::bench
