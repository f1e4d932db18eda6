// Plays the scenario files beside this test through the kavlet-scenario program and compares
// each dump with its expected one; checks that scenarios the runner cannot follow exit with 2
// and name their step.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Result runScenario(const QString& program, const QByteArray& scenario) {
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    file.write(scenario);
    file.close();
    QProcess runner;
    runner.start(QStringLiteral(KAVLET_SCENARIO_PROGRAM), {program, file.fileName()});
    EXPECT_TRUE(runner.waitForFinished(60000));
    return {runner.exitCode(), runner.readAllStandardOutput(), runner.readAllStandardError()};
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// The clock is the one thing a dump may not repeat.
QJsonObject withoutClock(QJsonObject dump) {
    QJsonArray snapshots = dump["snapshots"].toArray();
    for (auto&& value : snapshots) {
        QJsonObject snapshot = value.toObject();
        EXPECT_TRUE(snapshot.contains("elapsedMs"));
        snapshot.remove("elapsedMs");
        value = snapshot;
    }
    dump["snapshots"] = snapshots;
    return dump;
}

class ScenarioFile : public ::testing::TestWithParam<const char*> {};

// Test names from file names: "axisdesk-session" runs as axisdesk_session.
std::string scenarioName(const ::testing::TestParamInfo<const char*>& info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

TEST_P(ScenarioFile, DumpsWhatIsExpected) {
    const QDir dir(QStringLiteral(KAVLET_SCENARIO_DIR));
    const QString name = QString::fromLatin1(GetParam());
    const QString program = name.section('-', 0, 0);
    const Result result = runScenario(program, readFile(dir.filePath(name + ".json")));
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QJsonObject dump = QJsonDocument::fromJson(result.out).object();
    const QJsonObject expected =
        QJsonDocument::fromJson(readFile(dir.filePath(name + ".expected.json"))).object();
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(withoutClock(dump), expected)
        << QJsonDocument(withoutClock(dump)).toJson().toStdString();
}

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

struct Unfollowable {
    const char* name;
    const char* why;
    const char* program;
    const char* scenario;
    int step;
};

void PrintTo(const Unfollowable& scenario, std::ostream* os) {
    *os << scenario.why;
}

class UnfollowableScenario : public ::testing::TestWithParam<Unfollowable> {};

TEST_P(UnfollowableScenario, ExitsWithTwoNamingTheStep) {
    const Unfollowable& c = GetParam();
    const Result result = runScenario(c.program, c.scenario);
    EXPECT_EQ(result.exitCode, 2) << c.why;
    EXPECT_TRUE(result.out.isEmpty()) << c.why;
    EXPECT_TRUE(result.err.contains(QByteArray("step ") + QByteArray::number(c.step) + ":"))
        << c.why << ": " << result.err.toStdString();
}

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
                     R"({"steps": [{"wait": 1},
                                   {"event": "OnKeyChange", "board": "Listener", "args": ["k", 5]}]})",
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

TEST(Runner, EndedIsFalseWhenTheWindowWasClosedByTheUser) {
    const Result result = runScenario("axisdesk", R"({"steps": [{"close": true}]})");
    ASSERT_EQ(result.exitCode, 0);
    const QJsonObject dump = QJsonDocument::fromJson(result.out).object();
    EXPECT_FALSE(dump["ended"].toBool());
    const QJsonArray snapshots = dump["snapshots"].toArray();
    ASSERT_EQ(snapshots.size(), 1);
    EXPECT_EQ(snapshots[0].toObject()["label"], "final");
    EXPECT_EQ(snapshots[0].toObject()["step"], 1);
}

} // namespace
