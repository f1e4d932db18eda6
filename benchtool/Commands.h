#pragma once

#include "benchtool/Client.h"
#include "benchtool/Table.h"

#include <QString>

#include <optional>

// The commands of kavlet-bench that keep or play what a board reports (Record.cpp,
// Replay.cpp, Export.cpp). Each prints its own lines and returns the exit status.
namespace kavlet::bench {

struct RecordOptions {
    // How long to record; until Ctrl+C, SIGTERM or the program's end without it.
    std::optional<double> seconds;
    // A new numbered file when the one being written reaches this size or spans this time.
    qint64 rotateBytes = 0;
    qint64 rotateUs = 0;
    // The text of the marker row an empty line on the input writes.
    QString marker;
};

int record(Session& session, const QString& board, const QString& path,
           const RecordOptions& options);

// Checks the whole recording, then plays its events into the board at `speed` times their
// recorded pace, again and again with `loop`.
int replay(Session& session, const QString& board, const QString& path, double speed, bool loop);

// The table form of a recording (Table.h) to a new file.
int exportTable(const QString& recording, const QString& table, const TableOptions& options);

// Set by Ctrl+C and SIGTERM once stopOnSignals() is in place.
void stopOnSignals();
bool stopRequested();

} // namespace kavlet::bench
