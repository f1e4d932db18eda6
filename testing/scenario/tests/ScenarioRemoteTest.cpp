// Every scenario file beside the runner's test, played through the remote backend: the
// scripted boards served by a board host in the runner on a private broker, the window on
// the remote backend. Each dump must be the one the window gives on its own boards.
#include "remote/tests/support/TestBroker.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using kavlet::remote::testing::TestBroker;

QByteArray readFile(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// Takes the time stamps out of a dump, since elapsedMs differs from run to run. The expected dump
// is compared as it was read, so its file must not hold that field.
QJsonObject withoutClock(QJsonObject dump) {
    QJsonArray snapshots = dump["snapshots"].toArray();
    // Iterating a QJsonArray yields proxy references, and toObject() gives a copy. The changed
    // copy must be assigned back to the proxy, and the array to the dump below.
    for (auto&& value : snapshots) {
        QJsonObject snapshot = value.toObject();
        snapshot.remove("elapsedMs");
        value = snapshot;
    }
    dump["snapshots"] = snapshots;
    return dump;
}

// Every case there is, so a new scenario file is played remotely too.
std::vector<std::string> scenarioNames() {
    std::vector<std::string> names;
    const QDir dir(QStringLiteral(KAVLET_SCENARIO_DIR));
    // The literal has 14 characters and sizeof counts its terminating zero as a 15th, hence the
    // minus 1: "acidview-session.expected.json" becomes "acidview-session".
    for (const QString& file : dir.entryList({QStringLiteral("*.expected.json")}, QDir::Files))
        names.push_back(file.chopped(int(sizeof(".expected.json")) - 1).toStdString());
    return names;
}

// The broker is started once per suite, as the tests only need one to talk to. GoogleTest treats
// the parameterised tests and the TEST_F below as two suites, so each of them gets a broker of its
// own. GetParam() works only in the parameterised ones.
class RemoteScenario : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { broker = new TestBroker; }
    static void TearDownTestSuite() {
        delete broker;
        broker = nullptr;
    }
    static TestBroker* broker;
};
TestBroker* RemoteScenario::broker = nullptr;

TEST_P(RemoteScenario, DumpsWhatTheWindowGivesOnItsOwnBoards) {
    ASSERT_TRUE(broker->problem().isEmpty()) << broker->problem().toStdString();
    const QDir dir(QStringLiteral(KAVLET_SCENARIO_DIR));
    const QString name = QString::fromStdString(GetParam());
    // The part before the first hyphen names the program: "acidview-session" plays acidview.
    const QString program = name.section('-', 0, 0);

    // One runner process needs two logins. The viewer's stay under the usual names, while the
    // host's, which use the same names in their own environment, are passed under
    // KAVLET_SCENARIO_HOST names so that neither overwrites the other.
    QProcessEnvironment environment = broker->viewerEnvironment();
    const QProcessEnvironment host = broker->hostEnvironment();
    environment.insert("KAVLET_SCENARIO_HOST", host.value("KAVLET_BOARDS"));
    environment.insert("KAVLET_SCENARIO_HOST_PASSWORD", host.value("KAVLET_BOARDS_PASSWORD"));
    QProcess runner;
    runner.setProcessEnvironment(environment);
    runner.start(QStringLiteral(KAVLET_SCENARIO_PROGRAM),
                 {"--remote", program, dir.filePath(name + ".json")});
    ASSERT_TRUE(runner.waitForFinished(120000));
    ASSERT_EQ(runner.exitCode(), 0) << runner.readAllStandardError().toStdString();
    const QJsonObject dump = QJsonDocument::fromJson(runner.readAllStandardOutput()).object();
    const QJsonObject expected =
        QJsonDocument::fromJson(readFile(dir.filePath(name + ".expected.json"))).object();
    // A file that does not parse yields an empty object; stopping here tells that apart from a
    // dump that differs.
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(withoutClock(dump), expected)
        << QJsonDocument(withoutClock(dump)).toJson().toStdString();
}

// A wrong password is said as such, at once, naming the broker; not a protocol error after
// the runner has waited for the boards.
TEST_F(RemoteScenario, AWrongPasswordIsReportedClearly) {
    ASSERT_TRUE(broker->problem().isEmpty()) << broker->problem().toStdString();
    QProcessEnvironment environment = broker->viewerEnvironment();
    const QProcessEnvironment host = broker->hostEnvironment();
    environment.insert("KAVLET_SCENARIO_HOST", host.value("KAVLET_BOARDS"));
    environment.insert("KAVLET_SCENARIO_HOST_PASSWORD", host.value("KAVLET_BOARDS_PASSWORD"));
    // Replaces the viewer's password alone. The host's was copied above under its other name and
    // stays right, so the refused login must be the viewer's.
    environment.insert("KAVLET_BOARDS_PASSWORD", "not-the-password");
    QProcess runner;
    runner.setProcessEnvironment(environment);
    QElapsedTimer took;
    took.start();
    runner.start(QStringLiteral(KAVLET_SCENARIO_PROGRAM),
                 {"--remote", "acidview",
                  QDir(QStringLiteral(KAVLET_SCENARIO_DIR)).filePath("acidview-session.json")});
    ASSERT_TRUE(runner.waitForFinished(30000));
    EXPECT_EQ(runner.exitCode(), 1);
    const QString errors = QString::fromLocal8Bit(runner.readAllStandardError());
    EXPECT_TRUE(errors.contains(QStringLiteral("kavlet-scenario: the board broker 127.0.0.1:%1 "
                                               "refused the login of viewer: Not authorized")
                                    .arg(broker->port())))
        << errors.toStdString();
    EXPECT_FALSE(errors.contains("not-the-password"));
    // The measured time includes starting the process. Five seconds is well under the 30 allowed
    // for finishing, so a runner that reports the refusal late fails here and not by timeout.
    EXPECT_LT(took.elapsed(), 5000) << "it waited for boards that could not come";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RemoteScenario, ::testing::ValuesIn(scenarioNames()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique: two scenario files differing only
                             // in a hyphen against an underscore would clash.
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
