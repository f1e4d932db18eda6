// The simulated boards' side of the bench, in this process: when its socket opens, where,
// with what access, and the names it goes by.
#include "benchserver/BenchProtocol.h"
#include "benchserver/BenchServer.h"
#include "contract/Controls.h"
#include "contract/KavletStepper.h"
#include "defaults/BoardDefaults.h"
#include "testing/ScriptedBackend.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include <sys/stat.h>

namespace {

using kavlet::bench::parseSocketFileName;
using kavlet::bench::programName;
using kavlet::bench::socketDirectory;

mode_t modeOf(const QString& path) {
    struct stat info {};
    return lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

// Points the runtime directory elsewhere for one test.
class RuntimeDirectory {
public:
    explicit RuntimeDirectory(const QString& path)
        : saved_(qgetenv("XDG_RUNTIME_DIR")) {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path));
    }
    ~RuntimeDirectory() { qputenv("XDG_RUNTIME_DIR", saved_); }

private:
    QByteArray saved_;
};

TEST(BenchProtocol, SocketNamesGiveProgramAndProcess) {
    const auto name = parseSocketFileName("kavlet-bench.axisdesk.4242");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->program, "axisdesk");
    EXPECT_EQ(name->pid, 4242);
    EXPECT_EQ(kavlet::bench::socketFileName("axisdesk", 4242), "kavlet-bench.axisdesk.4242");
    for (const char* other :
         {"kavlet-bench.axisdesk", "kavlet-bench..12", "kavlet-bench.axis desk.12",
          "kavlet-bench.axisdesk.12x", "kavlet-bench.axisdesk.0", "kavlet-bench.axisdesk.",
          "kavlet-bench.axisdesk.12345678901", "other.axisdesk.12", "kavlet-bench.axisdeskXYZ123"})
        EXPECT_FALSE(parseSocketFileName(other)) << other;
}

TEST(BenchProtocol, ProgramNamesArePlainWords) {
    EXPECT_EQ(programName("axisdesk"), "axisdesk");
    EXPECT_EQ(programName("axis desk/../1"), "axis_desk____1");
    EXPECT_EQ(programName(""), "program");
    EXPECT_EQ(programName(QString(100, 'a')).size(), 64);
}

TEST(BenchProtocol, AMissingRuntimeDirectoryIsMadePrivate) {
    QTemporaryDir parent;
    const QString path = parent.filePath("runtime");
    RuntimeDirectory runtime(path);
    const auto directory = socketDirectory();
    ASSERT_TRUE(std::holds_alternative<kavlet::bench::SocketDirectory>(directory))
        << std::get<QString>(directory).toStdString();
    EXPECT_EQ(std::get<kavlet::bench::SocketDirectory>(directory).path, path);
    EXPECT_TRUE(S_ISDIR(modeOf(path)));
    EXPECT_EQ(modeOf(path) & 0777, 0700u);
}

TEST(BenchProtocol, ARuntimeDirectoryOthersCanReachIsRefused) {
    QTemporaryDir parent;
    const QString open = parent.filePath("open");
    ASSERT_TRUE(QDir().mkdir(open));
    ASSERT_EQ(chmod(QFile::encodeName(open).constData(), 0755), 0);
    const QString file = parent.filePath("file");
    QFile(file).open(QIODevice::WriteOnly);
    const QString link = parent.filePath("link");
    ASSERT_TRUE(QFile::link(parent.path(), link));
    const struct {
        QString path;
        const char* why;
    } refused[] = {{open, "is open to other users"},
                   {file, "is not a directory"},
                   {link, "is not a directory"},
                   {parent.filePath("missing/deeper"), "cannot make"},
                   {"relative/dir", "no absolute path"}};
    for (const auto& r : refused) {
        RuntimeDirectory runtime(r.path);
        const auto directory = socketDirectory();
        const QString* why = std::get_if<QString>(&directory);
        ASSERT_NE(why, nullptr) << r.path.toStdString();
        EXPECT_TRUE(why->contains(QLatin1String(r.why))) << why->toStdString();
    }
}

// The reply to one request, served by this process's own event loop.
QJsonObject ask(QLocalSocket& socket, const QByteArray& line) {
    socket.write(line + '\n');
    if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, 5000))
        return {};
    return QJsonDocument::fromJson(socket.readLine()).object();
}

TEST(BenchServer, OpensForTheFirstSimulatedBoardOnlyAndListsLiveBoards) {
    QTemporaryDir runtimeDir;
    RuntimeDirectory runtime(runtimeDir.path());
    QObject window;
    kavlet::defaults::installBoardDefaults();
    {
        kavlet::testing::ScriptedBackend scripted;
        // A scripted board's device object goes before its backend does.
        std::unique_ptr<kavlet::KavletStepper> scriptedStepper(
            kavlet::Controls::Add<kavlet::KavletStepper>("KavletCOM.KavletStepper", "Stepper",
                                                         &window));
        EXPECT_EQ(kavlet::sim::BenchServer::instance(), nullptr);
        EXPECT_TRUE(
            QDir(runtimeDir.path())
                .isEmpty(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot));
    }
    auto* stepper =
        kavlet::Controls::Add<kavlet::KavletStepper>("KavletCOM.KavletStepper", "Stepper", &window);
    kavlet::sim::BenchServer* server = kavlet::sim::BenchServer::instance();
    ASSERT_NE(server, nullptr);
    const QString expected = runtimeDir.filePath(kavlet::bench::socketFileName(
        programName(QCoreApplication::applicationName()), QCoreApplication::applicationPid()));
    EXPECT_EQ(server->socketPath(), expected);
    EXPECT_TRUE(S_ISSOCK(modeOf(expected)));
    EXPECT_EQ(modeOf(expected) & 077, 0u) << "others may reach the socket";

    QLocalSocket socket;
    socket.connectToServer(expected);
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.state() == QLocalSocket::ConnectedState; }));
    const QJsonArray boards = ask(socket, R"({"op":"list"})").value("boards").toArray();
    ASSERT_EQ(boards.size(), 1);
    EXPECT_EQ(boards[0].toObject().value("board").toString(), "Stepper");
    EXPECT_EQ(boards[0].toObject().value("open").toBool(true), false);

    // A board that goes with its device object is no longer listed, nor reachable.
    delete stepper;
    EXPECT_TRUE(ask(socket, R"({"op":"list"})").value("boards").toArray().isEmpty());
    EXPECT_TRUE(ask(socket, R"({"op":"detach"})")
                    .value("error")
                    .toString()
                    .contains("has no simulated boards"));
}

} // namespace
