// The --boards option and KAVLET_BOARDS: what a URL gives, what is refused and how, and that
// no message ever holds the password.
#include "remote/BoardsOption.h"

#include <QCommandLineParser>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryFile>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using kavlet::remote::BoardsChoice;
using kavlet::remote::BrokerOptions;

BoardsChoice choose(const QStringList& arguments, const QProcessEnvironment& environment = {}) {
    QCommandLineParser parser;
    kavlet::remote::addBoardsOptions(parser);
    EXPECT_TRUE(parser.parse(QStringList{"program"} + arguments))
        << parser.errorText().toStdString();
    return kavlet::remote::readBoardsOptions(parser, environment);
}

QString problemOf(const BoardsChoice& choice) {
    const auto* problem = std::get_if<QString>(&choice);
    return problem ? *problem : QString();
}

BrokerOptions brokerOf(const BoardsChoice& choice) {
    const auto* broker = std::get_if<std::optional<BrokerOptions>>(&choice);
    EXPECT_TRUE(broker && *broker) << problemOf(choice).toStdString();
    return broker && *broker ? **broker : BrokerOptions{};
}

TEST(BoardsOption, WithNeitherOptionNorVariableTheBoardsAreTheProgramsOwn) {
    const BoardsChoice choice = choose({});
    ASSERT_TRUE(std::holds_alternative<std::optional<BrokerOptions>>(choice));
    EXPECT_FALSE(std::get<std::optional<BrokerOptions>>(choice).has_value());
}

struct UrlCase {
    const char* url;
    const char* host;
    int port;
    bool tls;
    const char* user;
    const char* password;
};

TEST(BoardsOption, AUrlGivesHostPortTlsAndLogin) {
    const UrlCase cases[] = {
        {"mqtt://127.0.0.1", "127.0.0.1", 1883, false, "", ""},
        {"mqtt://127.0.0.1:1884", "127.0.0.1", 1884, false, "", ""},
        {"mqtts://boards.example:9000", "boards.example", 9000, true, "", ""},
        {"mqtts://[::1]", "::1", 8883, true, "", ""},
        {"mqtt://viewer:s%40cret@127.0.0.1:1884/", "127.0.0.1", 1884, false, "viewer", "s@cret"},
    };
    for (const UrlCase& c : cases) {
        const BrokerOptions broker = brokerOf(choose({"--boards", c.url}));
        EXPECT_EQ(broker.host, c.host) << c.url;
        EXPECT_EQ(broker.port, c.port) << c.url;
        EXPECT_EQ(broker.tls, c.tls) << c.url;
        EXPECT_EQ(broker.user, c.user) << c.url;
        EXPECT_EQ(broker.password, c.password) << c.url;
    }
}

TEST(BoardsOption, ASerialNumberChoosesOneBoard) {
    EXPECT_FALSE(brokerOf(choose({"--boards", "mqtt://127.0.0.1:1884"})).boardSerial);
    const BrokerOptions chosen =
        brokerOf(choose({"--boards", "mqtt://viewer@127.0.0.1:1884/?serial=302210"}));
    EXPECT_EQ(chosen.boardSerial, 302210);
    EXPECT_EQ(chosen.port, 1884);
    EXPECT_EQ(chosen.user, "viewer");
    EXPECT_EQ(brokerOf(choose({"--boards", "mqtt://127.0.0.1?serial=7"})).boardSerial, 7);
    EXPECT_EQ(problemOf(choose({"--boards", "mqtt://127.0.0.1/?serial=soon"})),
              "--boards: ?serial= takes a board's serial number");
    EXPECT_EQ(problemOf(choose({"--boards", "mqtt://127.0.0.1/?board=7"})),
              "--boards: the URL ends after HOST:PORT");
}

TEST(BoardsOption, TheVariableNamesTheBrokerAndTheOptionWins) {
    QProcessEnvironment environment;
    environment.insert("KAVLET_BOARDS", "mqtt://viewer@127.0.0.1:2000");
    environment.insert("KAVLET_BOARDS_PASSWORD", "from-the-environment");
    const BrokerOptions fromVariable = brokerOf(choose({}, environment));
    EXPECT_EQ(fromVariable.port, 2000);
    EXPECT_EQ(fromVariable.password, "from-the-environment");
    const BrokerOptions fromOption =
        brokerOf(choose({"--boards", "mqtt://viewer:given@127.0.0.1:3000"}, environment));
    EXPECT_EQ(fromOption.port, 3000);
    EXPECT_EQ(fromOption.password, "given") << "the URL's password comes first";
}

TEST(BoardsOption, WhatIsRefusedSaysWhyAndNeverShowsThePassword) {
    QTemporaryFile readable;
    ASSERT_TRUE(readable.open());
    const struct {
        QStringList arguments;
        const char* problem;
    } cases[] = {
        {{"--boards", "redis://viewer:hunter2@127.0.0.1"},
         "--boards: not an mqtt:// or mqtts:// URL"},
        {{"--boards", "mqtt://viewer:hunter2@"}, "--boards: the URL names no host"},
        {{"--boards", "mqtt://viewer:hunter2@127.0.0.1:1884/topic"},
         "--boards: the URL ends after HOST:PORT"},
        {{"--boards", "mqtt://:hunter2@127.0.0.1"},
         "--boards: a password needs a user: write USER:PASSWORD@"},
        {{"--boards-cacert", readable.fileName()},
         "--boards-cacert, --boards-cert and --boards-key need --boards"},
        {{"--boards", "mqtt://viewer:hunter2@127.0.0.1", "--boards-cacert", readable.fileName()},
         "--boards-cacert, --boards-cert and --boards-key are for mqtts:// URLs"},
        {{"--boards", "mqtts://viewer:hunter2@127.0.0.1", "--boards-cert", readable.fileName()},
         "--boards-cert and --boards-key go together: a client certificate needs its key"},
        {{"--boards", "mqtts://viewer:hunter2@127.0.0.1", "--boards-cacert", "/no/such/file"},
         "--boards-cacert: cannot read /no/such/file"},
    };
    for (const auto& c : cases) {
        const QString problem = problemOf(choose(c.arguments));
        EXPECT_EQ(problem, c.problem) << c.arguments.join(' ').toStdString();
        EXPECT_FALSE(problem.contains("hunter2"));
    }
}

} // namespace

namespace {

// A program's own command line, through its defaults.
TEST(BoardsOptionOfAProgram, AWrongBrokerEndsTheProgramWithWhyAndNoPassword) {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(KAVLET_TILTVIEW_PROGRAM),
                  {"--boards", "mqtt://viewer:hunter2@127.0.0.1:1884/extra"});
    ASSERT_TRUE(program.waitForFinished(20000));
    EXPECT_EQ(program.exitCode(), 2);
    const QByteArray said = program.readAllStandardError();
    EXPECT_TRUE(said.contains("tiltview: --boards: the URL ends after HOST:PORT")) << said.data();
    EXPECT_FALSE(said.contains("hunter2"));
}

// A password on the command line is there for every user to see: the program says so, and
// goes on; one from the environment is nobody's business.
TEST(BoardsOptionOfAProgram, APasswordInTheUrlIsWarnedOfButNotShown) {
    const struct {
        QStringList arguments;
        QString variable;
        bool warned;
    } cases[] = {
        {{"--boards", "mqtt://viewer:hunter2@127.0.0.1:1"}, {}, true},
        {{"--boards", "mqtt://viewer@127.0.0.1:1"}, "hunter2", false},
        {{}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.remove("KAVLET_BOARDS");
        environment.remove("KAVLET_BOARDS_PASSWORD");
        if (!c.variable.isEmpty())
            environment.insert("KAVLET_BOARDS_PASSWORD", c.variable);
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(KAVLET_TILTVIEW_PROGRAM), c.arguments);
        ASSERT_TRUE(program.waitForStarted(5000));
        QThread::msleep(700);
        EXPECT_EQ(program.state(), QProcess::Running) << "the program goes on";
        program.kill();
        program.waitForFinished(5000);
        const QByteArray said = program.readAllStandardError();
        EXPECT_EQ(said.contains("tiltview: warning: the password in --boards is visible to other "
                                "users of this machine (ps shows the command line); give it in "
                                "KAVLET_BOARDS_PASSWORD instead"),
                  c.warned)
            << said.data();
        EXPECT_FALSE(said.contains("hunter2"));
    }
}

} // namespace
