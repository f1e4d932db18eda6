// Files that options name, read with a bound: regular files only, none of which can block the
// program or fill its memory.
#include "options/OptionFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sys/stat.h>
#include <thread>

namespace kavlet::options {
namespace {

constexpr qint64 kMax = 1000;

// The read on a thread of its own, so that one that blocks fails the test instead of hanging
// it (the thread is left to the end of the process).
std::optional<std::variant<QByteArray, QString>> readWithin(const QString& path, int ms) {
    auto done = std::make_shared<std::promise<std::variant<QByteArray, QString>>>();
    std::future<std::variant<QByteArray, QString>> result = done->get_future();
    std::thread([done, path] { done->set_value(readOptionFile("--file", path, kMax)); }).detach();
    if (result.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

class OptionFile : public ::testing::Test {
protected:
    QString make(const QString& name, qint64 size) {
        QFile file(dir_.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(file.resize(size)); // sparse: no disk for the large ones
        return file.fileName();
    }
    QTemporaryDir dir_;
};

TEST_F(OptionFile, RefusesWhatIsNoRegularFileOfBoundedSize) {
    const QString fifo = dir_.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir_.path()).mkdir("folder"));
    const QString link = dir_.filePath("zero-link");
    ASSERT_TRUE(QFile::link("/dev/zero", link));
    const struct {
        QString path;
        const char* why;
    } cases[] = {
        {"/dev/zero", "it is no regular file"},
        {fifo, "it is no regular file"},
        {dir_.filePath("folder"), "it is no regular file"},
        {link, "it is no regular file"},
        {make("large", kMax + 1), "it is larger than 1000 bytes"},
        {make("huge", qint64(1) << 40), "it is larger than 1000 bytes"},
        {dir_.filePath("missing"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto read = readWithin(c.path, 5000);
        ASSERT_TRUE(read) << c.path.toStdString() << " blocked";
        const QString* problem = std::get_if<QString>(&*read);
        ASSERT_NE(problem, nullptr) << "read " << c.path.toStdString();
        EXPECT_EQ(*problem, QStringLiteral("--file: cannot read %1: %2").arg(c.path, c.why));
    }
}

TEST_F(OptionFile, ReadsARegularFileUpToTheBound) {
    QFile written(dir_.filePath("written"));
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    written.write(QByteArray(kMax, 'x'));
    written.close();
    const QString link = dir_.filePath("link");
    ASSERT_TRUE(QFile::link(written.fileName(), link));
    const struct {
        QString path;
        QByteArray contents;
    } cases[] = {
        {make("empty", 0), {}},
        {written.fileName(), QByteArray(kMax, 'x')},
        {link, QByteArray(kMax, 'x')},
    };
    for (const auto& c : cases) {
        const auto read = readWithin(c.path, 5000);
        ASSERT_TRUE(read) << c.path.toStdString() << " blocked";
        const QByteArray* contents = std::get_if<QByteArray>(&*read);
        ASSERT_NE(contents, nullptr) << std::get<QString>(*read).toStdString();
        EXPECT_EQ(*contents, c.contents) << c.path.toStdString();
    }
}

} // namespace
} // namespace kavlet::options
