#include "options/OptionFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavlet::options {

namespace {

constexpr qint64 kChunk = 64 * 1024;

class Descriptor {
public:
    explicit Descriptor(int fd)
        : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

QString sizeText(qint64 bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
    return QStringLiteral("%1 bytes").arg(bytes);
}

} // namespace

std::variant<QByteArray, QString> readOptionFile(const QString& option, const QString& path,
                                                 qint64 maxBytes) {
    const auto cannot = [&](const QString& why) {
        return QStringLiteral("%1: cannot read %2: %3").arg(option, path, why);
    };
    // Not blocking: opening a pipe for reading would wait for a writer.
    const Descriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0)
        return cannot(qt_error_string(errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return cannot(qt_error_string(errno));
    if (!S_ISREG(status.st_mode))
        return cannot(QStringLiteral("it is no regular file"));
    const QString tooLarge = QStringLiteral("it is larger than %1").arg(sizeText(maxBytes));
    if (status.st_size > maxBytes)
        return cannot(tooLarge);
    // Read to its end, which may lie further than its size said if it grows meanwhile.
    QByteArray contents;
    while (contents.size() <= maxBytes) {
        const qsizetype at = contents.size();
        contents.resize(at + kChunk);
        const ssize_t got = ::read(file.get(), contents.data() + at, kChunk);
        if (got < 0 && errno == EINTR) {
            contents.resize(at);
            continue;
        }
        if (got < 0)
            return cannot(qt_error_string(errno));
        contents.resize(at + got);
        if (got == 0)
            return contents;
    }
    return cannot(tooLarge);
}

} // namespace kavlet::options
