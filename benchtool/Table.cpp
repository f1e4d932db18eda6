#include "benchtool/Table.h"

#include "benchtool/CsvReader.h"
#include "benchtool/Recording.h"
#include "benchtool/Signals.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace kavlet::bench {

namespace {

constexpr qsizetype LinesPerWrite = 4096;

// A signal as the table has it: its family (in the class's order) and its axis or index.
struct Column {
    const SignalFamily* family;
    int index;
    auto operator<=>(const Column&) const = default;
};

QByteArray numberText(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return QByteArray(text, end - text);
}

// Goes through the rows of a recording, one at a time, each checked as the record format has
// it; a batch of samples comes whole, so that each sample has its own time.
class Rows {
public:
    explicit Rows(QIODevice& device)
        : reader_(device) {}

    // The next rows (one, or a batch), or none at the end; why a row is not right, if one is
    // not.
    std::optional<QString> next(std::vector<Row>* rows) {
        rows->clear();
        for (;;) {
            if (!held_) {
                if (std::optional<QString> why = read())
                    return why;
            }
            if (!held_) {
                rows->swap(batch_);
                return std::nullopt;
            }
            const bool continues = !batch_.empty() && held_->index &&
                                   held_->name == batch_.back().name &&
                                   held_->timeUs == batch_.back().timeUs &&
                                   *held_->index == static_cast<qint64>(batch_.size());
            if (!batch_.empty() && !continues) {
                rows->swap(batch_);
                return std::nullopt;
            }
            batch_.push_back(std::move(*held_));
            held_.reset();
            if (batch_.back().name != QLatin1String("OnSamplesReady")) {
                rows->swap(batch_);
                return std::nullopt;
            }
        }
    }

private:
    // The next row held, or none at the end; why it is not right, if it is not.
    std::optional<QString> read() {
        for (;;) {
            std::variant<CsvReader::Read, QString> taken = reader_.next();
            if (QString* why = std::get_if<QString>(&taken))
                return std::move(*why);
            if (std::get<CsvReader::Read>(taken) == CsvReader::Read::End)
                return std::nullopt;
            Record record{reader_.line(), {}};
            for (const std::string_view field : reader_.fields())
                record.fields.append(
                    QString::fromUtf8(field.data(), static_cast<qsizetype>(field.size())));
            if (!headerSeen_) {
                headerSeen_ = true;
                if (record.fields.join(QLatin1Char(',')).toLatin1() != csvHeader().trimmed())
                    return QStringLiteral("line 1: not a recording: its header is not %1")
                        .arg(QString::fromLatin1(csvHeader().trimmed()));
                continue;
            }
            if (record.fields.size() == 1 && record.fields.front().isEmpty())
                continue;
            std::variant<Row, QString> row = rowOf(record);
            if (QString* why = std::get_if<QString>(&row))
                return std::move(*why);
            held_ = std::get<Row>(std::move(row));
            return std::nullopt;
        }
    }

    CsvReader reader_;
    bool headerSeen_ = false;
    std::optional<Row> held_;
    std::vector<Row> batch_;
};

// A sample's own time, from its stamp: a batch's samples come at once, its last one's time.
double stampOf(const Row& row) {
    return row.values.size() >= 11 ? row.values[9].toDouble() + row.values[10].toDouble() / 1e6
                                   : 0.0;
}

// Hands each row to `take`, which says why to stop, if it stops; why the reading stopped, if
// it did before the end.
template <typename Take> std::optional<QString> eachRow(QIODevice& device, Take&& take) {
    Rows rows(device);
    std::vector<Row> batch;
    for (;;) {
        if (std::optional<QString> why = rows.next(&batch))
            return why;
        if (batch.empty())
            return std::nullopt;
        const bool samples = batch.front().name == QLatin1String("OnSamplesReady") &&
                             batch.front().kind == QLatin1String("event");
        const double last = samples ? stampOf(batch.back()) : 0;
        for (const Row& row : batch) {
            const qint64 earlierUs =
                samples ? static_cast<qint64>(std::llround((last - stampOf(row)) * 1e6)) : 0;
            if (std::optional<QString> why = take(row, earlierUs))
                return why;
        }
    }
}

bool wanted(const SignalFamily& family, int index, const TableOptions& options) {
    if (QLatin1String(family.kind) == QLatin1String("get") && !options.reads)
        return false;
    return options.signalNames.isEmpty() ||
           options.signalNames.contains(QLatin1String(family.column)) ||
           options.signalNames.contains(signalName(family, index));
}

bool isSignalOf(const SignalFamily& family, const QString& name) {
    const QString column = QLatin1String(family.column);
    if (name == column)
        return true;
    if (!name.startsWith(column + QLatin1Char('_')))
        return false;
    const QString rest = name.mid(column.size() + 1);
    if (family.axes)
        return rest == QLatin1String("x") || rest == QLatin1String("y") ||
               rest == QLatin1String("z");
    bool ok = false;
    return rest.toInt(&ok) >= 0 && ok && !rest.startsWith(QLatin1Char('+'));
}

// The first name asked for that is no signal or family of the class, refused.
std::optional<QString> unknownName(const QString& boardClass, const TableOptions& options) {
    const auto families = familiesOf(boardClass);
    for (const QString& name : options.signalNames) {
        if (std::none_of(families.begin(), families.end(),
                         [&](const SignalFamily* family) { return isSignalOf(*family, name); })) {
            QStringList names;
            for (const SignalFamily* family : families)
                names.append(QLatin1String(family->column));
            return QStringLiteral("a %1 has no signal \"%2\"; its signals: %3 (or one of them, "
                                  "as %4)")
                .arg(boardClass, headOf(name.toStdString()), names.join(QStringLiteral(", ")),
                     signalName(*families.front(), 0));
        }
    }
    return std::nullopt;
}

// The line of one sample time as it fills.
class Line {
public:
    Line(size_t columns, qint64 startUs)
        : startUs_(startUs)
        , cells_(columns + 1) {}

    // A value at a time: the line so far ends first when it is of another time or already
    // has this cell.
    void put(qint64 timeUs, qint64 wallUs, size_t cell, const QByteArray& text,
             QList<QByteArray>* out) {
        if (open_ && (timeUs != timeUs_ || !cells_[cell].isEmpty()))
            end(out);
        if (!open_) {
            open_ = true;
            timeUs_ = timeUs;
            wallUs_ = wallUs;
        }
        cells_[cell] = text;
    }

    void end(QList<QByteArray>* out) {
        if (!open_)
            return;
        QByteArray line = QByteArray::number((timeUs_ - startUs_) / 1e6, 'f', 6) + ',' +
                          isoTime(wallUs_).toLatin1();
        for (QByteArray& cell : cells_) {
            line += ',';
            line += cell;
            cell.clear();
        }
        out->append(line + "\r\n");
        open_ = false;
    }

private:
    qint64 startUs_;
    std::vector<QByteArray> cells_;
    bool open_ = false;
    qint64 timeUs_ = 0;
    qint64 wallUs_ = 0;
};

QByteArray quotedField(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    if (!utf8.contains(',') && !utf8.contains('"') && !utf8.contains('\r') && !utf8.contains('\n'))
        return utf8;
    return '"' + utf8.replace('"', "\"\"") + '"';
}

} // namespace

std::optional<QString>
writeTable(const std::function<std::variant<std::unique_ptr<QIODevice>, QString>()>& open,
           const TableOptions& options,
           const std::function<std::optional<QString>(const QList<QByteArray>&)>& write) {
    // First reading: the class, where the recording starts, and which signals it has.
    auto opened = open();
    if (QString* why = std::get_if<QString>(&opened))
        return std::move(*why);
    QString boardClass;
    std::optional<qint64> startUs;
    std::set<Column> present;
    const auto unread =
        eachRow(*std::get<std::unique_ptr<QIODevice>>(opened),
                [&](const Row& row, qint64) -> std::optional<QString> {
                    if (!startUs) {
                        startUs = row.timeUs;
                        boardClass = row.boardClass;
                        if (familiesOf(boardClass).empty())
                            return QStringLiteral("a %1 reports no numeric signals")
                                .arg(boardClass.left(64));
                        if (std::optional<QString> why = unknownName(boardClass, options))
                            return why;
                    }
                    if (row.boardClass != boardClass)
                        return QStringLiteral("a row of a %1 in a recording of a %2")
                            .arg(row.boardClass.left(64), boardClass);
                    for (const SignalValue& v : valuesOf(row))
                        if (wanted(*v.family, v.index, options))
                            present.insert({v.family, v.index});
                    return std::nullopt;
                });
    if (unread)
        return unread;
    if (!startUs)
        return QStringLiteral("the recording has no rows");
    // The columns in the order of the class's table, each family's by axis or index.
    std::vector<Column> columns(present.begin(), present.end());
    std::map<Column, size_t> cellOf;
    for (size_t i = 0; i < columns.size(); ++i)
        cellOf[columns[i]] = i;
    QByteArray header = "time_s,wall_time";
    for (const Column& column : columns)
        header += ',' + columnName(*column.family, column.index).toLatin1();
    QList<QByteArray> lines{header + ",marker\r\n"};

    // Second reading: the lines.
    opened = open();
    if (QString* why = std::get_if<QString>(&opened))
        return std::move(*why);
    Line line(columns.size(), *startUs);
    const auto unwritten = eachRow(
        *std::get<std::unique_ptr<QIODevice>>(opened),
        [&](const Row& row, qint64 earlierUs) -> std::optional<QString> {
            const qint64 timeUs = row.timeUs - earlierUs;
            const qint64 wallUs = row.wallUs - earlierUs;
            if (row.kind == QLatin1String("marker"))
                line.put(timeUs, wallUs, columns.size(), quotedField(row.values.value(0)), &lines);
            for (const SignalValue& v : valuesOf(row)) {
                const auto cell = cellOf.find({v.family, v.index});
                if (cell != cellOf.end())
                    line.put(timeUs, wallUs, cell->second, numberText(v.value), &lines);
            }
            if (lines.size() < LinesPerWrite)
                return std::nullopt;
            std::optional<QString> why = write(lines);
            lines.clear();
            return why;
        });
    if (unwritten)
        return unwritten;
    line.end(&lines);
    return write(lines);
}

} // namespace kavlet::bench
