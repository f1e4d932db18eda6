// The simulated boards' side of the bench, in this process: when its socket opens, where,
// with what access, and the names it goes by.
#include "benchserver/BenchProtocol.h"
#include "benchserver/BenchServer.h"
#include "contract/Controls.h"
#include "contract/KavletSpatial.h"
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
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <variant>

#include <sys/stat.h>

namespace {

using kavlet::bench::parseSocketFileName;
using kavlet::bench::programName;
using kavlet::bench::socketDirectory;

// lstat reports a symbolic link itself, not what it points to. A path that cannot be read gives 0,
// which has no type bits, so the S_ISDIR and S_ISSOCK checks fail on it.
mode_t modeOf(const QString& path) {
    struct stat info {};
    return lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

// Points the runtime directory elsewhere for one test.
class RuntimeDirectory {
public:
    // Only the variable changes; the directory need not exist, which lets a test see how a missing
    // one is handled. The old value comes back when the object goes out of scope, so declare it
    // after the QTemporaryDir it points to: the variable is then restored before the directory is
    // removed.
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
    // In turn: no process number, an empty program, a space in the program, a letter after the
    // number, process 0, an empty number, a number above 2147483647, another prefix, and no dot
    // between program and number.
    for (const char* other :
         {"kavlet-bench.axisdesk", "kavlet-bench..12", "kavlet-bench.axis desk.12",
          "kavlet-bench.axisdesk.12x", "kavlet-bench.axisdesk.0", "kavlet-bench.axisdesk.",
          "kavlet-bench.axisdesk.12345678901", "other.axisdesk.12", "kavlet-bench.axisdeskXYZ123"})
        EXPECT_FALSE(parseSocketFileName(other)) << other;
}

TEST(BenchProtocol, ProgramNamesArePlainWords) {
    EXPECT_EQ(programName("axisdesk"), "axisdesk");
    // The space and each of the four characters in "/../" become one underscore, so no path
    // separator or dot is left. Dots matter because they also divide the parts of a socket name.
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
    // The mask strips the file type bits that lstat returns along with the permissions.
    EXPECT_EQ(modeOf(path) & 0777, 0700u);
}

TEST(BenchProtocol, ARuntimeDirectoryOthersCanReachIsRefused) {
    QTemporaryDir parent;
    const QString open = parent.filePath("open");
    ASSERT_TRUE(QDir().mkdir(open));
    // The mode mkdir gives depends on the umask, so it is set outright: 0755 lets group and others
    // read and enter.
    ASSERT_EQ(chmod(QFile::encodeName(open).constData(), 0755), 0);
    const QString file = parent.filePath("file");
    QFile(file).open(QIODevice::WriteOnly);
    const QString link = parent.filePath("link");
    // The link leads to a directory that QTemporaryDir made private, so it would pass if the link
    // were followed. The refusal shows that the link itself is looked at.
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
        // get_if gives nullptr when the directory was accepted, so the assertion below stops
        // before the pointer is read.
        const QString* why = std::get_if<QString>(&directory);
        ASSERT_NE(why, nullptr) << r.path.toStdString();
        EXPECT_TRUE(why->contains(QLatin1String(r.why))) << why->toStdString();
    }
}

// The reply to one request, served by this process's own event loop.
QJsonObject ask(QLocalSocket& socket, const QByteArray& line) {
    // The newline ends the request. Server and client share this thread, so the wait has to run
    // the event loop; a blocking read would keep the server from answering. After five seconds
    // without a full line the result is an empty object, as it is for a reply that is not a JSON
    // object.
    socket.write(line + '\n');
    if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, 5000))
        return {};
    return QJsonDocument::fromJson(socket.readLine()).object();
}

// Has to run before anything else in the process makes a simulated board, since it expects no
// server at first and then a socket in its own directory. It goes from a scripted board, which
// opens nothing, to a simulated one, and ends with that board deleted while the client stays
// connected.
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
        // QDir::System makes the check count sockets, which a plain listing leaves out on Unix.
        EXPECT_TRUE(
            QDir(runtimeDir.path())
                .isEmpty(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot));
    }
    // The scripted backend went out of scope above, so this same call now makes a simulated board.
    auto* stepper =
        kavlet::Controls::Add<kavlet::KavletStepper>("KavletCOM.KavletStepper", "Stepper", &window);
    kavlet::sim::BenchServer* server = kavlet::sim::BenchServer::instance();
    ASSERT_NE(server, nullptr);
    const QString expected = runtimeDir.filePath(kavlet::bench::socketFileName(
        programName(QCoreApplication::applicationName()), QCoreApplication::applicationPid()));
    EXPECT_EQ(server->socketPath(), expected);
    EXPECT_TRUE(S_ISSOCK(modeOf(expected)));
    // 077 picks the group and other bits, so the owner's bits may be anything.
    EXPECT_EQ(modeOf(expected) & 077, 0u) << "others may reach the socket";

    QLocalSocket socket;
    socket.connectToServer(expected);
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.state() == QLocalSocket::ConnectedState; }));
    const QJsonArray boards = ask(socket, R"({"op":"list"})").value("boards").toArray();
    ASSERT_EQ(boards.size(), 1);
    EXPECT_EQ(boards[0].toObject().value("board").toString(), "Stepper");
    // The default of true makes a missing "open" field fail the check.
    EXPECT_EQ(boards[0].toObject().value("open").toBool(true), false);

    // A board that goes with its device object is no longer listed, nor reachable.
    delete stepper;
    EXPECT_TRUE(ask(socket, R"({"op":"list"})").value("boards").toArray().isEmpty());
    // The request names no board, so the server would take the only one; with none left it has to
    // refuse.
    EXPECT_TRUE(ask(socket, R"({"op":"detach"})")
                    .value("error")
                    .toString()
                    .contains("has no simulated boards"));
}

// Samples as a replay packs them: nine little-endian doubles, then two little-endian 32-bit
// integers, each sample.
QByteArray packed(const kavlet::SpatialSamples& samples) {
    // Nine doubles of 8 bytes and two integers of 4 make 80 bytes a sample. The loop index gives
    // both the reading and the axis: k = 5 is gyroRate[2], written at byte 40.
    QByteArray bytes;
    for (const kavlet::SpatialSample& s : samples) {
        char each[80];
        const double* readings[] = {s.accel, s.gyroRate, s.magField};
        for (int k = 0; k < 9; ++k)
            qToLittleEndian(readings[k / 3][k % 3], each + 8 * k);
        qToLittleEndian(s.stampSeconds, each + 72);
        qToLittleEndian(s.stampMicros, each + 76);
        bytes.append(each, sizeof each);
    }
    return bytes;
}

// The readings are chosen to show a lost bit: tenths and most of the fractions have no exact
// binary form, and 2 to the power -1000 - n is subnormal from n = 23 on. The microseconds stay
// within 0 to 999999 for the small n used here.
kavlet::SpatialSample sampleNumbered(int n) {
    kavlet::SpatialSample s{};
    for (int k = 0; k < 3; ++k) {
        s.accel[k] = 0.1 * n + k + 1e-17 * n;
        s.gyroRate[k] = -1.0 / (n + k + 3);
        s.magField[k] = std::ldexp(1.0, -1000 - n);
    }
    s.stampSeconds = n;
    s.stampMicros = 999999 - n;
    return s;
}

// The text goes in unescaped, and `more` has to start with its own comma. Without a board in
// `more` the request names none, which works only while the window has a single board.
QByteArray raiseLine(const QByteArray& base64, const QByteArray& more = {}) {
    return R"({"op":"raise","event":"OnSamplesReady","sampleBytes":")" + base64 + '"' + more + '}';
}

// A window with a simulated spatial board, and the bench server that opens with it.
class BenchServerOfASpatialBoard : public ::testing::Test {
protected:
    // The runtime directory is already set here, as members are built before SetUp runs. The tests
    // call handle() directly, so they need the server but no connection to its socket.
    void SetUp() override {
        kavlet::defaults::installBoardDefaults();
        spatial.reset(kavlet::Controls::Add<kavlet::KavletSpatial>("KavletCOM.KavletSpatial",
                                                                   "spatial", &window));
        server = kavlet::sim::BenchServer::instance();
        ASSERT_NE(server, nullptr);
    }

    QTemporaryDir runtimeDir;
    RuntimeDirectory runtime{runtimeDir.path()};
    QObject window;
    std::unique_ptr<kavlet::KavletSpatial> spatial;
    kavlet::sim::BenchServer* server = nullptr;
};

TEST_F(BenchServerOfASpatialBoard, APackedBatchRaisesTheSamplesBitForBitAndABadOneIsRefused) {
    spatial->Open();
    // A reply without "ok" counts as a failure, because toBool() falls back to false.
    const auto ok = [&](const QByteArray& line) {
        return server->handle(line).reply.value("ok").toBool();
    };
    ASSERT_TRUE(ok(R"({"op":"replay","on":true,"board":"spatial"})"));
    ASSERT_TRUE(ok(R"({"op":"detach","board":"spatial"})"));
    ASSERT_TRUE(ok(R"({"op":"attach","board":"spatial"})"));
    std::vector<kavlet::SpatialSamples> raised;
    QObject::connect(spatial.get(), &kavlet::KavletSpatial::OnSamplesReady,
                     [&](const kavlet::SpatialSamples& samples, int count) {
                         EXPECT_EQ(count, samples.size());
                         raised.push_back(samples);
                     });

    // One, two and three samples: base64 that ends in "=", in "==" and in neither.
    std::vector<kavlet::SpatialSamples> given;
    // 80 bytes leave 2 over when divided by 3, so the base64 ends in one "="; 160 leave 1 and end
    // in two; 240 leave none.
    for (int size = 1; size <= 3; ++size) {
        kavlet::SpatialSamples batch;
        // The batches hold samples 10, then 20 and 21, then 30 to 32. No number repeats, so a
        // mixed-up batch or sample would show.
        for (int i = 0; i < size; ++i)
            batch.append(sampleNumbered(10 * size + i));
        given.push_back(batch);
        const kavlet::sim::BenchOutcome outcome =
            server->handle(raiseLine(packed(batch).toBase64(), R"(,"board":"spatial")"));
        EXPECT_TRUE(outcome.reply.value("ok").toBool())
            << outcome.reply.value("error").toString().toStdString();
    }
    // The wait runs the event loop, so the test does not depend on whether the events are raised
    // inside handle() or after it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return raised.size() == given.size(); }, 5000));
    for (size_t b = 0; b < given.size(); ++b) {
        ASSERT_EQ(raised[b].size(), given[b].size());
        // Comparing bytes catches a change in the last bit and tells 0.0 from -0.0, which == would
        // not.
        for (qsizetype i = 0; i < given[b].size(); ++i)
            EXPECT_EQ(std::memcmp(&raised[b][i], &given[b][i], sizeof(kavlet::SpatialSample)), 0)
                << "batch " << b << ", sample " << i;
    }

    const QByteArray one = packed({sampleNumbered(1)});
    // Overwrites one field of a good sample. The type of the value sets how many bytes change, so
    // integers are passed as int32_t. Offset 16 is accel[2], 64 is magField[2], 72 the seconds and
    // 76 the microseconds.
    const auto spoiled = [&](int offset, auto value) {
        QByteArray bytes = one;
        qToLittleEndian(value, bytes.data() + offset);
        return bytes.toBase64();
    };
    // Each line breaks one rule. "@" is outside the base64 alphabet, and dropping the last of 108
    // characters leaves a length that is no multiple of four. 79 bytes are valid base64 but no
    // whole sample, and 1025 samples are one over the limit. The microseconds value of 1000000 is
    // one past the largest allowed.
    const struct {
        QByteArray line;
        const char* why;
    } refused[] = {
        {raiseLine("@" + one.toBase64().mid(1)), "sampleBytes is the base64 of 1 to 1024"},
        {raiseLine(one.toBase64().chopped(1)), "sampleBytes is the base64"},
        {raiseLine(one.left(79).toBase64()), "samples of 80 bytes"},
        {raiseLine(""), "sampleBytes is the base64"},
        {raiseLine(QByteArray(1025 * 80, '\0').toBase64()), "1 to 1024 samples"},
        {raiseLine(spoiled(16, std::numeric_limits<double>::quiet_NaN())), "sample 0 is not 9"},
        {raiseLine(spoiled(64, std::numeric_limits<double>::infinity())), "sample 0 is not 9"},
        {raiseLine(spoiled(72, std::int32_t{-1})), "sample 0 is not 9"},
        {raiseLine(spoiled(76, std::int32_t{1000000})), "sample 0 is not 9"},
        {raiseLine(one.toBase64(), R"(,"samples":[])"), "as samples or as sampleBytes"},
        {R"({"op":"raise","event":"OnSamplesReady","sampleBytes":7})", "sampleBytes is the"},
    };
    // These requests name no board, so they have to run before the stepper below is added. The
    // printed line is cut because the one with 1025 samples has more than 109000 characters.
    for (const auto& r : refused) {
        const QJsonObject reply = server->handle(r.line).reply;
        EXPECT_FALSE(reply.value("ok").toBool(true)) << r.line.left(120).toStdString();
        EXPECT_TRUE(reply.value("error").toString().contains(QLatin1String(r.why)))
            << reply.value("error").toString().toStdString();
    }
    // Only a batch's event takes a batch.
    std::unique_ptr<kavlet::KavletStepper> stepper(kavlet::Controls::Add<kavlet::KavletStepper>(
        "KavletCOM.KavletStepper", "Stepper", &window));
    // With two boards in the window, the request has to name the one it means.
    EXPECT_EQ(server
                  ->handle(R"({"op":"raise","board":"Stepper","event":"OnPositionChange",)"
                           R"("sampleBytes":")" +
                           one.toBase64() + "\"}")
                  .reply.value("error")
                  .toString(),
              "OnPositionChange takes no samples");
    // Lets anything a refused request might have queued be delivered before the batches are
    // counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(raised.size(), given.size()) << "a refused batch raised nothing";
}

TEST_F(BenchServerOfASpatialBoard, AQuietRequestIsAnsweredOnlyWhenRefused) {
    // The second column is what the outcome reports, not what was asked: a refused request comes
    // back as not quiet, so the client gets to hear of it. The number 1 in place of true is itself
    // a reason to refuse.
    const struct {
        QByteArray line;
        bool quiet;
        bool ok;
    } cases[] = {
        {R"({"op":"list","quiet":true})", true, true},
        {R"({"op":"list","quiet":false,"id":3})", false, true},
        {R"({"op":"list"})", false, true},
        {R"({"op":"detach","quiet":true,"id":4,"board":"nobody"})", false, false},
        {R"({"op":"list","quiet":1})", false, false},
    };
    for (const auto& c : cases) {
        // The outcome carries a reply even when it is quiet, so "ok" can be checked in each case.
        const kavlet::sim::BenchOutcome outcome = server->handle(c.line);
        EXPECT_EQ(outcome.quiet, c.quiet) << c.line.toStdString();
        EXPECT_EQ(outcome.reply.value("ok").toBool(), c.ok) << c.line.toStdString();
    }
    // A refusal names its request.
    EXPECT_EQ(server->handle(R"({"op":"detach","quiet":true,"id":4,"board":"nobody"})")
                  .reply.value("id")
                  .toInt(),
              4);
}

} // namespace
