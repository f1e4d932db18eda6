#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// A recording's file as it grows: made new (an existing file is never overwritten), and every
// batch of rows written at once, so what it holds is whole rows only. A write that fails (a
// full disk, a file-size limit) leaves the file cut back to its last whole row.
namespace kavlet::bench {

class RecordFile {
public:
    RecordFile() = default;
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    ~RecordFile();

    // Makes the file with its header, or says why not (the file exists, the path cannot be
    // written). A file that could not get its whole header is removed.
    std::optional<QString> create(const QString& path, const QByteArray& header);
    // Appends rows, each a whole CSV line, or says why the file could not take them all. The
    // rows that fitted whole stay and count.
    std::optional<QString> append(const QList<QByteArray>& rows);
    void close();

    qint64 rows() const { return rows_; }
    qint64 bytes() const { return bytes_; }

private:
    int fd_ = -1;
    qint64 rows_ = 0;
    qint64 bytes_ = 0;
};

} // namespace kavlet::bench
