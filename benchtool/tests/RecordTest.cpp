// kavlet-bench record and replay against running programs, and the bench's connection limit.
#include "benchtool/Recording.h"
#include "benchtool/tests/BenchFixture.h"

#include "boards/Simulator.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/resource.h>

namespace kavlet::bench::testing {

namespace {

// A recording by kavlet-bench record, running until it is stopped.
class Recorder {
public:
    // Starts recording at once and returns without waiting; call started() before doing anything
    // that the recording has to contain. A fileSizeLimit of 0 means no limit.
    Recorder(const QProcessEnvironment& environment, const QStringList& args,
             int fileSizeLimit = 0) {
        process_.setProcessEnvironment(environment);
        if (fileSizeLimit > 0)
            process_.setChildProcessModifier([fileSizeLimit] {
                // This runs in the child between fork and exec, so the limit binds the recorder
                // alone and not the test or the simulated programs. Soft and hard limit are both
                // set, so the recorder cannot raise it again. Keep the body to plain system calls,
                // as little else may be called between fork and exec.
                const rlimit limit{static_cast<rlim_t>(fileSizeLimit),
                                   static_cast<rlim_t>(fileSizeLimit)};
                setrlimit(RLIMIT_FSIZE, &limit);
            });
        process_.start(BenchTest::binary("kavlet-bench"), QStringList{"record"} + args);
        // The arguments have to hold a name ending in .csv, as the iterator is dereferenced
        // unchecked; the first such name is the file that started() watches.
        file_ = *std::find_if(args.begin(), args.end(),
                              [](const QString& arg) { return arg.endsWith(".csv"); });
    }
    // A failed ASSERT leaves a test early, so a recorder still running is killed here and does not
    // outlive its test.
    ~Recorder() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    // The recorder has subscribed and written its header.
    bool started() {
        QDeadlineTimer deadline(10000);
        // An existing file is not enough, because it is empty until the header is written. A
        // recorder that has already ended gives false at once instead of after the 10 s.
        while (!QFileInfo::exists(file_) || QFileInfo(file_).size() == 0) {
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(20);
        }
        return true;
    }
    // A line typed at the recorder.
    void type(const QByteArray& line) {
        // The line break has to be part of the line given; a lone one is a press of Enter.
        process_.write(line);
        process_.waitForBytesWritten(5000);
    }
    // Ctrl+C, and what it printed.
    Result interrupt() {
        ::kill(static_cast<pid_t>(process_.processId()), SIGINT);
        // SIGINT lets the recorder close its file and print its summary, so the exit code and
        // output collected here are those of an orderly end.
        return finish();
    }
    // Waits for the recorder to end on its own. After a timeout the Result comes back as
    // constructed, with no output in it, and the destructor ends the process.
    Result finish(int timeoutMs = 15000) {
        Result result;
        if (!process_.waitForFinished(timeoutMs))
            return result;
        // exitCode() means something only after a normal exit, so an end by a signal is told as
        // -1.
        result.exitCode = process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
        result.out = QString::fromUtf8(process_.readAllStandardOutput());
        result.err = QString::fromUtf8(process_.readAllStandardError());
        return result;
    }

private:
    QProcess process_;
    QString file_;
};

// The rows of a recording, or why it is none.
std::variant<std::vector<Row>, QString> readRows(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return path + " cannot be read";
    const QByteArray text = file.readAll();
    // Rows end in CR LF, so a file cut inside its last row fails here even where the part left
    // would still parse.
    if (!text.startsWith(csvHeader()) || !text.endsWith("\r\n"))
        return path + " lacks its header or ends inside a row";
    auto parsed = parseCsv(text);
    if (QString* why = std::get_if<QString>(&parsed))
        return std::move(*why);
    const auto& records = std::get<std::vector<Record>>(parsed);
    std::vector<Row> rows;
    // Record 0 is the header. A recording with nothing but its header gives an empty vector, which
    // is not an error.
    for (size_t i = 1; i < records.size(); ++i) {
        auto row = rowOf(records[i]);
        if (QString* why = std::get_if<QString>(&row))
            return std::move(*why);
        rows.push_back(std::get<Row>(std::move(row)));
    }
    return rows;
}

// The events of a recording, without their times: what a replay must give again.
QStringList eventsOf(const std::vector<Row>& rows) {
    // Each event becomes one string such as "KavletSpatial|302210|OnDetach|||": class, serial,
    // name, index, values and error. An event without an index leaves that field empty, so it
    // differs from one with index 0.
    QStringList events;
    for (const Row& row : rows)
        if (row.kind == QLatin1String("event"))
            events.append(QStringList{row.boardClass, QString::number(row.serial), row.name,
                                      row.index ? QString::number(*row.index) : QString(),
                                      row.values.join(','), row.error}
                              .join('|'));
    return events;
}

// Section 2 is the third field, the name in the strings of eventsOf; a change to the order of the
// fields there has to be made here too.
int count(const QStringList& events, const QString& name) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const QString& e) {
        return e.section('|', 2, 2) == name;
    }));
}

// The process id tells two running programs of the same name apart, which the tests that record
// from one and replay into another need.
QString label(const Program& program) {
    return program.name() + '.' + QString::number(program.pid());
}

class RecordTest : public BenchTest {
protected:
    QString file(const char* name) const { return runtime_.filePath(QLatin1String(name)); }

    // Started, with its board attached.
    Program& startAttached(const QString& name) {
        Program& program = start(name);
        QDeadlineTimer deadline(10000);
        // A program that does not list its board yet gives an empty array, whose first() reads as
        // undefined and so as not attached; the loop then just asks again. After 10 s the program
        // is returned either way, and the caller's own checks tell.
        while (!boards(label(program))
                    .value("boards")
                    .toArray()
                    .first()
                    .toObject()
                    .value("attached")
                    .toBool() &&
               !deadline.hasExpired())
            QThread::msleep(50);
        return program;
    }

    // For steps that have to succeed. A failure is noted with the command and its error output,
    // and the test goes on.
    void run(const QStringList& args) {
        const Result result = bench(args);
        EXPECT_EQ(result.exitCode, 0)
            << args.join(' ').toStdString() << ": " << result.err.toStdString();
    }
};

// Per class: the program, and what the bench does besides plugging to make its board report.
struct Trip {
    const char* program;
    const char* progId;
    // Each action is a verb and its arguments; the program's label is put between them when it
    // runs.
    QStringList actions;
    const char* sensorEvent; // nullptr for a board that reports nothing by itself
};

const Trip trips[] = {
    {"axisdesk",
     "KavletCOM.KavletStepper",
     {"set input1 true", "set input3 true"},
     "OnInputChange"},
    {"tiltview", "KavletCOM.KavletSpatial", {}, "OnSamplesReady"},
    {"pulsedesk", "KavletCOM.KavletFrequencyCounter", {}, "OnCount"},
    {"voltdesk", "KavletCOM.KavletAnalog", {}, nullptr},
    {"sweepdesk", "KavletCOM.KavletAdvancedServo", {}, nullptr},
    {"acidview", "KavletCOM.KavletPHSensor", {"set pH 4"}, "OnPHChange"},
    {"randangle", "KavletCOM.KavletServo", {}, nullptr},
};

class RoundTrip : public RecordTest, public ::testing::WithParamInterface<Trip> {};

// GoogleTest takes only letters, digits and underscores in such a name, so the program names in
// trips have to keep to these.
std::string tripName(const ::testing::TestParamInfo<Trip>& info) {
    return info.param.program;
}

TEST_P(RoundTrip, AReplayedRecordingRecordsTheSameEventsInTheSameOrder) {
    const Trip& trip = GetParam();
    // Both are needed: the program to run and the simulated board it opens. A build with only some
    // of them skips the case instead of failing it.
    if (!isBuilt(trip.program) || !sim::Simulator::makeBoard(trip.progId))
        GTEST_SKIP() << trip.program << " or its board is not built";
    Program& first = startAttached(trip.program);
    const QString a = label(first);
    // Recording starts with the board unplugged, so the first attach lies inside the recording and
    // the replay can begin from the same state.
    run({"detach", a});
    Recorder original(environment_, {a, file("first.csv")});
    ASSERT_TRUE(original.started());
    run({"attach", a});
    QThread::msleep(500);
    // Puts the label after the verb: "set input1 true" becomes set, the label, input1, true.
    for (const QString& action : trip.actions)
        run(QStringList{action.section(' ', 0, 0), a} + action.section(' ', 1).split(' '));
    // The comma and the quotes make the text pass through CSV quoting when it is recorded, read by
    // the replay and recorded again.
    run({"error", a, "Overcurrent, coil \"A\""});
    QThread::msleep(300);
    run({"detach", a});
    // The serial is part of what eventsOf compares, so the replay has to bring back the change of
    // board as well as the second attach.
    run({"attach", a, "--serial", "4242"});
    QThread::msleep(300);
    run({"detach", a});
    const Result recorded = original.interrupt();
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err.toStdString();

    // A second program that has seen none of the steps above, so what its recording holds can come
    // only from the replay.
    Program& second = startAttached(trip.program);
    const QString b = label(second);
    run({"detach", b});
    Recorder again(environment_, {b, file("again.csv")});
    ASSERT_TRUE(again.started());
    const Result replayed = bench({"replay", file("first.csv"), b});
    EXPECT_EQ(replayed.exitCode, 0) << replayed.err.toStdString();
    // Gives the last replayed events time to reach the recorder before it is stopped.
    QThread::msleep(300);
    ASSERT_EQ(again.interrupt().exitCode, 0);

    // The variant needs a name of its own, because get_if returns a pointer into it. The same
    // pattern recurs wherever rows are read below.
    const auto beforeOrWhy = readRows(file("first.csv"));
    const auto* before = std::get_if<std::vector<Row>>(&beforeOrWhy);
    ASSERT_NE(before, nullptr) << std::get<QString>(beforeOrWhy).toStdString();
    const auto afterOrWhy = readRows(file("again.csv"));
    const auto* after = std::get_if<std::vector<Row>>(&afterOrWhy);
    ASSERT_NE(after, nullptr) << std::get<QString>(afterOrWhy).toStdString();
    const QStringList events = eventsOf(*before);
    // One attach and detach with the first serial and one pair with 4242. Without these counts,
    // two empty recordings would pass as equal.
    EXPECT_EQ(count(events, "OnAttach"), 2);
    EXPECT_EQ(count(events, "OnDetach"), 2);
    EXPECT_EQ(count(events, "OnError"), 1);
    // Boards that report nothing by themselves have a null sensorEvent, and only the plug and
    // error events are checked for them.
    if (trip.sensorEvent) {
        EXPECT_GT(count(events, trip.sensorEvent), 0) << events.join('\n').toStdString();
    }
    EXPECT_EQ(eventsOf(*after), events);
    // The window of the second program made its calls on the replayed board, too.
    EXPECT_TRUE(std::any_of(after->begin(), after->end(),
                            [](const Row& row) { return row.kind != QLatin1String("event"); }));
}

INSTANTIATE_TEST_SUITE_P(Bench, RoundTrip, ::testing::ValuesIn(trips), tripName);

TEST_F(RecordTest, TheBoardReplaysWithTheCountsItWasRecordedWith) {
    if (!isBuilt("sweepdesk"))
        GTEST_SKIP() << "sweepdesk is not built";
    Program& first = startAttached("sweepdesk");
    const QString a = label(first);
    // Set before the recording starts, so the recording has to take the count from the board's
    // state and not from a command it saw.
    run({"set", a, "motors", "4"});
    run({"detach", a});
    Recorder recorder(environment_, {a, file("four.csv")});
    ASSERT_TRUE(recorder.started());
    run({"attach", a});
    QThread::msleep(300);
    ASSERT_EQ(recorder.interrupt().exitCode, 0);

    Program& second = startAttached("sweepdesk");
    const QString b = label(second);
    // The new program starts with 8 motors, so a 4 seen later can come only from the recording.
    EXPECT_EQ(shown(dump(b), "lblNumMotors"), "8");
    run({"detach", b});
    const Result replayed = bench({"replay", file("four.csv"), b});
    ASSERT_EQ(replayed.exitCode, 0) << replayed.err.toStdString();
    const QJsonObject board = boards(b).value("boards").toArray().first().toObject();
    EXPECT_EQ(board.value("model").toString(), "Kavlet Advanced Servo 4-Motor");
    // The window follows the board in its own time, so its text is waited for and not read once.
    EXPECT_TRUE(waitForWindow(
        [](const QJsonObject& window) { return shown(window, "lblNumMotors") == "4"; }, b))
        << shown(dump(b), "lblNumMotors").toStdString();
}

class RecordTiltview : public RecordTest {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        // A skip in SetUp also keeps the test's body from running, so the bodies can use program_
        // without a check.
        if (!isBuilt("tiltview"))
            GTEST_SKIP() << "tiltview is not built";
        // This is the one program the fixture runs, which is why the commands in these tests
        // mostly name no target.
        program_ = &startAttached("tiltview");
    }
    Program* program_ = nullptr;
};

TEST_F(RecordTiltview, CtrlCEndsTheRecordingWithItsSummary) {
    Recorder recorder(environment_, {file("session.csv")});
    ASSERT_TRUE(recorder.started());
    QThread::msleep(700);
    const Result result = recorder.interrupt();
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const auto rowsOrWhy = readRows(file("session.csv"));
    const auto* rows = std::get_if<std::vector<Row>>(&rowsOrWhy);
    ASSERT_NE(rows, nullptr) << std::get<QString>(rowsOrWhy).toStdString();
    ASSERT_FALSE(rows->empty());
    // The summary is held against the file itself, first by its rows and then by its size in
    // bytes.
    EXPECT_TRUE(result.out.contains(QStringLiteral("%1 rows in").arg(rows->size())))
        << result.out.toStdString();
    EXPECT_TRUE(result.out.contains(
        QStringLiteral("%1 bytes to").arg(QFileInfo(file("session.csv")).size())))
        << result.out.toStdString();
    EXPECT_TRUE(result.err.isEmpty()) << result.err.toStdString();
    // Times only go on, and the samples' stamps too.
    for (size_t i = 1; i < rows->size(); ++i)
        EXPECT_LE((*rows)[i - 1].timeUs, (*rows)[i].timeUs) << "row " << i;
}

TEST_F(RecordTiltview, ForSecondsEndsOnItsOwnAtTheTimeAsked) {
    // At one sample a millisecond, half a second brings some 500 rows, so the 100 asked for below
    // leave room for a slow start.
    run({"set", "dataRateMs", "1"});
    Recorder recorder(environment_, {file("short.csv"), "--for", "0.5"});
    const Result result = recorder.finish(10000);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains("rows in 0.5 s")) << result.out.toStdString();
    const auto rowsOrWhy = readRows(file("short.csv"));
    const auto* rows = std::get_if<std::vector<Row>>(&rowsOrWhy);
    ASSERT_NE(rows, nullptr) << std::get<QString>(rowsOrWhy).toStdString();
    ASSERT_GT(rows->size(), 100u);
    // Times count from the start of the recording, and none is past the time asked.
    EXPECT_EQ(rows->front().kind, "board");
    // Row 0 is the board's description, so row 1 is the first thing that happened. It has to lie
    // near 0, which a time counted from the program's start would not.
    EXPECT_LT(rows->at(1).timeUs, 100000);
    EXPECT_GT(rows->back().timeUs, 300000);
    EXPECT_LE(rows->back().timeUs, 500000);
}

TEST_F(RecordTiltview, TwoRecordersGetTheSameRowsWithTheSameStamps) {
    Recorder one(environment_, {file("one.csv")});
    Recorder two(environment_, {file("two.csv")});
    ASSERT_TRUE(one.started());
    ASSERT_TRUE(two.started());
    QThread::msleep(500);
    ASSERT_EQ(one.interrupt().exitCode, 0);
    ASSERT_EQ(two.interrupt().exitCode, 0);
    const auto firstOrWhy = readRows(file("one.csv"));
    const auto* first = std::get_if<std::vector<Row>>(&firstOrWhy);
    ASSERT_NE(first, nullptr) << std::get<QString>(firstOrWhy).toStdString();
    const auto secondOrWhy = readRows(file("two.csv"));
    const auto* second = std::get_if<std::vector<Row>>(&secondOrWhy);
    ASSERT_NE(second, nullptr) << std::get<QString>(secondOrWhy).toStdString();
    // The rows both have, by their wall time: each has the other's rows at the same times.
    std::map<qint64, QString> stamped;
    // Samples of one batch can share a wall time, so the names and indexes at one time are strung
    // together and not overwritten.
    for (const Row& row : *first)
        if (row.kind == QLatin1String("event"))
            stamped[row.wallUs] += row.name + QString::number(row.index.value_or(-1));
    int common = 0;
    int events = 0;
    for (const Row& row : *second) {
        if (row.kind != QLatin1String("event"))
            continue;
        ++events;
        const auto found = stamped.find(row.wallUs);
        common += found != stamped.end() &&
                  found->second.contains(row.name + QString::number(row.index.value_or(-1)));
    }
    EXPECT_GT(common, 100);
    // The two recorders start and stop at slightly different moments, so each may hold rows at its
    // ends that the other lacks. Four fifths of the smaller count have to match, where the first
    // recording is counted by its distinct times.
    EXPECT_GT(common, std::min(events, static_cast<int>(stamped.size())) * 8 / 10);
}

TEST_F(RecordTiltview, BadTargetsAreRefusedAndNothingIsOverwritten) {
    // The text put here is compared at the end, which shows that the refusal came before the file
    // was opened for writing.
    QFile existing(file("kept.csv"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("what was here\n");
    existing.close();
    // An existing file, a path that runs through a file, a folder that does not exist, and a
    // folder given as the file.
    const struct {
        QString path;
        const char* why;
    } refused[] = {
        {file("kept.csv"), "exists; a recording goes to a new file only"},
        {file("kept.csv") + "/under-a-file.csv", "cannot write"},
        {file("missing/folder.csv"), "cannot write"},
        {runtime_.path(), "exists"},
    };
    for (const auto& r : refused) {
        // The 5 s are there in case a target is accepted after all, so the command ends and the
        // exit code tells.
        const Result result = bench({"record", r.path, "--for", "5"});
        EXPECT_EQ(result.exitCode, 1) << r.path.toStdString();
        EXPECT_TRUE(result.err.contains(QLatin1String(r.why))) << result.err.toStdString();
        // One line break means one line of error: the reason alone, without a usage text after it.
        EXPECT_EQ(result.err.count('\n'), 1) << result.err.toStdString();
    }
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), "what was here\n");
    // The recorder does not create missing folders on the way to its file.
    EXPECT_FALSE(QFileInfo::exists(file("missing")));
}

TEST_F(RecordTiltview, AFullDiskLeavesWholeRowsOnly) {
    run({"set", "dataRateMs", "1"});
    // The disk is not really filled: a limit on file size makes the recorder's writes fail at 48
    // KiB, which a sample every millisecond reaches well within the 20 s.
    constexpr int Limit = 48 * 1024;
    Recorder recorder(environment_, {file("full.csv"), "--for", "20"}, Limit);
    const Result result = recorder.finish();
    // Exit code 1 tells a recording that was cut short from one that ended as asked, though its
    // file is valid.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("the file reached the largest size allowed; the recording "
                                    "holds its rows up to then"))
        << result.err.toStdString();
    EXPECT_LE(QFileInfo(file("full.csv")).size(), Limit);
    // No more than the last kilobyte may be missing, so the recorder has to fill the file nearly
    // to the limit and drop only the row that did not fit. readRows then checks that the end is a
    // whole row.
    EXPECT_GT(QFileInfo(file("full.csv")).size(), Limit - 1024);
    const auto rowsOrWhy = readRows(file("full.csv"));
    const auto* rows = std::get_if<std::vector<Row>>(&rowsOrWhy);
    ASSERT_NE(rows, nullptr) << std::get<QString>(rowsOrWhy).toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("%1 rows in").arg(rows->size())))
        << result.out.toStdString();
    // The program goes on as before.
    EXPECT_TRUE(boards().value("boards").toArray().first().toObject().value("attached").toBool());
}

TEST_F(RecordTiltview, AProgramThatEndsLeavesAValidRecording) {
    Recorder recorder(environment_, {file("cut.csv"), "--for", "30"});
    ASSERT_TRUE(recorder.started());
    // Lets some rows come in first, as the recording must not be empty at the end.
    QThread::msleep(500);
    program_->kill();
    const Result result = recorder.finish();
    EXPECT_EQ(result.exitCode, 1);
    // The recorder has to notice the closed connection and end well before its 30 s; finish waits
    // 15 s at most.
    EXPECT_TRUE(result.err.contains("went away; the recording holds its rows up to then"))
        << result.err.toStdString();
    const auto rowsOrWhy = readRows(file("cut.csv"));
    const auto* rows = std::get_if<std::vector<Row>>(&rowsOrWhy);
    ASSERT_NE(rows, nullptr) << std::get<QString>(rowsOrWhy).toStdString();
    EXPECT_FALSE(rows->empty());
}

// A small recording of a spatial board: attach, one batch of two samples, detach.
std::vector<Row> spatialSession() {
    // Nine readings, then the sample's stamp in seconds and microseconds.
    const QStringList first{"0.1", "0.2", "0.98", "1", "2", "3", "0.05", "0.2", "0.45", "0", "0"};
    QStringList second = first;
    // The second sample is stamped 8000 µs after the first, though both rows have the same time
    // because they came in one batch.
    second[10] = "8000";
    return {{1000, 0, "KavletSpatial", 302210, "event", "OnAttach", {}, {}, {}},
            {1500, 0, "KavletSpatial", 302210, "get", "AccelAxes", {}, {"3"}, {}},
            {9000, 0, "KavletSpatial", 302210, "event", "OnSamplesReady", 0, first, {}},
            {9000, 0, "KavletSpatial", 302210, "event", "OnSamplesReady", 1, second, {}},
            {20000, 0, "KavletSpatial", 302210, "event", "OnDetach", {}, {}, {}}};
}

TEST_F(RecordTiltview, RecordingsItCannotPlayChangeNothing) {
    run({"detach"});
    const struct {
        const char* what;
        std::function<void(std::vector<Row>&)> spoil;
        const char* why;
    } spoiled[] = {
        {"another class", [](auto& rows) { rows[3].boardClass = "KavletStepper"; },
         "line 5: a row of a KavletStepper, and the board is a KavletSpatial"},
        {"time goes backwards", [](auto& rows) { rows[4].timeUs = 8999; },
         "line 6: the time goes backwards, from 9000 to 8999 µs"},
        {"a reading that is no number", [](auto& rows) { rows[2].values[4] = "fast"; },
         "line 4: a sample is nine readings"},
        {"a sample out of its batch", [](auto& rows) { rows[3].index = 2; },
         "line 5: sample 2 does not follow"},
        {"an event of no board", [](auto& rows) { rows[4].name = "OnSneeze"; },
         "line 6: a KavletSpatial raises no event \"OnSneeze\""},
        {"a plug event with values", [](auto& rows) { rows[0].values = {"1"}; },
         "line 2: OnAttach has no values"},
        {"a read of no member", [](auto& rows) { rows[1].name = "1e-400"; },
         "line 3: a KavletSpatial has no member \"1e-400\""},
        {"a huge field, quoted by its head", [](auto& rows) { rows[2].kind = QString(60000, 'k'); },
         "line 4: kind \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\u2026\" is none of"},
        {"a row longer than any",
         [](auto& rows) { rows[2].error = QString(16 * 1024 * 1024, 'e'); },
         "line 4: a row longer than 65536 bytes"},
        {"a board row without its inputs", [](auto& rows) { rows[1].kind = "board"; },
         "line 3: a board row has a model and its inputs as a JSON object"},
    };
    for (const auto& s : spoiled) {
        // A new copy for each case, so no spoiling is carried over into the next.
        std::vector<Row> rows = spatialSession();
        s.spoil(rows);
        QFile out(file("spoiled.csv"));
        // Truncating matters because the cases share one file, and the one with the huge error
        // field is followed by a far shorter one.
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(csvHeader());
        for (const Row& row : rows)
            out.write(csvLine(row));
        out.close();
        const Result result = bench({"replay", file("spoiled.csv")});
        EXPECT_EQ(result.exitCode, 1) << s.what;
        EXPECT_TRUE(result.err.contains(QString::fromUtf8(s.why)))
            << s.what << ": " << result.err.left(300).toStdString();
        // The huge fields hold up to 16 million characters, so a message that quoted one whole
        // would flood the terminal.
        EXPECT_LT(result.err.size(), 400) << s.what << ": a refusal quotes a head only";
    }
    // A folder is no recording, and a % in its name stays as it is.
    ASSERT_TRUE(QDir(runtime_.path()).mkdir("odd %2 name"));
    // If the message were built by chained arg() calls with the name put in first, the %2 in it
    // would be taken for a placeholder.
    const Result malformed = bench({"replay", file("odd %2 name")});
    EXPECT_EQ(malformed.exitCode, 1);
    EXPECT_TRUE(malformed.err.contains("odd %2 name is no recording"))
        << malformed.err.toStdString();
    // The first row would have attached the board: it is still as it was.
    EXPECT_FALSE(boards().value("boards").toArray().first().toObject().value("attached").toBool());

    // The unspoiled session plays, twice over with --loop and a higher speed.
    QFile out(file("good.csv"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(csvHeader());
    for (const Row& row : spatialSession())
        out.write(csvLine(row));
    out.close();
    Recorder recorder(environment_, {file("played.csv")});
    ASSERT_TRUE(recorder.started());
    const Result played = bench({"replay", file("good.csv"), "--speed", "2"});
    EXPECT_EQ(played.exitCode, 0) << played.err.toStdString();
    // The session has four event rows, but the two samples of one batch count as one event; the
    // read of AccelAxes is not counted.
    EXPECT_TRUE(played.out.contains("3 events of")) << played.out.toStdString();
    QThread::msleep(200);
    ASSERT_EQ(recorder.interrupt().exitCode, 0);
    const auto rowsOrWhy = readRows(file("played.csv"));
    const auto* rows = std::get_if<std::vector<Row>>(&rowsOrWhy);
    ASSERT_NE(rows, nullptr) << std::get<QString>(rowsOrWhy).toStdString();
    // Equal although the times differ at double speed, since eventsOf leaves times out.
    EXPECT_EQ(eventsOf(*rows), eventsOf(spatialSession()));
}

TEST_F(RecordTiltview, ALoopPlaysAgainUntilCtrlC) {
    run({"detach"});
    QFile out(file("loop.csv"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(csvHeader());
    for (const Row& row : spatialSession())
        out.write(csvLine(row));
    out.close();
    Recorder recorder(environment_, {file("looped.csv")});
    ASSERT_TRUE(recorder.started());
    // Run by hand because bench() waits for the end, and this replay ends only when it is told to.
    QProcess replay;
    replay.setProcessEnvironment(environment_);
    replay.start(binary("kavlet-bench"), {"replay", file("loop.csv"), "--loop", "--speed", "4"});
    QThread::msleep(1500);
    // The recording ends while the replay still plays, so it holds replayed events only.
    ASSERT_EQ(recorder.interrupt().exitCode, 0);
    ::kill(static_cast<pid_t>(replay.processId()), SIGINT);
    ASSERT_TRUE(replay.waitForFinished(10000));
    EXPECT_EQ(replay.exitCode(), 0) << replay.readAllStandardError().toStdString();
    EXPECT_TRUE(replay.readAllStandardOutput().contains("passes")) << "it went round";
    const auto rowsOrWhy = readRows(file("looped.csv"));
    const auto* rows = std::get_if<std::vector<Row>>(&rowsOrWhy);
    ASSERT_NE(rows, nullptr) << std::get<QString>(rowsOrWhy).toStdString();
    // Pass after pass, the same events in the same order.
    const QStringList once = eventsOf(spatialSession());
    const QStringList played = eventsOf(*rows);
    // At least two whole passes, 8 events, must be there, or the comparison below would show no
    // repeat.
    ASSERT_GE(played.size(), 2 * once.size());
    // The index wraps round the session's four events: played event 5 is held against event 1. The
    // recording may stop in the middle of a pass, so the total need not be a multiple of four.
    for (qsizetype i = 0; i < played.size(); ++i)
        EXPECT_EQ(played[i].toStdString(), once[i % once.size()].toStdString()) << "event " << i;
}

TEST_F(RecordTiltview, APlotExportsEverySampleItShows) {
    if (!isBuilt("kavlet-plot"))
        GTEST_SKIP() << "kavlet-plot is not built";
    run({"set", "dataRateMs", "1"});
    // The name given to --snapshot has no ending; the picture and the table are written beside
    // each other as plot.png and plot.csv.
    const Result plotted =
        bench({"plot", "tiltview", "accel", "--snapshot", file("plot"), "--after", "2.5"});
    ASSERT_EQ(plotted.exitCode, 0) << plotted.err.toStdString();
    EXPECT_GT(QFileInfo(file("plot.png")).size(), 1000);
    const auto rowsOrWhy = readRows(file("plot.csv"));
    const auto* rows = std::get_if<std::vector<Row>>(&rowsOrWhy);
    ASSERT_NE(rows, nullptr) << std::get<QString>(rowsOrWhy).toStdString();
    qint64 last = -1;
    int samples = 0;
    for (const Row& row : *rows) {
        if (row.name != QLatin1String("OnSamplesReady"))
            continue;
        // Joins seconds and microseconds into one number: 2 and 8000 give 2008000 µs.
        const qint64 stamp = row.values[9].toLongLong() * 1000000 + row.values[10].toLongLong();
        // At a data rate of 1 ms neighbouring samples lie exactly 1000 µs apart, so a lost,
        // doubled or misplaced one shows. The first sample has nothing before it, which the -1 in
        // last stands for.
        if (last >= 0 && stamp - last != 1000)
            ADD_FAILURE() << "a gap from " << last << " to " << stamp << " us";
        last = stamp;
        ++samples;
    }
    // About 2500 samples fit into the 2.5 s; the lower bound leaves time for the plot to start and
    // connect.
    EXPECT_GT(samples, 1500);

    const Result unknown = bench({"plot", "pH"});
    // Plot tells an unknown signal with exit code 2, whereas export, tested further down, gives 1.
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(unknown.err.contains("a KavletSpatial has no signal \"pH\""))
        << unknown.err.toStdString();
}

// Later than any row before it.
constexpr qint64 LastUs = 1000000000000;

// A recording of about `megabytes` MB, written a piece at a time: the board attaches, the
// window reads a great deal, the board detaches; then `last`, a row of the test's choosing.
void writeLongRecording(const QString& path, int megabytes, const Row& last) {
    // The function returns nothing because ASSERT needs that. A failure here ends this function
    // only, not the test that called it.
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(csvHeader());
    out.write(csvLine({0, 0, "KavletSpatial", 302210, "event", "OnAttach", {}, {}, {}}));
    // Filler that makes the rows long, so the size is reached with fewer of them.
    const QString refusal(150, QLatin1Char('r'));
    QByteArray piece;
    qint64 time = 1000;
    // The size is looked at after each 1000 rows, so the file runs over by up to one piece. With 0
    // megabytes no read is written, which leaves the three single rows.
    while (out.size() < qint64{megabytes} * 1024 * 1024) {
        piece.clear();
        // Each read is a microsecond later than the one before. Even 96 MB of these rows stay far
        // below LastUs, so the closing row is in order.
        for (int i = 0; i < 1000; ++i)
            piece += csvLine(
                {time++, 0, "KavletSpatial", 302210, "get", "AccelAxes", {}, {"3"}, refusal});
        ASSERT_EQ(out.write(piece), piece.size());
    }
    out.write(csvLine({time, 0, "KavletSpatial", 302210, "event", "OnDetach", {}, {}, {}}));
    out.write(csvLine(last));
}

// Runs kavlet-bench, and the most memory it held (its peak resident set) in kB.
Result benchWithPeak(const QProcessEnvironment& environment, const QStringList& args,
                     qint64* peakKb) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(BenchTest::binary("kavlet-bench"), args);
    *peakKb = 0;
    // Linux keeps the peak in the process's status file, which is gone once the process has been
    // waited for; hence the reading while it runs.
    const std::string status = "/proc/" + std::to_string(process.processId()) + "/status";
    QDeadlineTimer deadline(60000);
    // Reads at least once, then every 5 ms until the end. The peak only grows, so the last reading
    // lacks at most what was added in the final moments.
    do {
        // Opened anew on every pass, since the numbers are those of the moment the file is read.
        std::ifstream in(status);
        // After the label, stoll skips the blanks and stops at the unit, so "VmHWM:   5120 kB"
        // gives 5120. A process that has just ended has no such line, and the earlier maximum
        // stays.
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("VmHWM:"))
                *peakKb = std::max<qint64>(*peakKb, std::stoll(line.substr(6)));
    } while (!process.waitForFinished(5) && !deadline.hasExpired());
    Result result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

TEST_F(RecordTiltview, ALongRecordingPlaysInTheMemoryOfAShortOne) {
    run({"detach"});
    const Row read{LastUs, 0, "KavletSpatial", 302210, "get", "AccelAxes", {}, {"3"}, {}};
    // The short file holds the attach, the detach and the last read; its replay measures what the
    // program needs in any case.
    writeLongRecording(file("short.csv"), 0, read);
    writeLongRecording(file("long.csv"), 96, read);
    qint64 shortKb = 0;
    qint64 longKb = 0;
    const Result once =
        benchWithPeak(environment_, {"replay", file("short.csv"), "--speed", "1000"}, &shortKb);
    ASSERT_EQ(once.exitCode, 0) << once.err.toStdString();
    const Result played =
        benchWithPeak(environment_, {"replay", file("long.csv"), "--speed", "1000"}, &longKb);
    ASSERT_EQ(played.exitCode, 0) << played.err.toStdString();
    // The attach and the detach; the hundreds of thousands of reads between them are checked but
    // do not count as events.
    EXPECT_TRUE(played.out.contains("2 events of")) << played.out.toStdString();
    // Held whole, the file alone would be 96 MB more; checked in pieces, each piece's thread
    // takes about 2 MB while it reads (up to 8 of them, one a core).
    EXPECT_GT(shortKb, 0);
    // The limit is 32 MB in kB. Eight threads at 2 MB each come to 16 MB, so it leaves room for
    // them but not for a third of the file.
    EXPECT_LT(longKb - shortKb, 32 * 1024) << shortKb << " kB for a short file";
}

TEST_F(RecordTiltview, ABadLastRowOfALongRecordingIsRefusedWithNothingSent) {
    run({"detach"});
    // Watches the board during the refusal: had the attach at the top been sent before the bad row
    // at the end was found, it would be in this recording.
    Recorder recorder(environment_, {file("watched.csv")});
    ASSERT_TRUE(recorder.started());
    writeLongRecording(file("bad.csv"), 48,
                       {LastUs, 0, "KavletSpatial", 302210, "get", "1e-400", {}, {"3"}, {}});
    const Result refused = bench({"replay", file("bad.csv")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("a KavletSpatial has no member \"1e-400\""))
        << refused.err.toStdString();
    // Time for a stray event to arrive, so that an empty recording means that none was sent.
    QThread::msleep(300);
    ASSERT_EQ(recorder.interrupt().exitCode, 0);
    const auto rowsOrWhy = readRows(file("watched.csv"));
    const auto* rows = std::get_if<std::vector<Row>>(&rowsOrWhy);
    ASSERT_NE(rows, nullptr) << std::get<QString>(rowsOrWhy).toStdString();
    EXPECT_EQ(eventsOf(*rows), QStringList()) << "the board did nothing";
    EXPECT_FALSE(boards().value("boards").toArray().first().toObject().value("attached").toBool());
}

// A recording of about 72 MB, checked in pieces on several cores: its reads' refusals hold
// quotes, commas and line breaks, so quoted fields lie across the places where the pieces may
// start. `spoil` changes the read numbered `at`; the line that read starts on is returned.
int writeQuotedRecording(const QString& path, int at, const std::function<void(Row&)>& spoil) {
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return -1;
    out.write(csvHeader());
    out.write(csvLine({0, 0, "KavletSpatial", 302210, "event", "OnAttach", {}, {}, {}}));
    // In the file this field holds two line breaks inside its quotes, one CR LF and one bare LF,
    // so the reader cannot take every line break for the end of a row.
    const QString refusal =
        QString(60, QLatin1Char('r')) + "\r\n\"quoted\", and\n" + QString(60, QLatin1Char('s'));
    int line = 3;
    // Stays -1 if the read numbered `at` is not reached, so the file has to hold more reads than
    // that.
    int spoiledLine = -1;
    QByteArray piece;
    int read = 0;
    while (out.size() < 72 * 1024 * 1024) {
        piece.clear();
        for (int i = 0; i < 1000; ++i, ++read) {
            // The time follows the number of the read: read 200000 has 201000 µs and the one
            // before it 200999, which is the number the test expects in the message.
            Row row{1000 + read, 0,  "KavletSpatial", 302210, "get",
                    "AccelAxes", {}, {"3"},           refusal};
            if (read == at) {
                spoil(row);
                spoiledLine = line;
            }
            piece += csvLine(row);
            line += 3;
        }
        out.write(piece);
    }
    out.write(csvLine({1000 + read, 0, "KavletSpatial", 302210, "event", "OnDetach", {}, {}, {}}));
    return spoiledLine;
}

TEST_F(RecordTiltview, ALongRecordingIsCheckedWholeWhereverItsQuotedFieldsLie) {
    run({"detach"});
    // The three faults lie far apart, in the first, middle and later parts of the file, so that
    // different pieces have to find them.
    const struct {
        const char* name;
        int at;
        std::function<void(Row&)> spoil;
        const char* why;
    } cases[] = {
        {"good", -1, [](Row&) {}, nullptr},
        {"a member the class lacks", 150000, [](Row& r) { r.name = "1e-400"; },
         "a KavletSpatial has no member \"1e-400\""},
        {"a time that goes back", 200000, [](Row& r) { r.timeUs = 5; },
         "the time goes backwards, from 200999 to 5 µs"},
        {"a row of another class", 250001, [](Row& r) { r.boardClass = "KavletServo"; },
         "a row of a KavletServo, and the board is a KavletSpatial"},
    };
    for (const auto& c : cases) {
        const int line = writeQuotedRecording(file("quoted.csv"), c.at, c.spoil);
        // The good case spoils nothing and gets -1, which passes as greater than -2; the other
        // cases need a real line number.
        ASSERT_GT(line, c.at < 0 ? -2 : 0) << c.name;
        const Result played = bench({"replay", file("quoted.csv"), "--speed", "1000"});
        if (!c.why) {
            EXPECT_EQ(played.exitCode, 0) << played.err.toStdString();
            EXPECT_TRUE(played.out.contains("2 events of")) << played.out.toStdString();
            continue;
        }
        EXPECT_EQ(played.exitCode, 1) << c.name;
        // The line has to be counted from the top of the whole file, although the piece holding
        // the fault may start anywhere in it.
        const QString expected =
            QStringLiteral("quoted.csv: line %1: %2").arg(line).arg(QString::fromUtf8(c.why));
        EXPECT_TRUE(played.err.contains(expected))
            << c.name << ": " << played.err.toStdString() << " where " << expected.toStdString();
        // The file begins with an attach, so a board still unplugged shows that the check was over
        // before the first row was played.
        EXPECT_FALSE(
            boards().value("boards").toArray().first().toObject().value("plugged").toBool())
            << c.name << ": nothing was sent";
    }
}

TEST_F(RecordTiltview, AReplayStoppedPartWayLeavesTheBoardAsItWas) {
    // The recording unplugs the board at once and sets it to report four times slower.
    QFile out(file("unplug.csv"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(csvHeader());
    // The attach comes only at 30 s, so after the detach at 0.1 s the replay stands waiting, and
    // Ctrl+C meets it with the board changed and unplugged.
    for (const Row& row :
         std::vector<Row>{{0,
                           0,
                           "KavletSpatial",
                           302210,
                           "board",
                           "",
                           {},
                           {"Kavlet Spatial 3/3/3", R"({"dataRateMs":32})"},
                           {}},
                          {100000, 0, "KavletSpatial", 302210, "event", "OnDetach", {}, {}, {}},
                          {30000000, 0, "KavletSpatial", 302210, "event", "OnAttach", {}, {}, {}}})
        out.write(csvLine(row));
    out.close();
    // The state to come back to, taken before the replay touches the board.
    const QJsonObject before = boards().value("boards").toArray().first().toObject();
    ASSERT_TRUE(before.value("attached").toBool());
    QProcess replay;
    replay.setProcessEnvironment(environment_);
    replay.start(binary("kavlet-bench"), {"replay", file("unplug.csv")});
    QDeadlineTimer deadline(10000);
    // Waits for the detach to take effect. Stopping sooner could meet a board not yet changed, and
    // the test would show nothing.
    while (boards().value("boards").toArray().first().toObject().value("plugged").toBool() &&
           !deadline.hasExpired())
        QThread::msleep(50);
    const QJsonObject during = boards().value("boards").toArray().first().toObject();
    EXPECT_FALSE(during.value("plugged").toBool());
    EXPECT_EQ(during.value("inputs").toObject().value("dataRateMs"), 32);
    ::kill(static_cast<pid_t>(replay.processId()), SIGINT);
    ASSERT_TRUE(replay.waitForFinished(10000));
    // Being stopped by the user is a normal end: exit code 0, with "(stopped)" in the summary.
    EXPECT_EQ(replay.exitCode(), 0) << replay.readAllStandardError().toStdString();
    EXPECT_TRUE(replay.readAllStandardOutput().contains("(stopped)"));
    const QJsonObject after = boards().value("boards").toArray().first().toObject();
    // The recording had left the board unplugged, so the attach seen here is the replay's own
    // restoring.
    EXPECT_TRUE(after.value("attached").toBool());
    EXPECT_EQ(after.value("inputs").toObject().value("dataRateMs"),
              before.value("inputs").toObject().value("dataRateMs"));
    EXPECT_EQ(after.value("model"), before.value("model"));

    // A row the board refuses as it plays stops the replay there, and puts the board back too.
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(csvHeader());
    out.write(csvLine({0, 0, "KavletSpatial", 302210, "event", "OnDetach", {}, {}, {}}));
    out.write(csvLine({1000,
                       0,
                       "KavletSpatial",
                       302210,
                       "event",
                       "OnSamplesReady",
                       0,
                       spatialSession()[2].values,
                       {}}));
    out.close();
    const Result refused = bench({"replay", file("unplug.csv")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("unplug.csv: line 3: spatial is not attached"))
        << refused.err.toStdString();
    // The replay's own detach is undone as well, although the replay ended in an error.
    EXPECT_TRUE(boards().value("boards").toArray().first().toObject().value("attached").toBool());
}

TEST_F(RecordTiltview, ARefusalAmongManyRequestsNamesItsOwnLine) {
    // Batches that play, the board unplugged, then batches it refuses: the first refused is
    // told, though the requests before and after it went without waiting for replies.
    QFile out(file("many.csv"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(csvHeader());
    const QStringList sample = spatialSession()[2].values;
    qint64 time = 0;
    // Each call makes a batch of one sample, 1 ms after the one before; index 0 starts a new batch
    // every time.
    const auto batch = [&] {
        time += 1000;
        return csvLine(
            {time, 0, "KavletSpatial", 302210, "event", "OnSamplesReady", 0, sample, {}});
    };
    for (int i = 0; i < 300; ++i)
        out.write(batch());
    out.write(csvLine({time, 0, "KavletSpatial", 302210, "event", "OnDetach", {}, {}, {}}));
    for (int i = 0; i < 300; ++i)
        out.write(batch());
    out.close();
    const Result refused = bench({"replay", file("many.csv"), "--speed", "1000"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("many.csv: line 303: spatial is not attached"))
        << refused.err.toStdString();
    // The 299 batches after it would be refused as well, but only the first refusal is reported.
    EXPECT_EQ(refused.err.count("not attached"), 1) << refused.err.toStdString();
    EXPECT_TRUE(boards().value("boards").toArray().first().toObject().value("attached").toBool());
}

TEST_F(RecordTiltview, ExportGivesALinePerSampleWithTheChosenSignals) {
    Recorder recorder(environment_, {file("log.csv"), "--for", "0.5"});
    ASSERT_EQ(recorder.finish().exitCode, 0);
    const Result exported =
        bench({"export", file("log.csv"), file("table.csv"), "--signals", "accel_x,gyro_z"});
    ASSERT_EQ(exported.exitCode, 0) << exported.err.toStdString();
    QFile table(file("table.csv"));
    ASSERT_TRUE(table.open(QIODevice::ReadOnly));
    const auto recordsOrWhy = parseCsv(table.readAll());
    const auto* records = std::get_if<std::vector<Record>>(&recordsOrWhy);
    ASSERT_NE(records, nullptr) << std::get<QString>(recordsOrWhy).toStdString();
    // The chosen signals come in the order asked, with their units in the names, between the two
    // time columns and the marker column.
    EXPECT_EQ(records->front().fields,
              QStringList({"time_s", "wall_time", "accel_x_g", "gyro_z_deg_s", "marker"}));
    const auto rowsOrWhy = readRows(file("log.csv"));
    const auto* rows = std::get_if<std::vector<Row>>(&rowsOrWhy);
    ASSERT_NE(rows, nullptr) << std::get<QString>(rowsOrWhy).toStdString();
    const auto samples = std::count_if(rows->begin(), rows->end(), [](const Row& row) {
        return row.name == QLatin1String("OnSamplesReady");
    });
    EXPECT_GT(samples, 10);
    // The header is one of the records, so it is taken off before the lines are compared with the
    // samples.
    EXPECT_EQ(static_cast<qsizetype>(records->size()) - 1, samples);
    EXPECT_TRUE(exported.out.contains(QStringLiteral("%1 rows to").arg(samples)))
        << exported.out.toStdString();

    // A table goes to a new file only, and names only the class's signals.
    const Result again = bench({"export", file("log.csv"), file("table.csv")});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(again.err.contains("exists; a recording goes to a new file only"))
        << again.err.toStdString();
    const Result unknown =
        bench({"export", file("log.csv"), file("other.csv"), "--signals", "voltage_1"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_TRUE(unknown.err.contains("a KavletSpatial has no signal \"voltage_1\""))
        << unknown.err.toStdString();
    // The signal names are checked before the table is created, so a refusal leaves no empty file.
    EXPECT_FALSE(QFileInfo::exists(file("other.csv")));
}

TEST_F(RecordTiltview, RotatedFilesLoseNoRowAndMarkersGoInOrder) {
    run({"set", "dataRateMs", "1"});
    // One rotation by time and one by size. The 2.5 s cut every second make three files: two full
    // ones and the rest.
    const struct {
        const char* rotate;
        int atLeastFiles;
    } rotations[] = {{"1s", 3}, {"64K", 4}};
    for (const auto& r : rotations) {
        const QString name = QStringLiteral("run%1.csv").arg(r.rotate);
        // The text after --marker is used when Enter is pressed on an empty line.
        Recorder recorder(environment_, {file(qPrintable(name)), "--rotate", r.rotate, "--for",
                                         "2.5", "--marker", "valve opened"});
        ASSERT_TRUE(recorder.started());
        QThread::msleep(700);
        // Sends the empty line, which has to be recorded as "valve opened"; the line typed later
        // gives its own text.
        recorder.type("\n");
        QThread::msleep(700);
        recorder.type("pump off, \"B\"\n");
        const Result result = recorder.finish();
        ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
        std::vector<Row> all;
        int files = 0;
        // Walks through the files run1s.csv, run1s.2.csv, run1s.3.csv and so on until a number is
        // missing, so a hole in the numbering would end the walk early and show as a wrong count
        // of files.
        for (int n = 1;; ++n) {
            const QString path =
                n == 1 ? file(qPrintable(name))
                       : file(qPrintable(QStringLiteral("run%1.%2.csv").arg(r.rotate).arg(n)));
            if (!QFileInfo::exists(path))
                break;
            ++files;
            const auto rowsOrWhy = readRows(path);
            const auto* rows = std::get_if<std::vector<Row>>(&rowsOrWhy);
            ASSERT_NE(rows, nullptr) << std::get<QString>(rowsOrWhy).toStdString();
            ASSERT_FALSE(rows->empty());
            // Each file starts with the board, so it plays on its own.
            EXPECT_EQ(rows->front().kind, "board") << path.toStdString();
            // Leaves out the board row each file starts with, so what is joined here is the stream
            // as it would stand in a single file.
            all.insert(all.end(), rows->begin() + 1, rows->end());
        }
        EXPECT_GE(files, r.atLeastFiles) << r.rotate;
        // The recorder's own count has to agree with the files found on disk.
        EXPECT_TRUE(result.out.contains(QStringLiteral("(%1 files)").arg(files)))
            << result.out.toStdString();
        // Across the files, every sample once, a millisecond apart, and times never go back.
        qint64 stamp = -1;
        QStringList markers;
        for (size_t i = 0; i < all.size(); ++i) {
            if (i > 0) {
                // Holds across the joins too, so the times have to run on in a new file and not
                // start again at 0.
                EXPECT_LE(all[i - 1].timeUs, all[i].timeUs) << r.rotate << " row " << i;
            }
            if (all[i].kind == QLatin1String("marker"))
                markers.append(all[i].values.value(0));
            if (all[i].name != QLatin1String("OnSamplesReady"))
                continue;
            const qint64 next =
                all[i].values[9].toLongLong() * 1000000 + all[i].values[10].toLongLong();
            // The board takes the faster rate within its first batches.
            if (stamp >= 0 && next - stamp != 1000 && all[i].timeUs > 100000)
                ADD_FAILURE() << r.rotate << ": a gap from " << stamp << " to " << next;
            // Kept from one file to the next, so a sample lost while changing files shows as a
            // gap.
            stamp = next;
        }
        // Each marker once and in the order typed, with its comma and quotes intact, whichever
        // file it fell into.
        EXPECT_EQ(markers, QStringList({"valve opened", "pump off, \"B\""})) << r.rotate;
    }
}

TEST_F(RecordTiltview, IdleConnectionsMakeRoomForTheBench) {
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    // Eight connections fill the program's limit, as the next test shows by being refused. These
    // send nothing, so the program may close one for a newcomer.
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        idle.back()->connectToServer(program_->socketPath());
        ASSERT_TRUE(idle.back()->waitForConnected(5000));
    }
    const Result listed = bench({"list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    EXPECT_TRUE(listed.out.contains("tiltview (pid")) << listed.out.toStdString();
    // One of them was told why it was closed.
    QString told;
    for (auto& socket : idle) {
        // Only a closed one has anything to read, so the others each run into the 100 ms.
        socket->waitForReadyRead(100);
        told += QString::fromUtf8(socket->readAll());
    }
    EXPECT_TRUE(told.contains("without a request: another client needed the connection"))
        << told.toStdString();
}

TEST_F(RecordTiltview, ABusyProgramIsReportedAsBusyNotAsMissing) {
    std::vector<std::unique_ptr<QLocalSocket>> busy;
    for (int i = 0; i < 8; ++i) {
        busy.push_back(std::make_unique<QLocalSocket>());
        busy.back()->connectToServer(program_->socketPath());
        ASSERT_TRUE(busy.back()->waitForConnected(5000));
        // A request makes the difference from the test before: a subscriber is in use and is not
        // closed to make room.
        busy.back()->write("{\"op\":\"subscribe\"}\n");
        busy.back()->waitForBytesWritten(5000);
    }
    // Gives the program time to take in all eight subscriptions before the bench tries to connect.
    QThread::msleep(1500);
    const Result listed = bench({"list"});
    // The program is there but cannot be asked, so list fails and names it; an empty list would
    // wrongly tell the user that nothing runs.
    EXPECT_EQ(listed.exitCode, 1);
    EXPECT_FALSE(listed.out.contains("no program with simulated boards is running"))
        << listed.out.toStdString();
    EXPECT_TRUE(listed.err.contains(QStringLiteral("%1 is running but refused the bench: too many "
                                                   "bench connections")
                                        .arg(label(*program_))))
        << listed.err.toStdString();
    // Destroying the socket closes its connection. Once the program has noticed, one place is free
    // and the bench gets in.
    busy.pop_back();
    QThread::msleep(200);
    EXPECT_EQ(bench({"list"}).exitCode, 0);
}

} // namespace

} // namespace kavlet::bench::testing
