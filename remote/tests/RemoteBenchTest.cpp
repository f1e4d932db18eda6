// kavlet-bench against a program on boards of another machine: the program's own socket serves
// its window, and what would change a board goes to the board host that serves it, as far as
// the broker lets the program's login.
#include "contract/KavletSpatial.h"
#include "remote/RemoteBackend.h"
#include "remote/tests/support/TestBroker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>

namespace {

using kavlet::remote::RemoteBackend;
using kavlet::remote::testing::HostProcess;
using kavlet::remote::testing::TestBroker;
using kavlet::remote::testing::waitUntil;

// Generous bounds for a loaded machine; each wait ends as soon as its condition holds.
constexpr int StartMs = 15000;
// Bounds the polling in waitForWindow. A round there starts a kavlet-bench process, so PollMs is
// the pause between rounds, not their period.
constexpr int WindowMs = 10000;
constexpr int PollMs = 50;

const QString Attached = QStringLiteral("KavletSpatial Attached");
// Compared whole with the label's text, so the space at the end counts.
const QString Detached = QStringLiteral("Attach a KavletSpatial ");

// An exit code of -1 means that the tool crashed or never finished, which keeps both apart from
// the 1 of a refusal.
struct Result {
    int exitCode = -1;
    QString out, err;
};

// tiltview started on the test broker under a login, with a runtime directory of its own.
class RemoteBench : public ::testing::Test {
protected:
    // The program is not started here, since the login it runs under is the choice of each test.
    void SetUp() override {
        ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
        ASSERT_TRUE(runtime.isValid());
        host.start();
    }

    // Also called by hand between the cases of one test, so it must do nothing when there is no
    // program or it has already ended.
    void TearDown() override {
        if (program && program->state() != QProcess::NotRunning) {
            program->kill();
            program->waitForFinished(5000);
        }
    }

    // Started with the login's environment and listening for the bench, or the test fails.
    void startProgram(QProcessEnvironment environment) {
        // A runtime directory of the test's own keeps its socket apart from those of other
        // programs on the machine; the offscreen platform needs no display.
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Kept for bench(), which has to look in the same runtime directory to find the socket.
        environment_ = environment;
        program = std::make_unique<QProcess>();
        program->setProcessEnvironment(environment);
        program->setStandardOutputFile(QProcess::nullDevice());
        program->start(QStringLiteral(KAVLET_TILTVIEW_PROGRAM), {});
        // A failed ASSERT leaves just this helper; the callers follow it with an ASSERT of their
        // own, which ends the test.
        ASSERT_TRUE(program->waitForStarted(StartMs));
        // The process id is part of the name, so the path can be built only once the program runs:
        // process 4321 gives "kavlet-bench.tiltview.4321".
        socketPath = runtime.path() + QStringLiteral("/kavlet-bench.tiltview.") +
                     QString::number(program->processId());
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socketPath); }, StartMs))
            << "tiltview on remote boards opened no bench socket";
    }

    Result bench(const QStringList& args) {
        QProcess tool;
        tool.setProcessEnvironment(environment_);
        tool.start(QStringLiteral(KAVLET_BENCH_PROGRAM), args);
        Result result;
        // kavlet-bench's own waits are bounded; one that hangs fails here.
        if (!tool.waitForFinished(30000)) {
            // The second wait reaps the killed process before QProcess is destroyed; the exit code
            // stays at -1.
            tool.kill();
            tool.waitForFinished();
            result.err = QStringLiteral("kavlet-bench did not finish");
            return result;
        }
        // exitCode() means nothing after a crash, so the exit status is asked first.
        result.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
        result.out = QString::fromUtf8(tool.readAllStandardOutput());
        result.err = QString::fromUtf8(tool.readAllStandardError());
        return result;
    }

    // Empty when the command failed, which waitForWindow takes for "not yet" and tries again.
    QJsonObject dump() {
        const Result result = bench({QStringLiteral("dump"), QStringLiteral("tiltview")});
        return result.exitCode == 0 ? QJsonDocument::fromJson(result.out.toUtf8()).object()
                                    : QJsonObject();
    }

    static QString shown(const QJsonObject& dump, const QString& control) {
        const QJsonObject entry =
            dump.value(QStringLiteral("controls")).toObject().value(control).toObject();
        // A caption wins even when it is empty; a control that the dump lacks gives an empty
        // string.
        return entry.contains(QStringLiteral("caption"))
                   ? entry.value(QStringLiteral("caption")).toString()
                   : entry.value(QStringLiteral("text")).toString();
    }

    // The window is looked at before the deadline is, so at least one dump is judged however slow
    // the machine. The deadline does not interrupt a dump under way, so the wait can run over by
    // one.
    bool waitForWindow(const std::function<bool(const QJsonObject&)>& expected) {
        QDeadlineTimer deadline(WindowMs);
        do {
            const QJsonObject window = dump();
            if (!window.isEmpty() && expected(window))
                return true;
            QThread::msleep(PollMs);
        } while (!deadline.hasExpired());
        return false;
    }

    bool waitForMessage(const QString& message) {
        return waitForWindow([&](const QJsonObject& window) {
            return shown(window, QStringLiteral("lblMessage")) == message;
        });
    }

    // The order matters: the host is made from the broker, and members are destroyed in reverse,
    // so the host goes before its broker and the program before its runtime directory.
    TestBroker broker;
    HostProcess host{broker, {"--class", "KavletSpatial"}};
    QTemporaryDir runtime;
    QProcessEnvironment environment_;
    std::unique_ptr<QProcess> program;
    QString socketPath;
};

// The window's side needs no right on the broker: any login's program answers dump,
// screenshot and answer on a socket as private as a program's on its own boards.
TEST_F(RemoteBench, DumpScreenshotAndAnswerReachAProgramOnRemoteBoards) {
    startProgram(broker.viewerEnvironment());
    // The word struct is needed, as a function of the same name hides the type.
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(socketPath).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, geteuid());
    // Masks the rights of group and others and ignores the file type bits: mode 0600 leaves 0,
    // while 0755 would leave 055 and fail.
    EXPECT_EQ(info.st_mode & 077, 0u)
        << "others may reach the socket: " << std::oct << info.st_mode;

    // The labels checked below have the board's values only once it is attached.
    ASSERT_TRUE(waitForMessage(Attached));
    const QJsonObject window = dump();
    EXPECT_EQ(window.value(QStringLiteral("program")).toString(), QStringLiteral("tiltview"));
    EXPECT_EQ(shown(window, QStringLiteral("lblSerialNumber")),
              QStringLiteral("SerialNumber : 302210"));

    const QString picture = runtime.filePath(QStringLiteral("window.png"));
    const Result taken = bench({QStringLiteral("screenshot"), QStringLiteral("tiltview"), picture});
    ASSERT_EQ(taken.exitCode, 0) << taken.err.toStdString();
    // Loading the file back shows that it holds a whole picture and not merely that something was
    // written.
    const QImage image(picture);
    EXPECT_FALSE(image.isNull());
    EXPECT_GT(image.width(), 100);

    const Result answered = bench({QStringLiteral("answer"), QStringLiteral("tiltview")});
    EXPECT_EQ(answered.exitCode, 0) << answered.err.toStdString();

    // The board it follows, and where it is served.
    const Result listed = bench({QStringLiteral("list"), QStringLiteral("--json")});
    const QJsonArray programs =
        QJsonDocument::fromJson(listed.out.toUtf8()).object().value("programs").toArray();
    // The runtime directory is this test's own, so exactly one program can be listed.
    ASSERT_EQ(programs.size(), 1) << listed.out.toStdString() << listed.err.toStdString();
    const QJsonArray boards = programs[0].toObject().value("boards").toArray();
    ASSERT_EQ(boards.size(), 1);
    const QJsonObject board = boards[0].toObject();
    // Two names for one board: "spatial" is what the program calls it, "KavletSpatial" what the
    // host serves it as.
    EXPECT_EQ(board.value("board").toString(), QStringLiteral("spatial"));
    EXPECT_EQ(board.value("host").toString(), broker.hostId());
    EXPECT_EQ(board.value("hostBoard").toString(), QStringLiteral("KavletSpatial"));
    EXPECT_EQ(board.value("serial").toInteger(), 302210);
    EXPECT_TRUE(board.value("attached").toBool());
    const Result told = bench({QStringLiteral("list")});
    EXPECT_TRUE(told.out.contains("    the board KavletSpatial of the board host " +
                                  broker.hostId() + "\n"))
        << told.out.toStdString();
}

// With a login that has the right, detach, attach and set reach the host's board, and a
// detach or attach has reached the window when the command returns.
TEST_F(RemoteBench, DetachAttachAndSetReachTheHostAndShowInTheWindow) {
    startProgram(broker.benchEnvironment());
    ASSERT_TRUE(waitForMessage(Attached));

    const Result detached = bench({QStringLiteral("detach")});
    ASSERT_EQ(detached.exitCode, 0) << detached.err.toStdString();
    EXPECT_TRUE(detached.out.contains(QStringLiteral("spatial: KavletSpatial, serial 302210, "
                                                     "unplugged")))
        << detached.out.toStdString();
    // A single dump with no waiting: it would fail if detach returned before the window had
    // changed.
    EXPECT_EQ(shown(dump(), QStringLiteral("lblMessage")), Detached);

    // A serial number other than the first one, so the label proves that this attach arrived and
    // is not left over from before.
    const Result attached = bench({QStringLiteral("attach"), QStringLiteral("--serial"), "4242"});
    ASSERT_EQ(attached.exitCode, 0) << attached.err.toStdString();
    const QJsonObject window = dump();
    EXPECT_EQ(shown(window, QStringLiteral("lblMessage")), Attached);
    EXPECT_EQ(shown(window, QStringLiteral("lblSerialNumber")),
              QStringLiteral("SerialNumber : 4242"));

    for (const auto& [input, value] : {std::pair{"rockAmplitude", "0"}, {"pitch", "30"}}) {
        const Result set = bench({QStringLiteral("set"), input, value});
        ASSERT_EQ(set.exitCode, 0) << set.err.toStdString();
    }
    // Polled, unlike detach and attach, because set may return before the window follows. The last
    // character is cut off so that the rest reads as a number: 29.6 is 0.4 away and passes, while
    // text that is no number reads as 0 and keeps the wait going.
    EXPECT_TRUE(waitForWindow([](const QJsonObject& shownNow) {
        const QString pitch = shown(shownNow, QStringLiteral("pitchAngleTxt"));
        return std::abs(pitch.chopped(1).toDouble() - 30) < 1;
    })) << "the window never showed the pitch set at the host";

    const Result error = bench({QStringLiteral("error"), QStringLiteral("overheated")});
    EXPECT_EQ(error.exitCode, 0) << error.err.toStdString();
}

// What is refused, by the broker, the host or the program, says so on stderr and ends at once
// or within the call's bound; the window goes on.
TEST_F(RemoteBench, ARefusedOrSilentHostIsAClearError) {
    struct Case {
        const char* name;
        bool benchLogin;
        std::function<void(HostProcess&)> before;
        bool seenGoing; // the window shows the host gone before the command
        QStringList command;
        QString told;
    };
    // With a host named testhost this is "kavlet/v1/KavletSpatial/testhost/KavletSpatial/bench":
    // class, host and board, then the request's own level.
    const QString topic =
        QStringLiteral("kavlet/v1/KavletSpatial/%1/KavletSpatial/bench").arg(broker.hostId());
    // The last two cases differ in what the program can know. A frozen host says nothing, so the
    // call has to run into its 1000 ms; one that said goodbye is known to be offline, so the
    // refusal needs no waiting.
    const Case cases[] = {
        {"a login without the bench right",
         false,
         {},
         false,
         {"detach"},
         "does not let this login publish on " + topic},
        {"an input the board lacks",
         true,
         {},
         false,
         {"set", "bogus", "1"},
         "the board host " + broker.hostId() + " refused: KavletSpatial has no input \"bogus\""},
        {"a stream, which stays on the host's machine",
         true,
         {},
         false,
         {"record", "out.csv"},
         "record, plot or replay it with kavlet-bench on the host's machine"},
        {"a frozen host",
         true,
         [](HostProcess& h) { h.freeze(); },
         false,
         {"detach"},
         "The board host " + broker.hostId() + " did not answer within 1000 ms"},
        {"a host that said goodbye",
         true,
         [](HostProcess& h) { h.terminate(); },
         true,
         {"detach"},
         "The board host " + broker.hostId() + " is offline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.start();
        startProgram(c.benchLogin ? broker.benchEnvironment() : broker.viewerEnvironment());
        ASSERT_TRUE(waitForMessage(Attached));
        // An empty function tests false; calling it would throw.
        if (c.before)
            c.before(host);
        if (c.seenGoing) {
            // Without this wait the command could overtake the goodbye and end in another error
            // than the one expected.
            ASSERT_TRUE(waitForMessage(Detached));
        }
        const Result refused = bench(c.command);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_TRUE(refused.err.startsWith(QStringLiteral("kavlet-bench: spatial")))
            << refused.err.toStdString();
        EXPECT_TRUE(refused.err.contains(c.told)) << refused.err.toStdString();
        EXPECT_EQ(program->state(), QProcess::Running);
        // Where `before` froze or ended the host, the label says nothing about the refusal, so it
        // is checked just for cases that left the host alone.
        if (!c.before) {
            EXPECT_EQ(shown(dump(), QStringLiteral("lblMessage")), Attached)
                << "a refused request changed the board";
        }
        // Host and program both end with the round, so a host frozen or gone in one case does not
        // reach the next. After the last round the fixture calls TearDown again and finds nothing
        // running.
        host.kill();
        TearDown();
    }
}

// The host carries out over the broker only what a person at the board would do; a replay or
// a stream holds a bench connection, and a wait would hold the host.
TEST(RemoteBenchHost, RefusesWhatItDoesNotCarry) {
    TestBroker broker;
    ASSERT_TRUE(broker.problem().isEmpty()) << broker.problem().toStdString();
    HostProcess host{broker, {"--class", "KavletSpatial"}};
    host.start();
    // The bench login may publish requests, so the refusals below come from the host and not from
    // the broker.
    RemoteBackend remote{broker.benchLogin()};
    kavlet::KavletSpatial spatial(remote.createLink(kavlet::KavletSpatial::info(), "spatial"),
                                  nullptr);
    // Made before Open(), so an attach that comes at once is counted too.
    QSignalSpy attaches(&spatial, &kavlet::KavletSpatial::OnAttach);
    spatial.Open();
    ASSERT_TRUE(waitUntil([&] { return attaches.count() > 0; }, StartMs));
    const QString key =
        QStringLiteral("kavlet/v1/KavletSpatial/%1/KavletSpatial").arg(broker.hostId());
    // Two rows use operations that the host does carry out, attach and detach, and are refused for
    // the extra field: "wait" in one, "board" in the other.
    const QJsonObject refusedRequests[] = {
        {{"op", "replay"}, {"on", true}},
        {{"op", "subscribe"}},
        {{"op", "attach"}, {"wait", 5000}},
        {{"op", "detach"}, {"board", "KavletSpatial"}},
        {{"op", "dump"}},
    };
    for (const QJsonObject& request : refusedRequests) {
        SCOPED_TRACE(QJsonDocument(request).toJson().toStdString());
        const auto reply = remote.benchRequest(key, request);
        // An object is the host's own answer, a refusal included; a string means that the request
        // got none. std::get below would throw on the wrong one.
        ASSERT_TRUE(std::holds_alternative<QJsonObject>(reply))
            << std::get<QString>(reply).toStdString();
        const QJsonObject answer = std::get<QJsonObject>(reply);
        EXPECT_FALSE(answer.value("ok").toBool());
        EXPECT_TRUE(
            answer.value("error").toString().contains("takes detach, attach, set and error"));
    }
    // The refused detach must not have been carried out in part: the board's state is still
    // attached after all five requests.
    EXPECT_TRUE(remote.board(key)->stateAttached) << "a refused request changed the board";
}

} // namespace
