#pragma once

#include "contract/Members.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>
#include <vector>

// The record format of kavlet-bench: one CSV row (RFC 4180, CRLF, a header) per event a board
// raised and per member the program read, wrote or called, in the order they happened.
//
//   time_us    microseconds since the recording started, on the monotonic clock (recordings
//              made before this counted from the machine's start; replay takes either, as it
//              uses only the time between rows)
//   wall_time  the wall-clock time, ISO 8601 in UTC with microseconds
//   class      the board's class (KavletSpatial), serial: its serial number
//   kind       event, get, put, call; lost, when the program dropped rows the recorder could
//              not take in time (value1 is how many); board, what the board is when the
//              recording starts and as it attaches: value1 its model, value2 its bench inputs
//              as a JSON object (the counts it attaches with among them); marker, a note
//              typed while recording (value1 its text)
//   name       the event or member
//   index      the motor, channel, input or axis; for a batch of samples, the sample's
//              position in its batch (a new batch starts at 0)
//   value1..   the event's other arguments, the value read or written, a method's arguments;
//              a sample's are its acceleration, angular rate and field on axes 0 to 2, then
//              its stamp in seconds and microseconds
//   error      why the board refused a member, else empty
namespace kavlet::bench {

inline constexpr int ValueColumns = 11;
inline constexpr int Columns = 7 + ValueColumns + 1;

struct Row {
    qint64 timeUs = 0;
    qint64 wallUs = 0;
    QString boardClass;
    qint64 serial = 0;
    QString kind;
    QString name;
    std::optional<qint64> index;
    QStringList values;
    QString error;

    bool operator==(const Row&) const = default;
};

QByteArray csvHeader();
// One row, with its CRLF; the fields that need it are quoted.
QByteArray csvLine(const Row& row);
// Wall-clock microseconds since the epoch as 2026-12-22T11:40:00.123456Z, and back.
QString isoTime(qint64 wallUs);
std::optional<qint64> parseIsoTime(const QString& text);

// The rows one line of a board's stream gives (a batch of samples one per sample), with the
// class the stream's board has, or why a line is no stream line.
std::variant<std::vector<Row>, QString> rowsOf(const QJsonObject& line, const QString& boardClass);

// One record of a CSV text and the line it starts on.
struct Record {
    int line = 0;
    QStringList fields;
};
// Every record of a CSV text, or why (naming the line) it is no CSV.
std::variant<std::vector<Record>, QString> parseCsv(const QByteArray& text);
// A record of the record format as a row, or why it is none.
std::variant<Row, QString> rowOf(const Record& record);

// A device class by its name (KavletSpatial), or nullptr.
const ClassInfo* classNamed(const QString& className);

} // namespace kavlet::bench
