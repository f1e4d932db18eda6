// The command line every program, tool and script follows: --help and --version answer and do
// nothing else; what they cannot follow gets one line on stderr and status 2, and no window.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The build hands each list over as one string with commas between the names, and a name is used
// as it stands to find the file to start, so a blank after a comma would become part of the name.
const QStringList programs = QString(KAVLET_PROGRAM_LIST).split(',');
const QStringList tools = QString(KAVLET_TOOL_LIST).split(',');
// Kept by hand, unlike the two lists above: a new script is covered only once its name stands
// here.
const QStringList scripts{"board-broker",
                          "bootstrap",
                          "build",
                          "check-format",
                          "check-layers",
                          "run",
                          "test",
                          "soak",
                          "screenshots",
                          "fuzz-scenarios",
                          "dictionary-server",
                          "keywatch-faults",
                          "replay-rate",
                          "board-scale",
                          "test-clang",
                          "with-accessibility-bus"};

// Look at finished before status: a program that had to be killed gives no exit code of its own,
// and its end by the signal sets crashed as well.
struct Outcome {
    int status = -1;
    QString out;
    QString err;
    bool finished = false;
    bool crashed = false;
};

// Runs with a runtime directory and a PATH of its own: every command a script might run to do
// its work (cmake, ctest, apt-get, ...) is a stub that notes it was called.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime.isValid() && stubs.isValid());
        // The XDG specification wants the runtime directory to be its owner's alone, and Qt warns
        // on stderr about other permissions, where these tests expect nothing or exactly one line.
        QFile::setPermissions(runtime.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        for (const char* command : {"cmake", "ctest", "apt-get", "dpkg-query", "sudo",
                                    "redis-server", "redis-cli", "ninja"}) {
            QFile stub(stubs.filePath(command));
            ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
            // For cmake this makes a shell script that appends the line "cmake" to ran.log and
            // ends with status 1, so the call is on record and its caller sees it fail.
            stub.write(QByteArray("#!/bin/sh\necho ") + command + " >>" +
                       QFile::encodeName(ranLog()) + "\nexit 1\n");
            // Closed before anything runs it: the text must be on disk, and Linux refuses to
            // execute a file that is still open for writing.
            stub.close();
            stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }

    QString ranLog() const { return stubs.filePath("ran.log"); }
    // The first stub that runs creates the log, so a log that cannot be opened reads as an empty
    // string: nothing ran.
    QString ran() const {
        QFile log(ranLog());
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    enum Display { Offscreen, None };

    Outcome run(const QString& program, const QStringList& args, Display display = Offscreen) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", runtime.path());
        // The desktop the tests are started from must not leak in: with its display a program
        // could open a real window, and None would not mean none.
        for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(variable);
        if (display == Offscreen)
            environment.insert("QT_QPA_PLATFORM", "offscreen");
        // The stubs' directory comes first and hides the real commands of the same names; the rest
        // of PATH stays, so that a script still finds the shell and its everyday tools.
        environment.insert("PATH", stubs.path() + ":" + environment.value("PATH"));
        process.setProcessEnvironment(environment);
        process.start(program, args);
        Outcome result;
        // A program that opened its window instead would run until it is killed.
        result.finished = process.waitForFinished(10000);
        if (!result.finished) {
            // The second wait collects the killed process, so that what it wrote until then can
            // still be read below and QProcess is not destroyed with its program running.
            process.kill();
            process.waitForFinished();
        }
        result.crashed = process.exitStatus() == QProcess::CrashExit;
        result.status = process.exitCode();
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    static QString binary(const QString& name) {
        return QCoreApplication::applicationDirPath() + "/" + name;
    }
    static QString script(const QString& name) {
        return QStringLiteral(KAVLET_SOURCE_DIR "/scripts/") + name;
    }

    // Nothing was started: no bench socket, no command of a script's work.
    void expectNothingDone(const QString& what) {
        // QDir::System is what brings sockets into the listing; AllEntries alone covers files,
        // directories and drives, and a socket left behind would go unseen.
        EXPECT_TRUE(QDir(runtime.path())
                        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                        .isEmpty())
            << what.toStdString();
        EXPECT_EQ(ran(), "") << what.toStdString();
    }

    static void expectOneLineNaming(const Outcome& run, const QString& named, const QString& what) {
        EXPECT_TRUE(run.finished) << what.toStdString();
        EXPECT_EQ(run.status, 2) << what.toStdString();
        EXPECT_EQ(run.out, "") << what.toStdString();
        // One newline in all and a newline at the end together mean one whole line: "a\nb" passes
        // the count but not the ending, "a\nb\n" fails the count.
        EXPECT_EQ(run.err.count('\n'), 1) << what.toStdString() << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.endsWith('\n')) << what.toStdString();
        EXPECT_TRUE(run.err.contains(named)) << what.toStdString() << ": " << run.err.toStdString();
    }

    QTemporaryDir runtime;
    QTemporaryDir stubs;
};

// Every command of the suite the same way: the usage and the version under the program's
// name (never the path it was started with), an unknown option named as typed.
TEST_F(CommandLine, EveryProgramToolAndScriptAnswersHelpVersionAndAnUnknownOptionAlike) {
    // A list that came out short would make every loop below pass with less tested, so the count
    // is pinned; a program added to the suite changes it here too.
    ASSERT_EQ(programs.size(), 8);
    struct Command {
        QString path;
        QString usage;   // how --help starts
        QString version; // all that --version prints
    };
    std::vector<Command> commands;
    // The blank after the name belongs to what is expected: without it, a program that gave a
    // longer name beginning the same way would pass.
    for (const QString& name : programs + tools)
        commands.push_back({binary(name), "Usage: " + name + " ", name + " " KAVLET_VERSION "\n"});
    for (const QString& name : scripts)
        commands.push_back(
            {script(name), "usage: scripts/" + name, "scripts/" + name + " " KAVLET_VERSION "\n"});
    for (const Command& command : commands) {
        const std::string what = command.path.toStdString();
        for (const QString& help : QStringList{"--help", "-h"}) {
            const Outcome answer = run(command.path, {help});
            EXPECT_TRUE(answer.finished) << what << " " << help.toStdString();
            EXPECT_EQ(answer.status, 0) << what << ": " << answer.err.toStdString();
            EXPECT_TRUE(answer.out.startsWith(command.usage))
                << what << ": " << answer.out.toStdString();
            // The command was started by its full path, so a usage text that takes its name from
            // argv[0] unshortened is caught here.
            EXPECT_FALSE(answer.out.contains(command.path)) << what;
            EXPECT_EQ(answer.err, "") << what;
        }
        const Outcome version = run(command.path, {"--version"});
        EXPECT_EQ(version.status, 0) << what;
        EXPECT_EQ(version.out, command.version) << what;
        // A single dash must not be split into short options, and a value is not part of the name:
        // section cuts "--bogus=1" at the equals sign, so the message has to say '--bogus'. The
        // other two have no equals sign and stay whole.
        for (const QString& bogus : QStringList{"--bogus", "-bogus", "--bogus=1"}) {
            const Outcome refused = run(command.path, {bogus});
            expectOneLineNaming(refused, "Unknown option '" + bogus.section('=', 0, 0) + "'.",
                                command.path + " " + bogus);
        }
        // The directory and the log are not emptied between commands, so whatever one leaves
        // behind is reported for those after it too: the first one named is the one to look at.
        expectNothingDone(command.path);
    }
}

// A window program or the chart window answers before it needs a display: over ssh, or
// when its manual page is made at build time.
TEST_F(CommandLine, HelpAndVersionNeedNoDisplay) {
    for (const QString& name : programs + tools) {
        for (const QString& asked : QStringList{"--help", "--version"}) {
            const Outcome answer = run(binary(name), {asked}, None);
            // A Qt window program that sets up its display before it reads its options aborts
            // here, as it finds none; that shows as a crash, not as a status.
            EXPECT_TRUE(answer.finished && !answer.crashed) << name.toStdString();
            EXPECT_EQ(answer.status, 0) << name.toStdString() << ": " << answer.err.toStdString();
            EXPECT_TRUE(answer.out.contains(name)) << name.toStdString();
        }
    }
}

TEST_F(CommandLine, AnUnknownOptionOrArgumentIsOneLineAndStatusTwoWithNoWindow) {
    for (const QString& name : programs + tools)
        expectOneLineNaming(run(binary(name), {"--no-such-option"}), "'--no-such-option'", name);
    // Only the programs get a stray word: the tools take a program's name as an argument, so a
    // bare word means something else to them.
    for (const QString& name : programs)
        expectOneLineNaming(run(binary(name), {"abc"}), "abc", name);
    expectNothingDone("unknown options");
}

TEST_F(CommandLine, TheToolsUsageListsTheProgramsTheyTake) {
    for (const QString& tool : QStringList{"kavlet-scenario", "kavlet-screenshot"}) {
        const QString usage = run(binary(tool), {"--help"}).out;
        for (const QString& program : programs)
            EXPECT_TRUE(usage.contains(program))
                << tool.toStdString() << " " << program.toStdString();
    }
    // The bench reaches the programs with simulated boards: all but the dictionary viewer.
    const QString bench = run(binary("kavlet-bench"), {"--help"}).out;
    // Two truth values are compared, so this fails both when a program is missing and when
    // keywatch is listed.
    for (const QString& program : programs)
        EXPECT_EQ(bench.contains(program), program != "keywatch") << program.toStdString();
}

TEST_F(CommandLine, TheScreenshotToolRefusesWhatItCannotUse) {
    const QString out = runtime.filePath("x.png");
    // Each case has one thing wrong. The third argument is a number: "abc" is none, "1.5" is not
    // whole, and 600001 is whole but has to be refused as well.
    const struct {
        QStringList args;
        QString named;
    } cases[] = {
        {{"axisdesk", out, "abc"}, "'abc'"},
        {{"axisdesk", out, "1.5"}, "'1.5'"},
        {{"axisdesk", out, "600001"}, "'600001'"},
        {{"nosuchdesk", out}, "'nosuchdesk'; one of: axisdesk, "},
        {{"axisdesk"}, "needs PROGRAM and OUT.png"},
        {{"axisdesk", out, "100", "more"}, "'more'"},
        {{"--tooltip", "nosuchcontrol", "axisdesk", out, "0"}, "'nosuchcontrol'"},
        {{"--tooltip"}, "tooltip"},
    };
    for (const auto& c : cases) {
        expectOneLineNaming(run(binary("kavlet-screenshot"), c.args), c.named, c.args.join(' '));
        // The message alone is not enough: a tool that complained after it had written the picture
        // would fail here. The directory is new for this test, so no older file can be mistaken
        // for one.
        EXPECT_FALSE(QFile::exists(out)) << c.args.join(' ').toStdString();
    }
    expectOneLineNaming(run(binary("kavlet-scenario"), {"axisdesk"}), "needs PROGRAM",
                        "kavlet-scenario axisdesk");
}

TEST_F(CommandLine, ScriptsRefuseAProgramTheSuiteDoesNotHave) {
    for (const QString& name : QStringList{"run", "screenshots", "soak"})
        expectOneLineNaming(run(script(name), {"nosuchdesk"}), "'nosuchdesk'; one of: axisdesk",
                            name);
    // Refused for how many names there are, not for a wrong one, so the message asks for one
    // PROGRAM instead of listing the choices.
    expectOneLineNaming(run(script("run"), {"axisdesk", "tiltview"}), "one PROGRAM", "run");
    // A script that started its build first and looked at the name afterwards would have left
    // cmake or ninja in the log.
    expectNothingDone("unknown programs");
}

} // namespace
