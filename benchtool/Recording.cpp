/*
 * Turns stream lines into CSV and CSV back into rows, with Row as the form between. On the way
 * out, rowsOf makes rows of a JSON line and csvLine writes each one; on the way back, parseCsv
 * splits a text into records and rowOf checks each and makes a row of it. No state is kept between
 * calls, and a refusal comes back as text in the variant. The column order is written out in
 * HeaderFields, csvLine and rowOf, which have to change together.
 */
#include "benchtool/Recording.h"

#include "benchtool/CsvReader.h"

#include "contract/KavletAdvancedServo.h"
#include "contract/KavletAnalog.h"
#include "contract/KavletFrequencyCounter.h"
#include "contract/KavletPHSensor.h"
#include "contract/KavletServo.h"
#include "contract/KavletSpatial.h"
#include "contract/KavletStepper.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kavlet::bench {

namespace {

// These seven are the 7 in Columns. Replay compares the whole header exactly, so a renamed field
// makes it refuse recordings made with the old name.
const char* const HeaderFields[] = {"time_us", "wall_time", "class", "serial",
                                    "kind",    "name",      "index"};

// A field is quoted only if it holds a comma, a quote or a line break, and quotes inside are
// doubled: a"b goes out as "a""b".
void appendField(QByteArray& out, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    const bool quoted =
        utf8.contains(',') || utf8.contains('"') || utf8.contains('\r') || utf8.contains('\n');
    if (!quoted) {
        out += utf8;
        return;
    }
    out += '"';
    for (const char c : utf8) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// The text of a stream value as a CSV field: numbers in the shortest form that reads back
// as the same double, true and false, texts as they are, nothing for null.
QString fieldOf(const QJsonValue& value) {
    if (value.isDouble()) {
        // Whole numbers in plain digits (a stamp of 200000 microseconds is no 2e+05).
        const double number = value.toDouble();
        // The bound keeps the fixed form to 15 digits and a sign, well inside the buffer.
        const bool whole = number == std::floor(number) && std::abs(number) < 1e15;
        char text[32];
        const auto end =
            whole ? std::to_chars(text, text + sizeof text, number, std::chars_format::fixed).ptr
                  : std::to_chars(text, text + sizeof text, number).ptr;
        return QString::fromLatin1(text, end - text);
    }
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Null, and also an array or an object, is no string and gives an empty field.
    return value.toString();
}

// The limit lies just under 2^53, up to which a double holds every whole number exactly, so the
// cast loses nothing. A missing key, a text or 1.5 gives nothing.
std::optional<qint64> wholeNumber(const QJsonValue& value) {
    const double number = value.toDouble(std::nan(""));
    if (!value.isDouble() || number != std::floor(number) || std::abs(number) > 9e15)
        return std::nullopt;
    return static_cast<qint64>(number);
}

std::optional<qint64> wholeNumber(const QString& text) {
    bool ok = false;
    const qint64 number = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

} // namespace

QByteArray csvHeader() {
    QByteArray header;
    for (const char* field : HeaderFields)
        header += QByteArray(field) + ',';
    // value1 to value11 and the closing error bring the header to the 19 fields of Columns.
    for (int i = 1; i <= ValueColumns; ++i)
        header += "value" + QByteArray::number(i) + ',';
    return header + "error\r\n";
}

QString isoTime(qint64 wallUs) {
    // Rounds down before 1970 too, so that the microseconds are never negative: -1 gives second -1
    // and 999999 microseconds, where plain division would give second 0 and -1.
    const qint64 seconds = wallUs >= 0 ? wallUs / 1000000 : (wallUs - 999999) / 1000000;
    const auto micros = static_cast<int>(wallUs - seconds * 1000000);
    const auto t = static_cast<time_t>(seconds);
    tm utc{};
    gmtime_r(&t, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
    return QString::fromLatin1(text);
}

std::optional<qint64> parseIsoTime(const QString& text) {
    // yyyy-MM-ddTHH:mm:ss.uuuuuuZ, as isoTime writes it.
    const QByteArray latin = text.toLatin1();
    tm utc{};
    int micros = -1;
    int used = 0;
    // sscanf does not count %n, so it returns 7 even when the closing Z is missing; used then
    // stays 0 and gives that away.
    if (latin.size() != 27 ||
        std::sscanf(latin.constData(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ%n", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &micros, &used) != 7 ||
        used != 27 || micros < 0)
        return std::nullopt;
    // timegm rewrites the fields it is given, so they are kept as read for the comparison.
    const tm given = utc;
    // tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    const time_t seconds = timegm(&utc);
    // timegm normalizes a 31st of February; a real date comes back as it went in.
    if (utc.tm_mday != given.tm_mday || utc.tm_hour != given.tm_hour ||
        utc.tm_min != given.tm_min || utc.tm_sec != given.tm_sec)
        return std::nullopt;
    return static_cast<qint64>(seconds) * 1000000 + micros;
}

QByteArray csvLine(const Row& row) {
    QByteArray out;
    out.reserve(192);
    out += QByteArray::number(row.timeUs) + ',';
    out += isoTime(row.wallUs).toLatin1() + ',';
    appendField(out, row.boardClass);
    out += ',' + QByteArray::number(row.serial) + ',';
    appendField(out, row.kind);
    out += ',';
    appendField(out, row.name);
    out += ',';
    if (row.index)
        out += QByteArray::number(*row.index);
    // Every value column is written, empty where the row has no value, so that error stays in the
    // last one. Values past the eleventh are dropped.
    for (int i = 0; i < ValueColumns; ++i) {
        out += ',';
        if (i < row.values.size())
            appendField(out, row.values[i]);
    }
    out += ',';
    appendField(out, row.error);
    return out + "\r\n";
}

std::variant<std::vector<Row>, QString> rowsOf(const QJsonObject& line, const QString& boardClass) {
    const auto time = wholeNumber(line.value(QLatin1String("t")));
    const auto wall = wholeNumber(line.value(QLatin1String("wall")));
    const QString kind = line.value(QLatin1String("kind")).toString();
    // Nothing else is required: a missing serial becomes 0, and the kind is not checked against a
    // list here, though rowOf takes only the kinds it knows.
    if (!time || !wall || kind.isEmpty())
        return QStringLiteral("a stream line without its time or kind");
    Row row;
    row.timeUs = *time;
    row.wallUs = *wall;
    row.boardClass = boardClass;
    row.serial = wholeNumber(line.value(QLatin1String("serial"))).value_or(0);
    row.kind = kind;
    if (kind == QLatin1String("lost")) {
        row.values = {fieldOf(line.value(QLatin1String("rows")))};
        return std::vector<Row>{row};
    }
    if (kind == QLatin1String("board")) {
        // The inputs share one field as compact JSON. Their quotes make csvLine quote it: {"a":1}
        // is written as "{""a"":1}".
        row.values = {
            line.value(QLatin1String("model")).toString(),
            QString::fromUtf8(QJsonDocument(line.value(QLatin1String("inputs")).toObject())
                                  .toJson(QJsonDocument::Compact))};
        return std::vector<Row>{row};
    }
    row.name = line.value(QLatin1String("name")).toString();
    row.error = line.value(QLatin1String("error")).toString();
    if (line.contains(QLatin1String("index")))
        row.index = wholeNumber(line.value(QLatin1String("index")));
    const QJsonArray samples = line.value(QLatin1String("samples")).toArray();
    if (!samples.isEmpty()) {
        std::vector<Row> rows;
        rows.reserve(static_cast<size_t>(samples.size()));
        // One row serves as the pattern: the samples share its time, name and error, and only the
        // index and the values are replaced. Replay relies on the index starting at 0 and rising
        // by one to put the batch together again.
        for (qsizetype i = 0; i < samples.size(); ++i) {
            row.index = i;
            row.values.clear();
            for (const QJsonValue& value : samples[i].toArray())
                row.values.append(fieldOf(value));
            rows.push_back(row);
        }
        return rows;
    }
    for (const QJsonValue& value : line.value(QLatin1String("values")).toArray())
        row.values.append(fieldOf(value));
    // A method with more arguments than the format has columns keeps its first ones.
    row.values = row.values.mid(0, ValueColumns);
    return std::vector<Row>{row};
}

std::variant<std::vector<Record>, QString> parseCsv(const QByteArray& text) {
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    CsvReader reader(buffer);
    std::vector<Record> records;
    for (;;) {
        std::variant<CsvReader::Read, QString> read = reader.next();
        if (QString* why = std::get_if<QString>(&read))
            return std::move(*why);
        if (std::get<CsvReader::Read>(read) == CsvReader::Read::End)
            return records;
        // The fields are copied into strings of their own, so a record does not depend on the
        // reader's views. The header is a record like the others, and rowOf would refuse it, as
        // "time_us" is no number.
        Record record{reader.line(), {}};
        for (const std::string_view field : reader.fields())
            record.fields.append(
                QString::fromUtf8(field.data(), static_cast<qsizetype>(field.size())));
        records.push_back(std::move(record));
    }
}

std::variant<Row, QString> rowOf(const Record& record) {
    // A refusal quotes a field's head only: a field may be megabytes long.
    const auto head = [](const QString& field) { return headOf(field); };
    const QStringList& f = record.fields;
    const auto fail = [&](const QString& problem) {
        return QStringLiteral("line %1: %2").arg(record.line).arg(problem);
    };
    // Comes first, since the fixed positions read below exist only in a row of full width.
    if (f.size() != Columns)
        return fail(QStringLiteral("%1 fields where a row has %2").arg(f.size()).arg(Columns));
    Row row;
    const auto time = wholeNumber(f[0]);
    if (!time || *time < 0)
        return fail(
            QStringLiteral("time_us \"%1\" is no whole number of microseconds").arg(head(f[0])));
    const auto wall = parseIsoTime(f[1]);
    if (!wall)
        return fail(QStringLiteral("wall_time \"%1\" is no ISO 8601 time in UTC").arg(head(f[1])));
    const auto serial = wholeNumber(f[3]);
    if (!serial)
        return fail(QStringLiteral("serial \"%1\" is no whole number").arg(head(f[3])));
    // The Planner in Replay.cpp has its own list of these kinds; a new one has to go into both.
    static const QStringList kinds = {"event", "get", "put", "call", "lost", "board", "marker"};
    if (!kinds.contains(f[4]))
        return fail(QStringLiteral("kind \"%1\" is none of %2").arg(head(f[4]), kinds.join(", ")));
    row.timeUs = *time;
    row.wallUs = *wall;
    row.boardClass = f[2];
    row.serial = *serial;
    row.kind = f[4];
    row.name = f[5];
    // An empty field means no index, which is not the same as index 0.
    if (!f[6].isEmpty()) {
        row.index = wholeNumber(f[6]);
        if (!row.index)
            return fail(QStringLiteral("index \"%1\" is no whole number").arg(head(f[6])));
    }
    // Drops the empty columns at the end but keeps gaps: 5, empty, 7 gives three values. used
    // counts from 1, so f[6 + used] is the last value still kept, and f[6], the index, is not
    // reached. A row whose last value was an empty text therefore comes back without it.
    qsizetype used = ValueColumns;
    while (used > 0 && f[6 + used].isEmpty())
        --used;
    row.values = f.mid(7, used);
    row.error = f.back();
    return row;
}

// The name has to match exactly. Replay refuses a board whose class is not in this list, so a new
// class has to be added here.
const ClassInfo* classNamed(const QString& className) {
    static const ClassInfo* const classes[] = {
        &KavletStepper::info(), &KavletSpatial::info(),       &KavletFrequencyCounter::info(),
        &KavletAnalog::info(),  &KavletAdvancedServo::info(), &KavletPHSensor::info(),
        &KavletServo::info(),
    };
    for (const ClassInfo* cls : classes)
        if (toQString(cls->className) == className)
            return cls;
    return nullptr;
}

} // namespace kavlet::bench
