#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

// The table form of a recording, what a data logger writes: one CSV row per sample time, one
// column per signal named with its unit. The first column is the seconds since the recording
// started, the second the wall time (ISO 8601, UTC), then the signals in the order of the
// class's table (Signals.h), then "marker", the text of a marker row at that time. A cell is
// empty where the signal has no value at that time: nothing is carried over or made up.
namespace kavlet::bench {

struct TableOptions {
    // Signals (accel_x, frequency_0) or families (accel) to keep; all when empty.
    QStringList signalNames;
    // Whether the signals that only the window's reads give (the pH sensor's potential) are in.
    bool reads = false;
};

// Reads the recording twice (`open` gives it afresh each time, or why it cannot; the first
// reading finds its columns) and hands the table's lines, header first, to `write` in pieces
// (which says why, if they could not be written); why it could not be written whole, if so
// (a row that is no row of the record format, a signal the class lacks, a failed write).
std::optional<QString>
writeTable(const std::function<std::variant<std::unique_ptr<QIODevice>, QString>()>& open,
           const TableOptions& options,
           const std::function<std::optional<QString>(const QList<QByteArray>&)>& write);

} // namespace kavlet::bench
