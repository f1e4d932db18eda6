// kavlet-bench against running programs: each test starts a program offscreen on its
// simulated board, drives it with the tool and reads the window back through its dump.
#include "benchtool/tests/BenchFixture.h"

#include "benchserver/BenchProtocol.h"
#include "boards/Simulator.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavlet::bench::testing {

namespace {

// How each program shows its board's state: the control, what it reads attached (a
// prefix) and after a detach, and where the serial number appears.
struct Case {
    // The name start() launches, the name the bench reports back, and the last part of the test's
    // own name.
    const char* program;
    // Handed to makeBoard(); when that gives null, the tests of this program are skipped.
    const char* progId;
    // Compared letter for letter with the bench's list and its error text, so "Stepper" and
    // "spatial" keep their own capitals.
    const char* board;
    const char* status;
    const char* attached;
    // Compared as a whole, unlike the attached text, so the space at the end of "Attach a
    // KavletSpatial " counts.
    const char* detached;
    const char* serial;       // nullptr when the window shows none
    const char* serialPrefix; // what stands before the number
};

// Tests further down pick rows by position: 0 is axisdesk, 3 is voltdesk and 4 is sweepdesk. A new
// program belongs at the end, or those indices have to move with it.
const Case cases[] = {
    {"axisdesk", "KavletCOM.KavletStepper", "Stepper", "lblMessage", "KavletStepper Attached",
     "Attach a KavletStepper", "lblSerialNumber", ""},
    {"tiltview", "KavletCOM.KavletSpatial", "spatial", "lblMessage", "KavletSpatial Attached",
     "Attach a KavletSpatial ", "lblSerialNumber", "SerialNumber : "},
    {"pulsedesk", "KavletCOM.KavletFrequencyCounter", "kavletFrequencyCounter", "attachF", "True",
     "False", "serialF", ""},
    {"voltdesk", "KavletCOM.KavletAnalog", "kavletAnalog", "attachF", "True", "False", "serialF",
     ""},
    {"sweepdesk", "KavletCOM.KavletAdvancedServo", "Servo", "lblMessage",
     "KavletAdvancedServo Attached", "Attach a KavletAdvancedServo", "lblSerialNumber", ""},
    {"acidview", "KavletCOM.KavletPHSensor", "PHSensor", "lblMessage", "KavletPHSensor Attached",
     "Attach a KavletPHSensor ", nullptr, nullptr},
    {"randangle", "KavletCOM.KavletServo", "Servo", "lblMessage",
     "Attached. Angle = ", "Unattached", nullptr, nullptr},
};

// GoogleTest takes letters, digits and underscores here and wants each name once, so a program
// with a hyphen in its name, or a second row for the same program, would need a name made
// differently.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.program;
}

// GoogleTest finds this through the namespace of Case and prints the program's name in failures;
// without it the struct would come out as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.program;
}

// A prefix is enough because randangle goes on after "Attached. Angle = " with more text.
bool showsAttached(const Case& c, const QJsonObject& window) {
    return BenchTest::shown(window, c.status).startsWith(QLatin1String(c.attached));
}

// Not the opposite of showsAttached(): a status text that matches neither string makes both false,
// so tests wait for the one they mean.
bool showsDetached(const Case& c, const QJsonObject& window) {
    return BenchTest::shown(window, c.status) == QLatin1String(c.detached);
}

// A missing or empty "boards" list gives an empty object, whose fields then read as false, 0 or
// empty text instead of crashing the test.
QJsonObject firstBoard(const QJsonObject& program) {
    return program.value(QStringLiteral("boards")).toArray().first().toObject();
}

// A program is driven once it is built and the simulator has its class of board.
bool canRun(const Case& c) {
    // The board is made only to learn whether the simulator can make it; the running program has
    // its own.
    return BenchTest::isBuilt(c.program) && sim::Simulator::makeBoard(c.progId) != nullptr;
}

// Runs each test once per row of cases, with that row's program already up and its window showing
// the board attached when the body begins.
class EveryProgram : public BenchTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        BenchTest::SetUp();
        // A skip or a fatal failure in SetUp() keeps the test body from running, so the bodies can
        // count on programs_.front().
        if (!canRun(GetParam()))
            GTEST_SKIP() << GetParam().program << " or its simulated board is not built";
        start(GetParam().program);
        // With no bench action at all, the board attaches on its own after Open.
        ASSERT_TRUE(waitForWindow([](const QJsonObject& w) {
            // GetParam() is static, which is why the lambda needs no capture.
            return showsAttached(GetParam(), w);
        })) << "the window never showed its board attached";
    }
};

TEST_P(EveryProgram, ListsTheProgramWithItsBoard) {
    const Case& c = GetParam();
    const QJsonObject program = boards();
    EXPECT_EQ(program.value("program").toString(), c.program);
    // The process id ties the reply to the very process the fixture started, not just to a program
    // of the same name.
    EXPECT_EQ(program.value("pid").toInteger(), programs_.front()->pid());
    const QJsonObject board = firstBoard(program);
    EXPECT_EQ(board.value("board").toString(), c.board);
    EXPECT_TRUE(board.value("class").toString().startsWith("Kavlet"));
    EXPECT_TRUE(board.value("attached").toBool());
    EXPECT_TRUE(board.value("inputs").isObject());

    // The same facts again, now from the text a person reads; the serial number and class come
    // from the JSON reply, so both outputs must agree.
    const Result listed = bench({"list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    EXPECT_TRUE(listed.out.contains(
        QStringLiteral("%1 (pid %2)").arg(c.program).arg(programs_.front()->pid())))
        << listed.out.toStdString();
    // The two leading spaces belong to the match: boards are indented under the line of their
    // program.
    EXPECT_TRUE(listed.out.contains(QStringLiteral("  %1: %2, serial %3, attached")
                                        .arg(c.board, board.value("class").toString())
                                        .arg(board.value("serial").toInteger())))
        << listed.out.toStdString();
}

TEST_P(EveryProgram, DetachAndAttachReachTheWindow) {
    const Case& c = GetParam();
    // No program is named here, which works while a single one is running; the attach below names
    // it, so both ways of addressing are covered.
    const Result detached = bench({"detach"});
    ASSERT_EQ(detached.exitCode, 0) << detached.err.toStdString();
    EXPECT_TRUE(detached.out.contains("unplugged")) << detached.out.toStdString();
    // The window is polled rather than read once, so the test does not depend on it having been
    // redrawn by the time the tool returns.
    EXPECT_TRUE(waitForWindow([&](const QJsonObject& w) { return showsDetached(c, w); }));
    EXPECT_FALSE(firstBoard(boards()).value("attached").toBool());

    const Result attached = bench({"attach", c.program});
    ASSERT_EQ(attached.exitCode, 0) << attached.err.toStdString();
    EXPECT_TRUE(attached.out.contains("attached")) << attached.out.toStdString();
    EXPECT_TRUE(waitForWindow([&](const QJsonObject& w) { return showsAttached(c, w); }));
}

TEST_P(EveryProgram, AnotherSerialNumberShowsAfterTheNextAttach) {
    const Case& c = GetParam();
    // A board that is plugged in refuses another attach, so it has to be unplugged before the
    // serial number can be given.
    ASSERT_EQ(bench({"detach"}).exitCode, 0);
    const Result attached = bench({"attach", "--serial", "424242"});
    ASSERT_EQ(attached.exitCode, 0) << attached.err.toStdString();
    EXPECT_EQ(firstBoard(boards()).value("serial").toInteger(), 424242);
    // The acidview and randangle windows show no serial number, so for them the bench's own list
    // is the only check.
    if (c.serial) {
        EXPECT_TRUE(waitForWindow([&](const QJsonObject& w) {
            // For tiltview the expected text is "SerialNumber : 424242".
            return shown(w, c.serial) == QLatin1String(c.serialPrefix) + QStringLiteral("424242");
        }));
    }
}

TEST_P(EveryProgram, AShortCycleEndsAttached) {
    const Case& c = GetParam();
    // Each round unplugs the board and plugs it back in, so three rounds leave it as it was at the
    // start.
    const Result cycled = bench({"cycle", "--every", "0.05", "--count", "3"});
    ASSERT_EQ(cycled.exitCode, 0) << cycled.err.toStdString();
    EXPECT_TRUE(cycled.out.contains("plugged back in 3 times")) << cycled.out.toStdString();
    EXPECT_TRUE(firstBoard(boards()).value("attached").toBool());
    EXPECT_TRUE(waitForWindow([&](const QJsonObject& w) { return showsAttached(c, w); }));
}

TEST_P(EveryProgram, RefusedRequestsChangeNothing) {
    const Case& c = GetParam();
    // Some inputs follow the simulation (a turning board's heading); the rest must stay.
    QJsonObject before = firstBoard(boards());
    // A second reading tells which inputs move on their own: those that differ between the two are
    // left out of the comparison.
    const QJsonObject again = firstBoard(boards());
    // Drops the inputs whose value differs from the second reading. With x at 1 in both and y at
    // 5, then 6, only x stays. Should a refused request alter x, the last reading loses x while
    // "before" still has it, so the comparison fails as it should.
    const auto settled = [&](QJsonObject board) {
        QJsonObject inputs = board.value("inputs").toObject();
        // keys() returns a list of its own, so removing entries from the object during the loop
        // does not disturb the iteration.
        for (const QString& key : inputs.keys())
            if (inputs.value(key) != again.value("inputs").toObject().value(key))
                inputs.remove(key);
        // toObject() gave a copy, so the trimmed inputs must be put back into the board.
        board["inputs"] = inputs;
        return board;
    };
    before = settled(before);
    // The first steady input by name; the fallback word keeps the command lines complete for a
    // board that has none.
    const QString input = before.value("inputs").toObject().keys().value(0, "input");
    // These command lines are well formed but cannot be carried out, which gives exit code 1; the
    // ones in BenchUsage cannot be followed at all and give 2. So "--serial 0" belongs here and
    // "--serial twelve" there. 99999999999 is a number too, but beyond 32 bits.
    const struct {
        QStringList args;
        int exitCode;
        const char* says;
    } refused[] = {
        {{"detach", "nosuchprogram"}, 1, "no program nosuchprogram is running"},
        {{"detach", "--board", "NoSuchBoard"}, 1, "has no board \"NoSuchBoard\""},
        {{"set", "noSuchInput", "1"}, 1, "has no input"},
        {{"set", input, "not-a-value"}, 1, ""},
        {{"set", input, "{\"x\": 1}"}, 1, ""},
        {{"attach"}, 1, "already plugged in"},
        {{"attach", "--serial", "0"}, 1, "\"serial\" is a whole number"},
        {{"attach", "--serial", "99999999999"}, 1, "\"serial\" is a whole number"},
        {{"error", ""}, 1, "\"description\" is one line"},
        {{"error", "two\nlines"}, 1, "\"description\" is one line"},
        {{"error", "--code", "99999999999", "text"}, 1, "\"code\" is a whole number"},
    };
    for (const auto& r : refused) {
        const Result result = bench(r.args);
        EXPECT_EQ(result.exitCode, r.exitCode) << r.args.join(' ').toStdString();
        EXPECT_TRUE(result.err.contains(QLatin1String(r.says)))
            << r.args.join(' ').toStdString() << ": " << result.err.toStdString();
    }
    EXPECT_EQ(settled(firstBoard(boards())), before)
        << QJsonDocument(before).toJson().toStdString();
    // The table also holds detach requests with a wrong program or board; the real board must
    // still be plugged in.
    EXPECT_TRUE(showsAttached(c, dump()));
}

TEST_P(EveryProgram, ErrorsNeedAnAttachedBoard) {
    const Case& c = GetParam();
    // Only acceptance is checked, since programs differ in what they do with the report: axisdesk
    // shows nothing, sweepdesk opens a message box.
    const Result reported = bench({"error", "--code", "7", "Overcurrent on motor 0"});
    EXPECT_EQ(reported.exitCode, 0) << reported.err.toStdString();
    ASSERT_EQ(bench({"detach"}).exitCode, 0);
    const Result refused = bench({"error", "Overcurrent on motor 0"});
    EXPECT_EQ(refused.exitCode, 1);
    // The refusal names the board, not the program.
    EXPECT_TRUE(refused.err.contains(QStringLiteral("%1 is not attached").arg(c.board)))
        << refused.err.toStdString();
}

TEST_P(EveryProgram, ScreenshotIsThePictureOfTheWindow) {
    // Written into the test's temporary directory, so the picture goes away with it.
    const QString out = runtime_.filePath("window.png");
    const Result taken = bench({"screenshot", out});
    ASSERT_EQ(taken.exitCode, 0) << taken.err.toStdString();
    const QImage picture(out);
    // QImage is null when the file is missing or cannot be decoded, so this covers both before the
    // size is looked at.
    ASSERT_FALSE(picture.isNull());
    EXPECT_GT(picture.width(), 100);
    EXPECT_GT(picture.height(), 100);
}

// Gives names such as Bench/EveryProgram.AShortCycleEndsAttached/axisdesk, which can be used to
// filter for one program.
INSTANTIATE_TEST_SUITE_P(Bench, EveryProgram, ::testing::ValuesIn(cases), caseName);

// The stepper's own inputs and models, which its window shows.
class Stepper : public BenchTest {
protected:
    void SetUp() override {
        BenchTest::SetUp();
        // Row 0 has to stay axisdesk, as the name is written out below while the texts to wait for
        // come from the row.
        if (!canRun(cases[0]))
            GTEST_SKIP() << "axisdesk is not built";
        start("axisdesk");
        ASSERT_TRUE(waitForWindow([](const QJsonObject& w) { return showsAttached(cases[0], w); }));
    }
};

// Counts of channels or motors are another model of the board: they take effect when it is
// plugged in next, never under a running window.
TEST_F(BenchTest, ACountOfChannelsOrMotorsChangesWithTheNextAttach) {
    // Each row pairs an input with the control that shows its count.
    const struct {
        const Case& program;
        const char* input;
        const char* count;
        const char* control;
    } counts[] = {{cases[3], "channels", "2", "numChannelsF"},
                  {cases[4], "motors", "3", "lblNumMotors"}};
    for (const auto& c : counts) {
        SCOPED_TRACE(c.program.program);
        // Goes on instead of skipping, so the other program is still tested when one is not built.
        if (!canRun(c.program))
            continue;
        // The first program keeps running during the second round, so each request has to name its
        // target, as name and process id joined by a dot: "voltdesk.1234".
        const QString program =
            QStringLiteral("%1.%2").arg(c.program.program).arg(start(c.program.program).pid());
        ASSERT_TRUE(waitForWindow([&](const QJsonObject& w) { return showsAttached(c.program, w); },
                                  program));
        const QString before = shown(dump(program), c.control);
        // Were the new count the one already shown, the checks below would pass without any
        // change.
        ASSERT_NE(before, c.count);
        ASSERT_EQ(bench({"set", program, c.input, c.count}).exitCode, 0);
        // The new count is accepted but must not show yet; only the detach and attach that follow
        // bring it in.
        EXPECT_EQ(shown(dump(program), c.control), before);
        ASSERT_EQ(bench({"detach", program}).exitCode, 0);
        ASSERT_EQ(bench({"attach", program}).exitCode, 0);
        EXPECT_TRUE(waitForWindow(
            [&](const QJsonObject& w) { return shown(w, c.control) == QLatin1String(c.count); },
            program));
    }
}

TEST_F(Stepper, DigitalInputsShowInTheirBoxes) {
    const Result set = bench({"set", "input2", "true"});
    ASSERT_EQ(set.exitCode, 0) << set.err.toStdString();
    // The tool repeats the input and its new value on success.
    EXPECT_TRUE(set.out.contains("input2=true")) << set.out.toStdString();
    EXPECT_TRUE(
        waitForWindow([](const QJsonObject& w) { return shown(w, "input2Chk") == "checked"; }));
    // The neighbouring box stays empty, so the request reached just the input it named.
    EXPECT_EQ(shown(dump(), "input1Chk"), "unchecked");
    // With three arguments after "set" the first is the program; with two, as above, it is left
    // out.
    ASSERT_EQ(bench({"set", "axisdesk", "input2", "false"}).exitCode, 0);
    EXPECT_TRUE(
        waitForWindow([](const QJsonObject& w) { return shown(w, "input2Chk") == "unchecked"; }));
}

TEST_F(Stepper, AnotherModelHidesTheCurrentLimit) {
    // A control that is not in the dump also reads as not visible, because toBool() on a missing
    // value is false.
    const auto visible = [](const QJsonObject& w, const char* control) {
        return w.value("controls").toObject().value(control).toObject().value("visible").toBool();
    };
    // Seeing the slider first proves the name is right, so its later absence means it was hidden.
    EXPECT_TRUE(visible(dump(), "CurrentLimSlider"));
    ASSERT_EQ(bench({"detach"}).exitCode, 0);
    const Result other = bench({"attach", "--model", "Kavlet Unipolar Drive 4-Motor"});
    ASSERT_EQ(other.exitCode, 0) << other.err.toStdString();
    EXPECT_TRUE(other.out.contains("\"Kavlet Unipolar Drive 4-Motor\"")) << other.out.toStdString();
    EXPECT_TRUE(
        waitForWindow([&](const QJsonObject& w) { return !visible(w, "CurrentLimSlider"); }));
    // This model hides the digital input's box as well, which can be read at once because the wait
    // above saw the window change.
    EXPECT_FALSE(visible(dump(), "input0Chk"));
}

TEST_F(Stepper, ErrorReportsItsWindowDoesNotHandleShowNothing) {
    const QJsonObject before = dump();
    // The exit code tells that the board took the report, whether or not the window reacts to it.
    ASSERT_EQ(bench({"error", "Overcurrent on motor 0"}).exitCode, 0);
    const QJsonObject after = dump();
    EXPECT_TRUE(after.value("messages").toArray().isEmpty());
    EXPECT_EQ(shown(after, "lblMessage"), shown(before, "lblMessage"));
}

// Built on BenchTest and not Stepper, as a running axisdesk would leave the unnamed requests below
// without a single target.
TEST_F(BenchTest, TheSweeperShowsTheBoardsErrorReport) {
    const Case& sweeper = cases[4];
    if (!canRun(sweeper))
        GTEST_SKIP() << "sweepdesk or its simulated board is not built";
    start("sweepdesk");
    ASSERT_TRUE(waitForWindow([&](const QJsonObject& w) { return showsAttached(sweeper, w); }));
    ASSERT_EQ(bench({"error", "Motor 2 stalled"}).exitCode, 0);
    const QJsonArray expected{
        QJsonObject{{"caption", "sweepdesk"}, {"text", "Error Event: Motor 2 stalled"}}};
    // The whole array is compared, so exactly one box with this caption and text must be open.
    EXPECT_TRUE(
        waitForWindow([&](const QJsonObject& w) { return w.value("messages") == expected; }));
    // The bench goes on while the message box waits for its OK.
    ASSERT_EQ(bench({"detach"}).exitCode, 0);
    // The box is still unanswered here, so the window has to follow the detach behind it.
    EXPECT_TRUE(waitForWindow([&](const QJsonObject& w) { return showsDetached(sweeper, w); }));
    const Result answered = bench({"answer"});
    EXPECT_EQ(answered.exitCode, 0) << answered.err.toStdString();
    EXPECT_TRUE(answered.out.contains("message boxes answered: 1")) << answered.out.toStdString();
    EXPECT_TRUE(waitForWindow(
        [&](const QJsonObject& w) { return w.value("messages").toArray().isEmpty(); }));
    // Answering with no box open is no error; it reports zero.
    EXPECT_TRUE(bench({"answer"}).out.contains("message boxes answered: 0"));
}

TEST_F(Stepper, TwoProgramsAreToldApartByPid) {
    // The reference stays valid as programs_ grows, because the vector holds pointers and not the
    // programs themselves.
    Program& second = start("axisdesk");
    ASSERT_TRUE(waitForWindow([](const QJsonObject& w) { return showsAttached(cases[0], w); },
                              "axisdesk." + QString::number(second.pid())));
    const Result unnamed = bench({"detach"});
    EXPECT_EQ(unnamed.exitCode, 1);
    EXPECT_TRUE(unnamed.err.contains("several programs are running")) << unnamed.err.toStdString();
    // The bare name fits both processes, so it is refused just like no name.
    const Result ambiguous = bench({"detach", "axisdesk"});
    EXPECT_EQ(ambiguous.exitCode, 1);

    const QString first = "axisdesk." + QString::number(programs_.front()->pid());
    ASSERT_EQ(bench({"detach", first}).exitCode, 0);
    EXPECT_TRUE(
        waitForWindow([](const QJsonObject& w) { return showsDetached(cases[0], w); }, first));
    // The process id alone also picks a program. The second one must still be attached, which
    // shows the detach reached only the first.
    EXPECT_TRUE(showsAttached(cases[0], dump(QString::number(second.pid()))));
}

TEST_F(Stepper, AProgramThatExitsMidCycleStopsTheBench) {
    // Run by hand because bench() returns once the tool has ended, and here the program must be
    // killed while the tool is still at work.
    QProcess cycling;
    cycling.setProcessEnvironment(environment_);
    cycling.start(binary("kavlet-bench"), {"cycle", "--every", "0.05", "--count", "1000"});
    ASSERT_TRUE(cycling.waitForStarted());
    // Let it get going, so the program goes away while a request is on its way or due.
    QThread::msleep(1500);
    // Shows the cycle had not finished or failed by itself, so the exit code below comes from the
    // kill.
    ASSERT_EQ(cycling.state(), QProcess::Running);
    const QString socket = programs_.front()->socketPath();
    programs_.front()->kill();
    // The bench must notice the lost program and end well within this time instead of going
    // through its remaining rounds.
    ASSERT_TRUE(cycling.waitForFinished(20000));
    EXPECT_EQ(cycling.exitCode(), 1);
    const QString err = QString::fromUtf8(cycling.readAllStandardError());
    EXPECT_TRUE(err.contains("stopped")) << err.toStdString();

    // The killed program left its socket; the bench clears it away.
    EXPECT_TRUE(QFileInfo::exists(socket));
    // Listing is what clears the leftover socket; it says so on the error output yet still exits
    // with 0.
    const Result listed = bench({"list"});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_TRUE(listed.err.contains("removed the socket of axisdesk")) << listed.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(socket));
    // A request that needs a program fails when none is left, while a plain list does not.
    const Result none = bench({"detach"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(none.err.contains("no program with simulated boards is running"));
}

TEST_F(BenchTest, SocketsOfManyProgramsThatAreGoneGoInOneLine) {
    // The process id of a program that has ended, and sockets left under it, as a killed
    // program leaves its own.
    QProcess ended;
    ended.start("true");
    ASSERT_TRUE(ended.waitForFinished(5000));
    const qint64 pid = ended.processId() ? ended.processId() : 999999;
    QStringList paths;
    for (const char* program : {"axisdesk", "tiltview", "pulsedesk", "voltdesk", "acidview"}) {
        // Named as the programs name their own sockets, with the same process id under five
        // program names.
        const QString path = runtime_.filePath(socketFileName(program, pid));
        // Plain system calls are used because close() leaves the bound file behind, whereas
        // QLocalServer would remove it on closing.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = QFile::encodeName(path);
        // Strictly less, so at least one byte of the zeroed address remains to end the path.
        ASSERT_LT(static_cast<size_t>(bytes.size()), sizeof(address.sun_path));
        std::memcpy(address.sun_path, bytes.constData(), static_cast<size_t>(bytes.size()));
        // bind() creates the socket file. Nothing ever listens on it, so connecting to it fails as
        // it does for a killed program.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
        paths.append(path);
    }
    const Result listed = bench({"list"});
    EXPECT_EQ(listed.exitCode, 0);
    // The whole error output is compared: five sockets give one line, not five.
    EXPECT_EQ(listed.err, "kavlet-bench: removed the sockets of 5 programs that are gone\n");
    for (const QString& path : paths)
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    // Once gone, nothing more is said.
    EXPECT_EQ(bench({"list"}).err, "");
}

TEST_F(BenchTest, AProgramThatEndsNormallyTakesItsSocketAway) {
    if (!isBuilt("kavlet-screenshot") || !canRun(cases[0]))
        GTEST_SKIP() << "kavlet-screenshot or axisdesk is not built";
    // The screenshot tool runs a window on its simulated board for a while, then ends.
    QProcess shot;
    shot.setProcessEnvironment(environment_);
    shot.start(binary("kavlet-screenshot"), {"axisdesk", runtime_.filePath("shot.png"), "700"});
    ASSERT_TRUE(shot.waitForStarted());
    // The tool runs the window inside its own process, so the socket carries the name axisdesk
    // with the tool's process id. The id has to be read while the process is running.
    const QString socket = runtime_.filePath(socketFileName("axisdesk", shot.processId()));
    EXPECT_TRUE(waitForWindow([](const QJsonObject& w) { return showsAttached(cases[0], w); }));
    ASSERT_TRUE(shot.waitForFinished(20000));
    EXPECT_EQ(shot.exitCode(), 0);
    // Checked before the next "list", since that would clear a leftover socket itself and hide the
    // difference.
    EXPECT_FALSE(QFileInfo::exists(socket));
    const Result listed = bench({"list"});
    EXPECT_TRUE(listed.out.contains("no program with simulated boards is running"));
    // No removal message either, so the bench found nothing to clean up.
    EXPECT_TRUE(listed.err.isEmpty()) << listed.err.toStdString();
}

// Requests written straight to the socket, as any client could.
class Socket : public Stepper {
protected:
    void SetUp() override {
        Stepper::SetUp();
        // A skip or a failed ASSERT returns only from Stepper::SetUp(), not from here. Without
        // this check programs_.front() could be taken from an empty vector.
        if (IsSkipped() || HasFatalFailure())
            return;
        socket.connectToServer(programs_.front()->socketPath());
        ASSERT_TRUE(socket.waitForConnected(5000));
    }

    // The reply to one line, or an empty object when none came in time.
    QJsonObject ask(const QByteArray& line) {
        // A request is one line of JSON, so the newline is what completes it.
        socket.write(line + '\n');
        socket.waitForBytesWritten(5000);
        return reply();
    }

    QJsonObject reply() {
        // One deadline for the whole reply: a line arriving in pieces does not start the five
        // seconds anew.
        QDeadlineTimer deadline(5000);
        while (!socket.canReadLine() && !deadline.hasExpired())
            socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
        // Takes a single line and leaves later ones buffered for the next call. With no data the
        // parse fails and object() is empty.
        return QJsonDocument::fromJson(socket.readLine()).object();
    }

    QLocalSocket socket;
};

TEST_F(Socket, MalformedRequestsAreAnsweredAndChangeNothing) {
    const QJsonObject before = ask(R"({"op":"list"})");
    ASSERT_TRUE(before.value("ok").toBool());
    // Each error text is matched as a part of the reply. A bare JSON text counts as malformed,
    // while an array gets the message about a JSON object.
    const struct {
        QByteArray line;
        const char* error;
    } bad[] = {
        {"{not json", "malformed request"},
        {"[1, 2]", "a request is a JSON object"},
        {"\"detach\"", "malformed request"},
        {R"({"id": 1})", "a request needs an \"op\""},
        {R"({"op": "unplugEverything"})", "unknown op \"unplugEverything\""},
        {R"({"op": "detach", "force": true})", "detach takes no \"force\""},
        {R"({"op": "detach", "board": 5})", "has no board"},
        {R"({"op": "set", "input": "input0"})", "missing \"value\""},
        {R"({"op": "set", "value": true})", "missing \"input\""},
        {R"({"op": "set", "input": "input0", "value": "yes"})", "input0 is true or false"},
        {R"({"op": "attach", "serial": 1.5})", "\"serial\" is a whole number"},
        {R"({"op": "attach", "wait": -1})", "\"wait\" is a whole number"},
        {R"({"op": "attach", "model": ""})", "\"model\" is one line"},
        {R"({"op": "error", "description": 12})", "\"description\" is one line"},
        {R"({"op": "list", "id": {"a": 1}})", "\"id\" is a text or a number"},
    };
    for (const auto& b : bad) {
        const QJsonObject answer = ask(b.line);
        // The default of true makes an empty or incomplete reply fail, so a timeout cannot pass
        // for a refusal.
        EXPECT_FALSE(answer.value("ok").toBool(true)) << b.line.toStdString();
        EXPECT_TRUE(answer.value("error").toString().contains(QLatin1String(b.error)))
            << b.line.toStdString() << ": " << answer.value("error").toString().toStdString();
    }
    // The same connection still serves, and nothing changed.
    EXPECT_EQ(ask(R"({"op":"list"})"), before);
    EXPECT_TRUE(showsAttached(cases[0], dump()));
}

TEST_F(Socket, RepliesCarryTheRequestsIdInOrder) {
    // Both requests go out in one write, so the server has to split them at the newline and keep
    // their order.
    socket.write(R"({"op":"list","id":"a"})"
                 "\n"
                 R"({"op":"frob","id":2})"
                 "\n");
    const QJsonObject first = reply();
    const QJsonObject second = reply();
    EXPECT_EQ(first.value("id").toString(), "a");
    EXPECT_TRUE(first.value("ok").toBool());
    // The id comes back in the type it was sent, text or number, and a refused request carries it
    // too.
    EXPECT_EQ(second.value("id").toInt(), 2);
    EXPECT_FALSE(second.value("ok").toBool(true));
}

TEST_F(Socket, AnEndlessLineIsRefusedAndTheConnectionClosed) {
    // There is no newline in it, so the server has to refuse by size and cannot wait for the line
    // to end.
    socket.write(QByteArray(MaxRequestBytes + 1024, 'x'));
    const QJsonObject answer = reply();
    EXPECT_TRUE(answer.value("error").toString().contains("request longer than"))
        << QJsonDocument(answer).toJson().toStdString();
    // The state is looked at first because waitForDisconnected() returns false on a socket that is
    // already closed.
    EXPECT_TRUE(socket.state() == QLocalSocket::UnconnectedState ||
                socket.waitForDisconnected(5000));
    // Other clients are served as before.
    EXPECT_EQ(bench({"list"}).exitCode, 0);
    EXPECT_TRUE(showsAttached(cases[0], dump()));
}

TEST(BenchUsage, CommandLinesItCannotFollow) {
    // Each of these must be turned down before a program is looked for: with none running, a
    // followable request such as "detach" would end with 1, not 2.
    const QStringList lines[] = {
        {},
        {"unplug"},
        {"list", "axisdesk"},
        {"detach", "a", "b"},
        {"set", "input0"},
        {"error"},
        {"cycle"},
        {"cycle", "--every", "0.05"},
        {"cycle", "--every", "0", "--count", "5"},
        {"cycle", "--every", "soon", "--count", "5"},
        {"cycle", "--every", "0.05", "--count", "0"},
        {"cycle", "--every", "0.05", "--count", "1000001"},
        {"attach", "--serial"},
        {"attach", "--serial", "twelve"},
        {"detach", "--model", "x"},
        {"screenshot"},
    };
    QTemporaryDir runtime;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // An empty runtime directory keeps the tool away from programs that happen to run on this
    // machine.
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    for (const QStringList& args : lines) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(BenchTest::binary("kavlet-bench"), args);
        // Also false when the tool could not be started, so a missing binary stops the test here.
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitCode(), 2) << args.join(' ').toStdString();
        // One line that says what is wrong.
        const QByteArray err = process.readAllStandardError();
        EXPECT_EQ(err.count('\n'), 1) << args.join(' ').toStdString() << ": " << err.toStdString();
        EXPECT_TRUE(err.startsWith("kavlet-bench: ")) << err.toStdString();
    }
}

} // namespace

} // namespace kavlet::bench::testing
