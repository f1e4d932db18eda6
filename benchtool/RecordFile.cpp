/*
 * Puts rows into a newly made file through plain POSIX calls, so that a short write can be
 * measured and undone. create opens the descriptor and writes the header, and has to succeed
 * before append is given rows. Both go through writeAll, whose count shows a shortfall and whose
 * errno reason puts into words. bytes_ counts header and whole rows, and is the length append cuts
 * back to.
 */
#include "benchtool/RecordFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kavlet::bench {

namespace {

QString reason(int error) {
    switch (error) {
    case ENOSPC:
        return QStringLiteral("the disk is full");
    case EFBIG:
        return QStringLiteral("the file reached the largest size allowed");
    case EDQUOT:
        return QStringLiteral("the disk quota is used up");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

// Writes all of data, or as much as fits; returns how much went and sets errno on failure.
qint64 writeAll(int fd, const char* data, qint64 size) {
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so one is given for the callers to report.
            if (n == 0)
                errno = ENOSPC;
            break;
        }
        done += n;
    }
    return done;
}

} // namespace

RecordFile::~RecordFile() {
    close();
}

std::optional<QString> RecordFile::create(const QString& path, const QByteArray& header) {
    const QByteArray name = QFile::encodeName(path);
    fd_ = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0)
        return errno == EEXIST
                   ? QStringLiteral("%1 exists; a recording goes to a new file only").arg(path)
                   : QStringLiteral("cannot write %1: %2").arg(path, reason(errno));
    if (writeAll(fd_, header.constData(), header.size()) != header.size()) {
        // The text is made first, as close and unlink may change errno.
        const QString why = QStringLiteral("cannot write %1: %2").arg(path, reason(errno));
        close();
        ::unlink(name.constData());
        return why;
    }
    bytes_ = header.size();
    return std::nullopt;
}

std::optional<QString> RecordFile::append(const QList<QByteArray>& rows) {
    if (rows.isEmpty())
        return std::nullopt;
    const QByteArray batch = rows.join();
    const qint64 written = writeAll(fd_, batch.constData(), batch.size());
    if (written == batch.size()) {
        rows_ += rows.size();
        bytes_ += written;
        return std::nullopt;
    }
    const int error = errno;
    // Keep the rows that went whole, and cut off the one that did not.
    qint64 whole = 0;
    // With rows of 100, 120 and 90 bytes and 250 written, two rows (220 bytes) stay and 30 bytes
    // are cut off.
    for (const QByteArray& row : rows) {
        if (whole + row.size() > written)
            break;
        whole += row.size();
        ++rows_;
    }
    bytes_ += whole;
    // ftruncate leaves the file position where it was; without the seek, the next batch would land
    // behind a gap of zero bytes.
    if (::ftruncate(fd_, bytes_) != 0 || ::lseek(fd_, bytes_, SEEK_SET) < 0)
        return QStringLiteral("%1, and the last row could not be cut off: %2")
            .arg(reason(error), reason(errno));
    return reason(error);
}

void RecordFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close, such as the destructor's, do nothing.
    fd_ = -1;
}

} // namespace kavlet::bench
