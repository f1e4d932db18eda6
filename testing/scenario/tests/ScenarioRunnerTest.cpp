// Plays the scenario files beside this test through the kavlet-scenario program and compares
// each dump with its expected one; checks that scenarios the runner cannot follow exit with 2
// and name their step.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Runs the scenario program as a child process on small JSON scenarios and judges it by exit code,
// standard output and standard error. Parameterized tests feed tables of cases through
// runScenario: recorded sessions compared with their expected dumps, scenarios that must be
// refused, boards attached from the start, and counts at and past a bound. The later tests parse
// the dump for messages, calls and snapshots, or use runFile where the path itself is under test.
// Exit 0 goes with a dump, 2 with a scenario that cannot be followed and 1 with a file that cannot
// be taken, so tests look at the exit code first.
struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Uses EXPECT, not ASSERT, because a fatal assertion can only stand in a function that returns
// void. After a failure here the caller still gets a Result and goes on to its own checks.
Result runScenario(const QString& program, const QByteArray& scenario) {
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    file.write(scenario);
    // Flushes the text to disk before the child opens the file. The temporary file lives until
    // this function returns, so it outlasts the run.
    file.close();
    QProcess runner;
    runner.start(QStringLiteral(KAVLET_SCENARIO_PROGRAM), {program, file.fileName()});
    // A run that takes longer than 60 s is recorded as a failure, and the QProcess destructor then
    // kills the child, so a hung window does not outlive its test.
    EXPECT_TRUE(runner.waitForFinished(60000));
    return {runner.exitCode(), runner.readAllStandardOutput(), runner.readAllStandardError()};
}

// When the file cannot be opened, the failure names the path and the result is empty. For an
// expected dump this leads on to an empty object, which DumpsWhatIsExpected stops at.
QByteArray readFile(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// The clock is the one thing a dump may not repeat.
QJsonObject withoutClock(QJsonObject dump) {
    QJsonArray snapshots = dump["snapshots"].toArray();
    // Iterating a QJsonArray yields reference proxies, not plain references, hence auto&&.
    // Assigning to value writes into the array.
    for (auto&& value : snapshots) {
        QJsonObject snapshot = value.toObject();
        // Removing a missing key would pass silently, so a dump that lost its clock is caught
        // here.
        EXPECT_TRUE(snapshot.contains("elapsedMs"));
        snapshot.remove("elapsedMs");
        // toObject gave a copy, so the shortened snapshot has to be put back; the array is a copy
        // too and goes back into the dump after the loop.
        value = snapshot;
    }
    dump["snapshots"] = snapshots;
    return dump;
}

// The parameter is the stem of a file pair: NAME.json is played and NAME.expected.json is
// compared. A new pair runs here only once its stem is listed in an instantiation below.
class ScenarioFile : public ::testing::TestWithParam<const char*> {};

// Test names from file names: "axisdesk-session" runs as axisdesk_session.
std::string scenarioName(const ::testing::TestParamInfo<const char*>& info) {
    std::string name = info.param;
    // GoogleTest takes only letters, digits and underscores in a parameter's name, so the hyphens
    // must go.
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

TEST_P(ScenarioFile, DumpsWhatIsExpected) {
    const QDir dir(QStringLiteral(KAVLET_SCENARIO_DIR));
    const QString name = QString::fromLatin1(GetParam());
    // The program is the part before the first hyphen: "axisdesk-other-model" runs axisdesk. File
    // names therefore have to begin with the program's name.
    const QString program = name.section('-', 0, 0);
    const Result result = runScenario(program, readFile(dir.filePath(name + ".json")));
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QJsonObject dump = QJsonDocument::fromJson(result.out).object();
    const QJsonObject expected =
        QJsonDocument::fromJson(readFile(dir.filePath(name + ".expected.json"))).object();
    // A missing or malformed expected file parses to an empty object. Stopping here tells that
    // apart from a dump that differs.
    ASSERT_FALSE(expected.isEmpty());
    // The whole object is compared, so an added or lost member anywhere fails the test. Only the
    // dump is stripped of its clock, so expected files must be stored without elapsedMs.
    EXPECT_EQ(withoutClock(dump), expected)
        << QJsonDocument(withoutClock(dump)).toJson().toStdString();
}

// The prefix and the generated name make up the full test name, as in
// Axisdesk/ScenarioFile.DumpsWhatIsExpected/axisdesk_session, so one program's sessions can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Axisdesk, ScenarioFile,
                         ::testing::Values("axisdesk-session", "axisdesk-other-model",
                                           "axisdesk-failing-read"),
                         scenarioName);
INSTANTIATE_TEST_SUITE_P(Pulsedesk, ScenarioFile, ::testing::Values("pulsedesk-session"),
                         scenarioName);
INSTANTIATE_TEST_SUITE_P(Tiltview, ScenarioFile, ::testing::Values("tiltview-session"),
                         scenarioName);
INSTANTIATE_TEST_SUITE_P(Keywatch, ScenarioFile, ::testing::Values("keywatch-session"),
                         scenarioName);
INSTANTIATE_TEST_SUITE_P(Voltdesk, ScenarioFile, ::testing::Values("voltdesk-session"),
                         scenarioName);
INSTANTIATE_TEST_SUITE_P(Sweepdesk, ScenarioFile, ::testing::Values("sweepdesk-session"),
                         scenarioName);
INSTANTIATE_TEST_SUITE_P(Acidview, ScenarioFile, ::testing::Values("acidview-session"),
                         scenarioName);
INSTANTIATE_TEST_SUITE_P(Randangle, ScenarioFile, ::testing::Values("randangle-session"),
                         scenarioName);

// A scenario the runner must refuse. The name becomes part of the test name, so it must be a plain
// identifier and unique within its instantiation; why is free text for failure messages. Steps
// count from 1, and step 0 stands for trouble outside the steps: the JSON itself, the program, the
// boards or the random draws.
struct Unfollowable {
    const char* name;
    const char* why;
    const char* program;
    const char* scenario;
    int step;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, the
// struct would be shown as raw bytes.
void PrintTo(const Unfollowable& scenario, std::ostream* os) {
    *os << scenario.why;
}

// One fixture for several tables: each instantiation below runs the same check under its own
// prefix, so cases can be grouped by what they are about.
class UnfollowableScenario : public ::testing::TestWithParam<Unfollowable> {};

TEST_P(UnfollowableScenario, ExitsWithTwoNamingTheStep) {
    const Unfollowable& c = GetParam();
    const Result result = runScenario(c.program, c.scenario);
    EXPECT_EQ(result.exitCode, 2) << c.why;
    // A refused scenario must leave standard output empty, even when earlier steps were fine, so a
    // reader of the output never takes part of a run for a dump.
    EXPECT_TRUE(result.out.isEmpty()) << c.why;
    // The colon closes the number: "step 1:" is not found in "step 10:", so the right step has to
    // be named and not just one that begins with the same digit.
    EXPECT_TRUE(result.err.contains(QByteArray("step ") + QByteArray::number(c.step) + ":"))
        << c.why << ": " << result.err.toStdString();
}

// Where a case expects step 2, its first step is a valid one, which shows that the runner counts
// steps and does not just name the first. UnknownVerb waits at step 1 and fails on "jump" at step
// 2.
INSTANTIATE_TEST_SUITE_P(
    Runner, UnfollowableScenario,
    ::testing::Values(Unfollowable{"BadJson", "bad JSON", "axisdesk", "{\"steps\": [", 0},
                      Unfollowable{"UnknownProgram", "unknown program", "nosuchdesk", "{}", 0},
                      Unfollowable{"UnknownBoard", "unknown board", "axisdesk",
                                   R"({"boards": {"Motor": {}}})", 0},
                      Unfollowable{"UnknownMember", "unknown member", "axisdesk",
                                   R"({"boards": {"Stepper": {"properties": {"Speed": 1}}}})", 0},
                      Unfollowable{"UnknownVerb", "unknown verb", "axisdesk",
                                   R"({"steps": [{"wait": 1}, {"jump": 1}]})", 2},
                      Unfollowable{"UnknownControl", "unknown control", "axisdesk",
                                   R"({"steps": [{"click": "nothing"}]})", 1},
                      Unfollowable{"WrongKindOfControl", "wrong kind of control", "axisdesk",
                                   R"({"steps": [{"slide": "EngagedCheck", "to": 1}]})", 1},
                      Unfollowable{"UnknownEvent", "unknown event", "axisdesk",
                                   R"({"steps": [{"event": "OnExplode", "args": []}]})", 1},
                      Unfollowable{"UnknownKey", "unknown key", "axisdesk",
                                   R"({"steps": [{"keys": "VelocitySlider", "key": "F13"}]})", 1},
                      Unfollowable{"StepAfterClose", "step after close", "axisdesk",
                                   R"({"steps": [{"close": true}, {"dump": "late"}]})", 2}),
    [](const ::testing::TestParamInfo<Unfollowable>& info) { return info.param.name; });

// Steps and boards that cannot be followed as written, rather than followed another way.
INSTANTIATE_TEST_SUITE_P(
    AsWritten, UnfollowableScenario,
    ::testing::Values(
        Unfollowable{"WaitAsText", "a wait that is no number", "axisdesk",
                     R"({"steps": [{"wait": "abc"}]})", 1},
        Unfollowable{"NegativeWait", "a negative wait", "axisdesk",
                     R"({"steps": [{"wait": 1}, {"wait": -5}]})", 2},
        Unfollowable{"EndlessWait", "a wait beyond any timer", "axisdesk",
                     R"({"steps": [{"wait": 1e300}]})", 1},
        Unfollowable{"FractionalWait", "a wait of part of a millisecond", "axisdesk",
                     R"({"steps": [{"wait": 2.5}]})", 1},
        Unfollowable{"UntilWithoutItems", "until with no count", "keywatch",
                     R"({"steps": [{"until": "lvStatus", "timeout": 10}]})", 1},
        Unfollowable{"UntilWithATextTimeout", "until with a timeout that is no number", "keywatch",
                     R"({"steps": [{"until": "lvStatus", "items": 0, "timeout": "1"}]})", 1},
        Unfollowable{"TwoVerbs", "a step with two verbs", "axisdesk",
                     R"({"steps": [{"wait": 1, "click": "resetPositionBtn"}]})", 1},
        Unfollowable{"AFieldTheVerbLacks", "a member its verb does not take", "axisdesk",
                     R"({"steps": [{"click": "resetPositionBtn", "text": "1"}]})", 1},
        Unfollowable{"SetNamingItsBoardUnderBoard", "set naming its board under board", "axisdesk",
                     R"({"steps": [{"set": "Stepper", "board": "Stepper", "properties": {}}]})", 1},
        Unfollowable{"EventArgumentAsText", "a text where the event takes a number", "axisdesk",
                     R"({"steps": [{"event": "OnPositionChange", "args": ["0", 1500]}]})", 1},
        Unfollowable{"EventIndexWithAFraction", "a fraction where the event takes an index",
                     "axisdesk", R"({"steps": [{"event": "OnPositionChange", "args": [0.5, 1]}]})",
                     1},
        Unfollowable{"EventIndexBeyond32Bits", "an index that does not fit 32 bits", "axisdesk",
                     R"({"steps": [{"event": "OnPositionChange", "args": [4294967296, 1]}]})", 1},
        Unfollowable{"EventFlagAsNumber", "a number where the event takes true or false",
                     "axisdesk", R"({"steps": [{"event": "OnInputChange", "args": [0, 1]}]})", 1},
        Unfollowable{"EventArgumentMissing", "fewer arguments than the event takes", "axisdesk",
                     R"({"steps": [{"event": "OnPositionChange", "args": [0]}]})", 1},
        Unfollowable{"EventArgumentTooMany", "more arguments than the event takes", "axisdesk",
                     R"({"steps": [{"event": "OnAttach", "args": [1]}]})", 1},
        Unfollowable{"ErrorWithoutCode", "a device OnError without its SCODE", "sweepdesk",
                     R"({"steps": [{"event": "OnError", "args": ["Overheated"]}]})", 1},
        Unfollowable{"SampleWithTwoAxes", "a spatial sample of two axes", "tiltview",
                     R"({"steps": [{"event": "OnSamplesReady",
                                    "args": [[{"accel": [0, 1]}], 1]}]})",
                     1},
        Unfollowable{"SampleWithAStrangeField", "a spatial sample with an unknown field",
                     "tiltview",
                     R"({"steps": [{"event": "OnSamplesReady", "args": [[{"temp": 3}], 1]}]})", 1},
        Unfollowable{"SamplesAsNumber", "a number where samples go", "tiltview",
                     R"({"steps": [{"event": "OnSamplesReady", "args": [5, 1]}]})", 1},
        Unfollowable{"DumpWithoutLabel", "a dump labelled by a number", "axisdesk",
                     R"({"steps": [{"dump": 5}]})", 1},
        Unfollowable{"CloseFalse", "close false", "axisdesk", R"({"steps": [{"close": false}]})",
                     1},
        Unfollowable{"PickOfANumber", "a pick by something that is no text", "pulsedesk",
                     R"({"boards": {"kavletFrequencyCounter": {"properties": {"ChannelCount": 1}}},
                         "steps": [{"attach": true}, {"pick": "channelIndex", "item": 0}]})",
                     2},
        Unfollowable{"SlideNowhere", "a drag through no positions", "axisdesk",
                     R"({"steps": [{"slide": "VelocitySlider", "to": []}]})", 1},
        Unfollowable{"SlideThroughAText", "a drag through a text", "axisdesk",
                     R"({"steps": [{"slide": "VelocitySlider", "to": [1, "2"]}]})", 1},
        Unfollowable{"AttachedAsText", "attached that is no Boolean", "axisdesk",
                     R"({"boards": {"Stepper": {"attached": "yes"}}})", 0},
        Unfollowable{"BoardAsList", "a board that is no object", "axisdesk",
                     R"({"boards": {"Stepper": []}})", 0},
        Unfollowable{"BoardWithAStrangeField", "a board member the format lacks", "axisdesk",
                     R"({"boards": {"Stepper": {"atached": true}}})", 0},
        Unfollowable{"PropertyOfNull", "a property that reads as nothing", "axisdesk",
                     R"({"boards": {"Stepper": {"properties": {"MotorCount": null}}}})", 0},
        Unfollowable{"FailureAsNumber", "a failure that is no text", "axisdesk",
                     R"({"boards": {"Stepper": {"fail": {"MotorCount": 5}}}})", 0},
        Unfollowable{"FailureFromNoStep", "a failure from a step that is no number", "axisdesk",
                     R"({"boards": {"Stepper": {"fail": {"MotorCount":
                         {"description": "x", "from": "2"}}}}})",
                     0},
        Unfollowable{"FailureWithoutDescription", "a timed failure with no description", "axisdesk",
                     R"({"boards": {"Stepper": {"fail": {"MotorCount": {"once": true}}}}})", 0},
        Unfollowable{"LimitOfOneIndex", "limits of one index", "pulsedesk",
                     R"({"boards": {"kavletFrequencyCounter":
                         {"limits": {"Timeout[0]": [1, 2]}}}})",
                     0},
        Unfollowable{"RandomBeyondOne", "a draw the generator never makes", "randangle",
                     R"({"random": [0.5, 1]})", 0},
        Unfollowable{"RandomAsText", "a draw that is no number", "randangle",
                     R"({"random": ["0.5"]})", 0}),
    [](const ::testing::TestParamInfo<Unfollowable>& info) { return info.param.name; });

// keywatch's dictionary and listener are no device boards.
INSTANTIATE_TEST_SUITE_P(
    Keywatch, UnfollowableScenario,
    ::testing::Values(
        Unfollowable{"AttachOfTheDictionary", "attach of the dictionary", "keywatch",
                     R"({"steps": [{"attach": "Dict"}]})", 1},
        Unfollowable{"AttachedListener", "attached state of the listener", "keywatch",
                     R"({"boards": {"Listener": {"attached": true}}})", 0},
        Unfollowable{"EventWithoutItsObject", "event naming no object of two", "keywatch",
                     R"({"steps": [{"event": "OnServerConnect"}]})", 1},
        Unfollowable{
            "EventOfTheOtherObject", "the listener's event on the dictionary", "keywatch",
            R"({"steps": [{"event": "OnKeyChange", "board": "Dict", "args": ["k", "v"]}]})", 1},
        Unfollowable{"KeyChangeWithANumber", "a value that is no text", "keywatch",
                     R"({"steps": [{"event": "OnServerConnect", "board": "Dict"},
                                   {"event": "OnKeyChange", "board": "Listener", "args": ["k", 5]}]})",
                     2},
        Unfollowable{"KeyChangeBeforeListen", "a key event that no listener would hear", "keywatch",
                     R"({"steps": [{"wait": 1},
                                   {"event": "OnKeyChange", "board": "Listener", "args": ["k", "v"]}]})",
                     2},
        Unfollowable{"KeyRemovalAfterAFailedListen", "a key event after Listen failed", "keywatch",
                     R"({"boards": {"Listener": {"fail": {"Listen": "not allowed"}}},
                         "steps": [{"event": "OnServerConnect", "board": "Dict"},
                                   {"event": "OnKeyRemoval", "board": "Listener", "args": ["k", "v"]}]})",
                     2},
        Unfollowable{"PortAsText", "a property of the wrong type", "keywatch",
                     R"({"boards": {"Dict": {"properties": {"ServerPort": "5001"}}}})", 0},
        Unfollowable{"UnknownDictionaryMember", "a member the dictionary lacks", "keywatch",
                     R"({"steps": [{"set": "Dict", "properties": {"Timeout": 1}}]})", 1},
        Unfollowable{"LiveListener", "live mode on the listener", "keywatch",
                     R"({"boards": {"Listener": {"live": true}}})", 0},
        Unfollowable{"PropertiesOfALiveDictionary", "properties of a live dictionary", "keywatch",
                     R"({"boards": {"Dict": {"live": true, "properties": {"IsConnected": true}}}})",
                     0}),
    [](const ::testing::TestParamInfo<Unfollowable>& info) { return info.param.name; });

// A board declared attached is attached before Open: OnAttach follows Open in the load, so
// the window has set itself up for it by the first snapshot, in every program.
struct AttachedAtLoad {
    const char* program;
    const char* board;
    // JSON text pasted into the scenario as it stands, so it must be a whole object, "{}" when the
    // board needs no properties.
    const char* properties;
    const char* control;
    // The member of the control's snapshot to look at: "caption" for the labels and "text" for the
    // channel counts. It has to hold a string, as anything else reads as empty.
    const char* field;
    // The beginning of the expected text, not all of it.
    const char* shows;
};

// Prints the program alone, which is enough to tell the cases apart, as each program has one.
void PrintTo(const AttachedAtLoad& c, std::ostream* os) {
    *os << c.program;
}

class BoardAttachedAtLoad : public ::testing::TestWithParam<AttachedAtLoad> {};

TEST_P(BoardAttachedAtLoad, IsSetUpByTheAttachThatFollowsOpen) {
    const AttachedAtLoad& c = GetParam();
    // For pulsedesk this gives {"boards": {"kavletFrequencyCounter": {"attached": true,
    // "properties": {"ChannelCount": 1}}}, "steps": [{"dump": "loaded"}]}. There is no attach
    // step, so what the window shows can only come from the load.
    const QByteArray scenario = QByteArray(R"({"boards": {")") + c.board +
                                R"(": {"attached": true, "properties": )" + c.properties +
                                R"(}}, "steps": [{"dump": "loaded"}]})";
    const Result result = runScenario(c.program, scenario);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QJsonObject dump = QJsonDocument::fromJson(result.out).object();
    const QJsonObject loaded = dump["snapshots"].toArray()[0].toObject();
    // The dump is the first step, so its snapshot carries step 1.
    EXPECT_EQ(loaded["step"], 1);
    const QString shown = loaded["controls"].toObject()[c.control].toObject()[c.field].toString();
    // A prefix is compared because a caption may go on with a value: randangle's continues after
    // "Attached. Angle = ".
    EXPECT_TRUE(shown.startsWith(c.shows)) << c.program << ": " << shown.toStdString();
    // Attaching during the load must not bring up an error message, even if the control ends up
    // with the right text.
    EXPECT_EQ(dump["messages"].toArray().size(), 0) << c.program;
}

// The program is the whole test name here, so a second case for the same program would clash and
// needs another naming function first.
INSTANTIATE_TEST_SUITE_P(
    EveryBoardProgram, BoardAttachedAtLoad,
    ::testing::Values(AttachedAtLoad{"axisdesk", "Stepper", "{}", "lblMessage", "caption",
                                     "KavletStepper Attached"},
                      AttachedAtLoad{"tiltview", "spatial", "{}", "lblMessage", "caption",
                                     "KavletSpatial Attached"},
                      AttachedAtLoad{"pulsedesk", "kavletFrequencyCounter",
                                     R"({"ChannelCount": 1})", "numChannelsF", "text", "1"},
                      AttachedAtLoad{"voltdesk", "kavletAnalog", R"({"ChannelCount": 1})",
                                     "numChannelsF", "text", "1"},
                      AttachedAtLoad{"sweepdesk", "Servo", "{}", "lblMessage", "caption",
                                     "KavletAdvancedServo Attached"},
                      AttachedAtLoad{"acidview", "PHSensor", "{}", "lblMessage", "caption",
                                     "KavletPHSensor Attached"},
                      AttachedAtLoad{"randangle", "Servo", "{}", "lblMessage", "caption",
                                     "Attached. Angle = "}),
    [](const ::testing::TestParamInfo<AttachedAtLoad>& info) { return info.param.program; });

// A count a board reports beyond any real board fails its read, with one message, in every
// program that reads one; up to the bound it is taken as it is.
struct CountRead {
    const char* program;
    const char* board;
    // Used twice: as the property set in the scenario and as the word the expected message must
    // contain.
    const char* member;
    const char* steps; // after the attach: what makes the window read the count
};

void PrintTo(const CountRead& c, std::ostream* os) {
    *os << c.program << " " << c.member;
}

class CountBeyondAnyBoard : public ::testing::TestWithParam<CountRead> {};

TEST_P(CountBeyondAnyBoard, FailsItsReadWithOneMessage) {
    const CountRead& c = GetParam();
    // 64 is the last count accepted and 65 the first refused; the larger ones show that the
    // refusal does not depend on being near the bound.
    for (const qint64 count : {qint64(64), qint64(65), qint64(1000000), qint64(100000000)}) {
        // The steps of the case are appended right after the attach object, so a non-empty text
        // must begin with a comma. For axisdesk and 65 the result holds "properties":
        // {"MotorCount": 65} and the attach step alone.
        const QByteArray scenario = QByteArray(R"({"boards": {")") + c.board +
                                    R"(": {"properties": {")" + c.member +
                                    "\": " + QByteArray::number(count) + R"(}}},
                                        "steps": [{"attach": ")" +
                                    c.board + "\"}" + c.steps + "]}";
        const Result result = runScenario(c.program, scenario);
        ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
        const QJsonArray messages = QJsonDocument::fromJson(result.out)["messages"].toArray();
        if (count <= 64) {
            EXPECT_TRUE(messages.isEmpty()) << c.program << " " << count;
            continue;
        }
        // Exactly one message: a window that reads the count again, or carries on with a bad one
        // and fails later, would show more.
        ASSERT_EQ(messages.size(), 1) << c.program << " " << count;
        // With MotorCount and 65 the text reads "The board reports a MotorCount of 65, more than
        // any board has (64 at most)".
        EXPECT_EQ(messages[0].toObject()["text"].toString(),
                  QStringLiteral("The board reports a %1 of %2, more than any board has "
                                 "(64 at most)")
                      .arg(QLatin1String(c.member), QString::number(count)));
    }
}

// The tiltview cases add an OnSamplesReady event with no samples, since attaching alone does not
// make that window read its axis counts. The other programs read theirs on the attach.
INSTANTIATE_TEST_SUITE_P(
    EveryProgramThatReadsOne, CountBeyondAnyBoard,
    ::testing::Values(CountRead{"axisdesk", "Stepper", "MotorCount", ""},
                      CountRead{"tiltview", "spatial", "AccelAxes",
                                R"(, {"event": "OnSamplesReady", "args": [[], 0]})"},
                      CountRead{"tiltview", "spatial", "GyroAxes",
                                R"(, {"event": "OnSamplesReady", "args": [[], 0]})"},
                      CountRead{"tiltview", "spatial", "CompassAxes",
                                R"(, {"event": "OnSamplesReady", "args": [[], 0]})"},
                      CountRead{"pulsedesk", "kavletFrequencyCounter", "ChannelCount", ""},
                      CountRead{"voltdesk", "kavletAnalog", "ChannelCount", ""},
                      CountRead{"sweepdesk", "Servo", "MotorCount", ""}),
    [](const ::testing::TestParamInfo<CountRead>& info) {
        // tiltview appears three times, so the member is needed to keep the names unique, as in
        // tiltview_AccelAxes.
        return std::string(info.param.program) + "_" + info.param.member;
    });

// A failure of the runner itself, not of the scenario: exit 1 with a message, no dump.
Result runFile(const QString& path) {
    // Passes the path on untouched, where runScenario would write a file of its own. That lets a
    // test name a device, a directory or a file that does not exist.
    QProcess runner;
    runner.start(QStringLiteral(KAVLET_SCENARIO_PROGRAM), {QStringLiteral("axisdesk"), path});
    EXPECT_TRUE(runner.waitForFinished(60000));
    return {runner.exitCode(), runner.readAllStandardOutput(), runner.readAllStandardError()};
}

TEST(Runner, ReadsOnlyARegularFileOfABoundedSize) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile huge(dir.filePath("huge.json"));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    huge.write("{}");
    // With the two bytes of "{}" the file is 16777218 bytes, two over 16 MiB. Trailing spaces are
    // valid JSON, so only the size can be the reason for a refusal.
    huge.write(QByteArray(16 * 1024 * 1024, ' '));
    huge.close();
    // /dev/zero never ends, so a runner that read before looking at the kind of file would not
    // come back. Each case has its own wording, which shows that the right check refused it.
    const std::pair<QString, const char*> cases[] = {
        {"/dev/zero", "is no regular file"},
        {dir.path(), "is no regular file"},
        {dir.filePath("missing.json"), "does not exist"},
        {huge.fileName(), "larger than 16 MiB"},
    };
    for (const auto& [path, why] : cases) {
        const Result result = runFile(path);
        EXPECT_EQ(result.exitCode, 1) << path.toStdString();
        EXPECT_TRUE(result.out.isEmpty()) << path.toStdString();
        EXPECT_TRUE(result.err.contains(why)) << result.err.toStdString();
    }
    // A large scenario within the bound is followed.
    QFile large(dir.filePath("large.json"));
    ASSERT_TRUE(large.open(QIODevice::WriteOnly));
    // The spaces come first, so the runner has to read past 4 MiB to find the step at all. Leading
    // blanks are valid JSON.
    large.write(QByteArray(4 * 1024 * 1024, ' ') + R"({"steps": [{"dump": "big"}]})");
    large.close();
    EXPECT_EQ(runFile(large.fileName()).exitCode, 0);
}

// For scenarios that must succeed. If one does not, the failure is recorded with the runner's
// error text and the caller goes on with an empty or partial dump, so its own checks may fail as
// well.
QJsonObject dumpOf(const char* program, const QByteArray& scenario) {
    const Result result = runScenario(program, scenario);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    return QJsonDocument::fromJson(result.out).object();
}

// The steps at which the window showed a message, in order.
QList<int> messageSteps(const QJsonObject& dump) {
    // A step appears once for each message it caused, so comparing the list also checks how many
    // there were.
    QList<int> steps;
    for (const QJsonValue& message : dump["messages"].toArray())
        steps.append(message.toObject()["step"].toInt());
    return steps;
}

// Attaches happen at steps 1, 3 and 5, and the window reads SerialNumber at each. With "from": 3
// the first read succeeds and the other two fail, which gives messages at 3 and 5.
TEST(Runner, AMemberFailsFromItsStepOnOrOnlyOnce) {
    // Only a fragment: it has no outer braces. Each scenario below puts its boards before it and
    // adds the closing brace.
    const char* attachThrice = R"("steps": [{"attach": "Stepper"}, {"detach": "Stepper"},
                                          {"attach": "Stepper"}, {"detach": "Stepper"},
                                          {"attach": "Stepper"}])";
    const QByteArray from = QByteArray(R"({"boards": {"Stepper": {"fail": {"SerialNumber":
                                   {"description": "Serial number unavailable", "from": 3}}}},)") +
                            attachThrice + "}";
    const QJsonObject fromDump = dumpOf("axisdesk", from);
    EXPECT_EQ(messageSteps(fromDump), QList<int>({3, 5}));
    EXPECT_EQ(fromDump["messages"].toArray()[0].toObject()["text"], "Serial number unavailable");

    // With "once" added, the failure is used up by the read at step 3, so the attach at step 5
    // succeeds again.
    const QByteArray once = QByteArray(R"({"boards": {"Stepper": {"fail": {"SerialNumber":
                                   {"description": "Serial number unavailable", "from": 3,
                                    "once": true}}}},)") +
                            attachThrice + "}";
    EXPECT_EQ(messageSteps(dumpOf("axisdesk", once)), QList<int>({3}));

    // Without "from" the failure is ready at once and goes to the first read, at step 1; steps 3
    // and 5 then pass.
    const QByteArray onceFromTheStart =
        QByteArray(R"({"boards": {"Stepper": {"fail": {"SerialNumber":
                          {"description": "Serial number unavailable", "once": true}}}},)") +
        attachThrice + "}";
    EXPECT_EQ(messageSteps(dumpOf("axisdesk", onceFromTheStart)), QList<int>({1}));
}

// voltdesk writes a channel's voltage at every mouse move over its slider.
TEST(Runner, ADragThroughSeveralPositionsMovesTheMouseAtEach) {
    // The literal needs the json delimiter: the slider's name ends in a parenthesis followed by a
    // quote, which would close a plain raw string.
    const QJsonObject dump = dumpOf("voltdesk", R"json({
        "boards": {"kavletAnalog": {"properties": {"ChannelCount": 1, "VoltageMax[0]": 10}}},
        "steps": [{"attach": "kavletAnalog"},
                  {"slide": "voltageSlider(0)", "to": [100, 250, 1e9]}]})json");
    QList<double> written;
    for (const QJsonValue& value : dump["calls"].toArray()) {
        const QJsonObject call = value.toObject();
        // Counts only writes made by the drag, step 2. A voltage written while the board attaches,
        // at step 1, is left out.
        if (call["op"] == "put" && call["member"] == "Voltage" && call["step"] == 2)
            written.append(call["value"].toDouble());
    }
    // Positions are hundredths of a volt here: 100 writes 1 and 250 writes 2.5. The far position
    // 1e9 stops at the slider's end and writes 10, the VoltageMax set above. One write per
    // position also shows that none was skipped.
    EXPECT_EQ(written, QList<double>({1, 2.5, 10}));
}

// A close step counts as the user's doing, so "ended" stays false; it is no sign that the run
// failed, as the exit code is still 0.
TEST(Runner, EndedIsFalseWhenTheWindowWasClosedByTheUser) {
    const Result result = runScenario("axisdesk", R"({"steps": [{"close": true}]})");
    ASSERT_EQ(result.exitCode, 0);
    const QJsonObject dump = QJsonDocument::fromJson(result.out).object();
    EXPECT_FALSE(dump["ended"].toBool());
    const QJsonArray snapshots = dump["snapshots"].toArray();
    // The scenario has no dump step, so the single snapshot is one the runner adds at the end
    // under the label "final". It carries the number of the last step, the close at 1.
    ASSERT_EQ(snapshots.size(), 1);
    EXPECT_EQ(snapshots[0].toObject()["label"], "final");
    EXPECT_EQ(snapshots[0].toObject()["step"], 1);
}

} // namespace
