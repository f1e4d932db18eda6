// keywatch's command line, run as the user runs it: help, version, and options that are
// refused before any window.

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// An exitCode of -1 stands for a run without a normal exit: never started, timed out or crashed.
struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the built program as a separate process, so each test sees its real exit status and output
// streams.
Outcome keywatch(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(KEYWATCH_PROGRAM), arguments);
    Outcome run;
    // waitForFinished also returns false when the program cannot be started, so that case ends
    // here too, with both texts empty. The second wait lets the killed process end before its
    // QProcess is destroyed.
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    // Qt's own start-up notes (a runtime directory, say) are not the program's.
    for (const QString& line : QString::fromLocal8Bit(process.readAllStandardError()).split('\n')) {
        // split yields an empty piece after the final newline, which is dropped. Each kept line
        // gets its newline back, so counting newlines in err counts lines.
        if (!line.isEmpty() && !line.startsWith(QLatin1String("QStandardPaths:")))
            run.err += line + QLatin1Char('\n');
    }
    return run;
}

TEST(KeywatchCommandLine, HelpListsTheOptionsOnStandardOutput) {
    const Outcome run = keywatch({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* option :
         {"-u <URL>", "--cluster", "--sentinel", "--master <NAME>", "--cacert <FILE>",
          "--cert <FILE>", "--key <FILE>", "--version", "REDISCLI_AUTH"})
        EXPECT_TRUE(run.out.contains(QLatin1String(option))) << option;
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
}

TEST(KeywatchCommandLine, VersionIsPrinted) {
    const Outcome run = keywatch({"--version"});
    EXPECT_EQ(run.exitCode, 0);
    // Only the start is anchored, so "keywatch 1.2" and "keywatch 1.2.3" both match.
    EXPECT_TRUE(QRegularExpression("^keywatch \\d+\\.\\d+").match(run.out).hasMatch())
        << run.out.toStdString();
}

struct Refused {
    const char* name;
    QStringList arguments;
    const char* says;
    // GoogleTest finds this by argument-dependent lookup and prints a failing case by its name
    // instead of its raw bytes.
    friend void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }
};

class KeywatchRefusal : public ::testing::TestWithParam<Refused> {};

// Exit status 2 and one line naming the problem; the window never opens, so the program ends
// by itself.
TEST_P(KeywatchRefusal, OneLineOnStandardErrorAndStatusTwo) {
    const Refused& c = GetParam();
    const Outcome run = keywatch(c.arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_EQ(run.err.count('\n'), 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith("keywatch: ")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String(c.says))) << run.err.toStdString();
    // Two of the cases carry this password in their URL, and the refusal must not repeat it.
    EXPECT_FALSE(run.err.contains("hunter2")) << run.err.toStdString();
}

// The lambda turns each case's name into its test's name, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeywatchRefusal,
    ::testing::Values(
        Refused{"UnknownOption", {"--bogus"}, "bogus"},
        Refused{"NotARedisUrl", {"-u", "http://:hunter2@127.0.0.1"}, "redis://"},
        Refused{"BadPortInUrl", {"-u", "redis://:hunter2@127.0.0.1:0"}, "port 0"},
        Refused{
            "ClusterWithDatabase", {"--cluster", "-u", "redis://127.0.0.1:7000/1"}, "database 1"},
        Refused{"SentinelWithoutMaster", {"--sentinel", "127.0.0.1:26379"}, "--master"},
        Refused{"UnreadableCaCert",
                {"-u", "rediss://127.0.0.1", "--cacert", "/no/such.pem"},
                "/no/such.pem"},
        Refused{"StrayArgument", {"127.0.0.1"}, "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
