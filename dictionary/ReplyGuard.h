#pragma once

#include <QByteArrayView>
#include <QString>
#include <QVector>

namespace kavlet::dictionary {

// Follows the replies a peer sends before they reach the reply reader, and refuses what no
// Redis reply to this program's commands can be: a reply of more than maxBytes, or of more
// than maxItems strings, numbers and arrays in all, or a byte that starts no reply. The reader
// would otherwise buffer any reply whole, and make room for any number of elements an array
// announces before a single one has come.
class ReplyGuard {
public:
    ReplyGuard(qint64 maxBytes, qint64 maxItems);

    // Takes the next bytes of the stream. Gives how many of them, from the front, end with the
    // last reply they complete (0 when none ends in them), so that a reader sees whole replies
    // only; or -1, with error() saying why, when they break a limit. After -1 the stream is
    // broken for good.
    qsizetype feed(QByteArrayView bytes);
    const QString& error() const { return error_; }

private:
    enum class State { Type, Line, Bulk };
    enum class Line { Simple, BulkLength, ArrayLength };

    bool startItem(char type);
    // The digits of a length line, as they come; false for anything else in it.
    bool readLength(const char* from, const char* to);
    bool endLine();
    void endItem();
    bool fail(const QString& why);

    const qint64 maxBytes_;
    const qint64 maxItems_;
    State state_ = State::Type;
    Line line_ = Line::Simple;
    qint64 length_ = 0; // of a length line read so far
    int digits_ = 0;
    bool negative_ = false;
    qint64 bulkLeft_ = 0;   // bytes of a string still to come, its CRLF included
    QVector<qint64> open_;  // elements still to come of each array being read, innermost last
    qint64 replyBytes_ = 0; // of the reply being read
    qint64 replyItems_ = 0;
    bool replyEnded_ = false;
    QString error_;
};

} // namespace kavlet::dictionary
