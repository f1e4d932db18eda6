// keywatch's command line, run as the user runs it: help, version, and options that are
// refused before any window.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Runs the built program as a child process and checks its exit status and both output streams.
// keywatch() does each run and returns an Outcome, whose exit code stays -1 if the program crashed
// or did not end in time, so it matches no expected status. Help and version have tests of their
// own, while refused command lines are rows of a table run through one parameterised test. Those
// rows use files that are made once for the suite, which needs the openssl tool on the path.
struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
};

Outcome keywatch(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(KEYWATCH_PROGRAM), arguments);
    Outcome run;
    // The limit ends a run that opened a window or hangs on a file. After the kill the process is
    // waited for, so that it is not still running when its QProcess is destroyed; the output stays
    // empty.
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // An exit code means something only after a normal exit.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    // Qt's own start-up notes (a runtime directory, say) are not the program's.
    for (const QString& line : QString::fromLocal8Bit(process.readAllStandardError()).split('\n')) {
        // Empty pieces are dropped and each kept line gets its newline back, so counting newlines
        // in err counts lines: "one\n" splits into "one" and "", and becomes "one\n" again.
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
    // Anchored only at the start: "keywatch 2.10.1" matches, "KeyWatch 2.10" does not.
    EXPECT_TRUE(QRegularExpression("^keywatch \\d+\\.\\d+").match(run.out).hasMatch())
        << run.out.toStdString();
}

// One refused command line: the name becomes part of the test's name, and says is a text the error
// line must contain. PrintTo makes GoogleTest show the name in its messages instead of the raw
// bytes of the struct.
struct Refused {
    const char* name;
    QStringList arguments;
    const char* says;
    friend void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }
};

// Files the refusals name, made once: "%DIR%" in a case's arguments stands for their folder.
class KeywatchRefusal : public ::testing::TestWithParam<Refused> {
protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        // Makes a self-signed certificate and its key. The key is left unencrypted and -batch asks
        // no questions, so nothing waits for input. A missing openssl gives a nonzero result as
        // well and fails the setup.
        const auto certificate = [](const QString& name, const QStringList& keyType) {
            return QProcess::execute("openssl",
                                     QStringList{"req", "-x509", "-newkey"} + keyType +
                                         QStringList{"-nodes", "-keyout",
                                                     dir_->filePath(name + ".key"), "-out",
                                                     dir_->filePath(name + ".crt"), "-days", "1",
                                                     "-subj", "/CN=" + name, "-batch"}) == 0;
        };
        ASSERT_TRUE(certificate("client", {"rsa:2048"}));
        // A key of another type, so it cannot belong to the client certificate.
        ASSERT_TRUE(certificate("other", {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"}));
        // Opening a pipe for reading normally blocks until someone writes, and nobody does here: a
        // program that simply opened it would run into the time limit.
        ASSERT_EQ(::mkfifo(QFile::encodeName(dir_->filePath("fifo")).constData(), 0600), 0);
        ASSERT_TRUE(QDir(dir_->path()).mkdir("folder"));
        QFile large(dir_->filePath("large.pem"));
        ASSERT_TRUE(large.open(QIODevice::WriteOnly));
        // 4194305 bytes, one more than the 4 MiB named in the expected message.
        ASSERT_TRUE(large.resize(4 * 1024 * 1024 + 1));
    }
    static void TearDownTestSuite() {
        // Deleting the QTemporaryDir also removes the folder with everything in it.
        delete dir_;
        dir_ = nullptr;
    }
    static QStringList arguments(const QStringList& written) {
        QStringList arguments;
        // replace works in place, so it is given a copy of each argument.
        for (const QString& argument : written)
            arguments.append(QString(argument).replace("%DIR%", dir_->path()));
        return arguments;
    }

    // A pointer, so that the folder is made in the suite's setup and not when the program starts.
    static inline QTemporaryDir* dir_ = nullptr;
};

// Exit status 2 and one line naming the problem; the window never opens, so the program ends
// by itself.
TEST_P(KeywatchRefusal, OneLineOnStandardErrorAndStatusTwo) {
    const Refused& c = GetParam();
    const Outcome run = keywatch(arguments(c.arguments));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_EQ(run.err.count('\n'), 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith("keywatch: ")) << run.err.toStdString();
    // The expected text gets the same replacement as the arguments, so the message must name the
    // real path.
    EXPECT_TRUE(run.err.contains(QString(c.says).replace("%DIR%", dir_->path())))
        << run.err.toStdString();
    // The password in some of the URLs must not be repeated in the error.
    EXPECT_FALSE(run.err.contains("hunter2")) << run.err.toStdString();
}

// The table is built before the suite's setup has made the folder, which is why paths are written
// with %DIR% and filled in when a test runs. The last argument names each test after its case, so
// the names must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeywatchRefusal,
    ::testing::Values(
        Refused{"UnknownOption", {"--bogus"}, "bogus"},
        Refused{"NotARedisUrl", {"-u", "http://:hunter2@127.0.0.1"}, "redis://"},
        Refused{"BadPortInUrl", {"-u", "redis://:hunter2@127.0.0.1:0"}, "port 0"},
        Refused{"PortOutOfRange",
                {"-u", "redis://:hunter2@127.0.0.1:65536"},
                "-u: invalid port 65536: a port lies between 1 and 65535"},
        Refused{
            "KeyOfAnotherCertificate",
            {"-u", "rediss://127.0.0.1", "--cert", "%DIR%/client.crt", "--key", "%DIR%/other.key"},
            "--key: %DIR%/other.key is not the key of the certificate in %DIR%/client.crt"},
        Refused{
            "ClusterWithDatabase", {"--cluster", "-u", "redis://127.0.0.1:7000/1"}, "database 1"},
        Refused{"SentinelWithoutMaster", {"--sentinel", "127.0.0.1:26379"}, "--master"},
        Refused{"UnreadableCaCert",
                {"-u", "rediss://127.0.0.1", "--cacert", "/no/such.pem"},
                "/no/such.pem"},
        // Read with a bound, none of them blocks or fills the memory.
        Refused{"CaCertADevice",
                {"-u", "rediss://127.0.0.1", "--cacert", "/dev/zero"},
                "--cacert: cannot read /dev/zero: it is no regular file"},
        Refused{"CertADevice",
                {"-u", "rediss://127.0.0.1", "--cert", "/dev/zero", "--key", "%DIR%/client.key"},
                "--cert: cannot read /dev/zero: it is no regular file"},
        Refused{"KeyADevice",
                {"-u", "rediss://127.0.0.1", "--cert", "%DIR%/client.crt", "--key", "/dev/zero"},
                "--key: cannot read /dev/zero: it is no regular file"},
        Refused{"CaCertAPipe",
                {"-u", "rediss://127.0.0.1", "--cacert", "%DIR%/fifo"},
                "--cacert: cannot read %DIR%/fifo: it is no regular file"},
        Refused{"CaCertAFolder",
                {"-u", "rediss://127.0.0.1", "--cacert", "%DIR%/folder"},
                "--cacert: cannot read %DIR%/folder: it is no regular file"},
        Refused{"CaCertTooLarge",
                {"-u", "rediss://127.0.0.1", "--cacert", "%DIR%/large.pem"},
                "--cacert: cannot read %DIR%/large.pem: it is larger than 4 MiB"},
        Refused{"StrayArgument", {"127.0.0.1"}, "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
