#pragma once

#include "boards/SimulatedBoard.h"

#include <QByteArray>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace kavlet::sim {

// One line of a watch stream: what a board did, as a JSON object (see benchserver/README.md).
// `monotonicUs` and `wallUs` are the time it happened on the monotonic clock and since the
// epoch, in microseconds.
QByteArray encodeActivity(const SimulatedBoard& board, const BoardActivity& activity,
                          qint64 monotonicUs, qint64 wallUs);
void appendActivity(QByteArray& out, const SimulatedBoard& board, const BoardActivity& activity,
                    qint64 monotonicUs, qint64 wallUs);
// The line's time and the board's serial, the head of every line.
void appendHead(QByteArray& out, const SimulatedBoard& board, qint64 monotonicUs, qint64 wallUs);
// A "board" line: the board's model and its inputs (the counts it attaches with among them).
void appendBoard(QByteArray& out, const SimulatedBoard& board, qint64 monotonicUs, qint64 wallUs);

// Streams everything one board does to a client, one line each. Lines are written in small
// batches a few times a second. A client that reads slower than the board reports gets no
// more than a bounded backlog: beyond it lines are dropped and counted, and the next line
// that fits is preceded by a "lost" line with the count of rows dropped.
class BoardStream : public QObject, public BoardObserver {
public:
    static constexpr qsizetype MaxBacklogBytes = 8 * 1024 * 1024;
    static constexpr int FlushMs = 20;

    BoardStream(SimulatedBoard* board, QLocalSocket* socket, QObject* parent);
    ~BoardStream() override;

    void observe(const SimulatedBoard& board, const BoardActivity& activity) override;

private:
    void flush();
    qsizetype backlog() const { return pending_.size() + socket_->bytesToWrite(); }

    QPointer<SimulatedBoard> board_;
    QLocalSocket* socket_;
    QByteArray pending_;
    qint64 lost_ = 0;
    bool dropping_ = false;
    QTimer flush_;
};

} // namespace kavlet::sim
