// keywatch's connection options: what a command line and a URL mean, and every way they can be
// wrong. No server needed.

#include "dictionary/ConnectOptions.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kavlet::dictionary {
namespace {

std::variant<ConnectOptions, QString> parse(const QStringList& arguments,
                                            const QProcessEnvironment& environment = {}) {
    return connectOptionsFrom(arguments, environment);
}

ConnectOptions accepted(const QStringList& arguments, const QProcessEnvironment& environment = {}) {
    std::variant<ConnectOptions, QString> result = parse(arguments, environment);
    if (const QString* error = std::get_if<QString>(&result)) {
        ADD_FAILURE() << "refused " << arguments.join(' ').toStdString() << ": "
                      << error->toStdString();
        return {};
    }
    return std::get<ConnectOptions>(result);
}

TEST(ConnectOptions, NoneGivenMeansTheWindowsOwnServer) {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("REDISCLI_AUTH"), QStringLiteral("ignored"));
    const ConnectOptions options = accepted({}, environment);
    EXPECT_FALSE(options.given());
    // A password in the environment alone does not change the default.
    EXPECT_TRUE(options.login.password.isEmpty());
}

TEST(ConnectOptions, UrlGivesServerLoginAndDatabase) {
    const ConnectOptions options = accepted({"-u", "redis://reader:s%40cret@127.0.0.1:7000/3"});
    ASSERT_TRUE(options.given());
    EXPECT_EQ(options.server->host, "127.0.0.1");
    EXPECT_EQ(options.server->port, 7000);
    EXPECT_EQ(options.database, 3);
    EXPECT_EQ(options.login.user, "reader");
    EXPECT_EQ(options.login.password, "s@cret"); // percent escapes decoded
    EXPECT_FALSE(options.login.tls);
}

TEST(ConnectOptions, UrlDefaultsAndForms) {
    ConnectOptions options = accepted({"-u", "redis://localhost"});
    EXPECT_EQ(options.server->port, 6379);
    EXPECT_EQ(options.database, 0);
    EXPECT_TRUE(options.login.user.isEmpty());
    EXPECT_TRUE(options.login.password.isEmpty());

    options = accepted({"-u", "rediss://:only-password@[::1]:6380/"});
    EXPECT_EQ(options.server->host, "::1");
    EXPECT_EQ(options.server->port, 6380);
    EXPECT_TRUE(options.login.tls);
    EXPECT_TRUE(options.login.user.isEmpty());
    EXPECT_EQ(options.login.password, "only-password");
}

TEST(ConnectOptions, PasswordFromTheEnvironmentUnlessTheUrlHasOne) {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("REDISCLI_AUTH"), QStringLiteral("from-env"));
    EXPECT_EQ(accepted({"-u", "redis://127.0.0.1:7000"}, environment).login.password, "from-env");
    EXPECT_EQ(accepted({"-u", "redis://:in-url@127.0.0.1:7000"}, environment).login.password,
              "in-url");
    EXPECT_EQ(
        accepted({"--sentinel", "127.0.0.1:26379", "--master", "m"}, environment).login.password,
        "from-env");
    // A user named in the URL, its password in the environment.
    const ConnectOptions user = accepted({"-u", "redis://reader@127.0.0.1:7000"}, environment);
    EXPECT_EQ(user.login.user, "reader");
    EXPECT_EQ(user.login.password, "from-env");
}

TEST(ConnectOptions, SentinelsInOrderWithTheirPorts) {
    const ConnectOptions options =
        accepted({"--sentinel", "127.0.0.1:26001, [::1]:26002,localhost", "--master", "mymaster",
                  "-u", "redis://:pw@ignored/2"});
    ASSERT_EQ(options.sentinels.size(), 3);
    EXPECT_EQ(options.sentinels[0], (ServerAddress{"127.0.0.1", 26001}));
    EXPECT_EQ(options.sentinels[1], (ServerAddress{"::1", 26002}));
    EXPECT_EQ(options.sentinels[2], (ServerAddress{"localhost", 26379}));
    EXPECT_EQ(options.master, "mymaster");
    // The URL gives the master's login and database.
    EXPECT_EQ(options.login.password, "pw");
    EXPECT_EQ(options.database, 2);
}

struct BadOptions {
    const char* name;
    QStringList arguments;
    const char* says;
    friend void PrintTo(const BadOptions& c, std::ostream* os) { *os << c.name; }
};

class RefusedOptions : public ::testing::TestWithParam<BadOptions> {};

// Each is one line that names the problem, and never repeats a password.
TEST_P(RefusedOptions, NameTheProblemInOneLine) {
    const BadOptions& c = GetParam();
    const std::variant<ConnectOptions, QString> result = parse(c.arguments);
    const QString* error = std::get_if<QString>(&result);
    ASSERT_NE(error, nullptr) << "accepted " << c.arguments.join(' ').toStdString();
    EXPECT_TRUE(error->contains(QLatin1String(c.says))) << error->toStdString();
    EXPECT_FALSE(error->contains('\n')) << error->toStdString();
    EXPECT_FALSE(error->contains("hunter2")) << error->toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOptions,
    ::testing::Values(
        BadOptions{"UnknownOption", {"--colour"}, "colour"},
        BadOptions{"UrlWithoutValue", {"-u"}, "u"},
        BadOptions{"OtherScheme", {"-u", "http://:hunter2@127.0.0.1"}, "redis://"},
        BadOptions{"NoScheme", {"-u", "127.0.0.1:6379"}, "redis://"},
        BadOptions{"NoHost", {"-u", "redis://:hunter2@:6379"}, "no host"},
        BadOptions{"PortZero", {"-u", "redis://127.0.0.1:0"}, "port 0"},
        BadOptions{
            "PortTooHigh", {"-u", "redis://:hunter2@127.0.0.1:70000"}, "between 1 and 65535"},
        BadOptions{"PortJustTooHigh", {"-u", "redis://127.0.0.1:65536"}, "invalid port 65536"},
        BadOptions{"SeedPortTooHigh",
                   {"--cluster", "-u", "redis://127.0.0.1:7000", "-u", "redis://127.0.0.1:65536"},
                   "invalid port 65536"},
        BadOptions{"DatabaseNotANumber", {"-u", "redis://127.0.0.1/one"}, "\"one\""},
        BadOptions{"NegativeDatabase", {"-u", "redis://127.0.0.1/-1"}, "\"-1\""},
        BadOptions{"QueryAfterDatabase", {"-u", "redis://127.0.0.1/1?x=1"}, "/DB"},
        BadOptions{"UserWithoutPassword", {"-u", "redis://reader@127.0.0.1"}, "no password"},
        BadOptions{"TwoUrlsWithoutCluster", {"-u", "redis://a", "-u", "redis://b"}, "one URL"},
        BadOptions{
            "ClusterWithDatabase", {"--cluster", "-u", "redis://127.0.0.1:7000/2"}, "database 2"},
        BadOptions{"ClusterWithoutUrl", {"--cluster"}, "-u URL"},
        BadOptions{"ClusterAndSentinel",
                   {"--cluster", "-u", "redis://a", "--sentinel", "a:1", "--master", "m"},
                   "do not go together"},
        BadOptions{"SentinelWithoutMaster", {"--sentinel", "127.0.0.1:26379"}, "--master NAME"},
        BadOptions{"MasterWithoutSentinel", {"--master", "m"}, "--sentinel"},
        BadOptions{"SentinelWithoutHost", {"--sentinel", ":26379", "--master", "m"}, "HOST:PORT"},
        BadOptions{"SentinelBadPort", {"--sentinel", "a:99999", "--master", "m"}, "99999"},
        BadOptions{"SentinelEmptyEntry", {"--sentinel", "a:1,,b:2", "--master", "m"}, "HOST:PORT"},
        BadOptions{
            "CaCertWithoutTls", {"-u", "redis://a", "--cacert", "/etc/hostname"}, "rediss://"},
        BadOptions{"CertWithoutKey", {"-u", "rediss://a", "--cert", "c.pem"}, "--key"},
        BadOptions{"MissingCaCert",
                   {"-u", "rediss://a", "--cacert", "/no/such/file.pem"},
                   "/no/such/file.pem"},
        BadOptions{"CaCertNotPem",
                   {"-u", "rediss://a", "--cacert", "/etc/hostname"},
                   "no PEM certificate"},
        BadOptions{"StrayArgument", {"extra"}, "\"extra\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectOptions, TlsFilesAreLoaded) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString key = dir.filePath("client.key");
    const QString cert = dir.filePath("client.crt");
    ASSERT_EQ(QProcess::execute("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                            "-keyout", key, "-out", cert, "-days", "1", "-subj",
                                            "/CN=keywatch-test", "-batch"}),
              0);
    const ConnectOptions options =
        accepted({"-u", "rediss://127.0.0.1:7000", "--cacert", cert, "--cert", cert, "--key", key});
    ASSERT_EQ(options.login.caCertificates.size(), 1);
    EXPECT_EQ(options.login.certificate, options.login.caCertificates.first());
    EXPECT_FALSE(options.login.key.isNull());

    // Another certificate's key (an elliptic-curve one, which goes with its own) is refused
    // before any connection, naming both files.
    const QString otherKey = dir.filePath("other.key");
    const QString otherCert = dir.filePath("other.crt");
    ASSERT_EQ(QProcess::execute("openssl",
                                {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", otherKey,
                                 "-out", otherCert, "-days", "1", "-subj", "/CN=other", "-batch"}),
              0);
    EXPECT_FALSE(accepted({"-u", "rediss://127.0.0.1:7000", "--cert", otherCert, "--key", otherKey})
                     .login.key.isNull());
    const std::variant<ConnectOptions, QString> mismatched =
        parse({"-u", "rediss://127.0.0.1:7000", "--cert", cert, "--key", otherKey});
    ASSERT_TRUE(std::holds_alternative<QString>(mismatched));
    EXPECT_EQ(
        std::get<QString>(mismatched),
        QStringLiteral("--key: %1 is not the key of the certificate in %2").arg(otherKey, cert));

    // A certificate where the key should be is refused by name.
    const std::variant<ConnectOptions, QString> wrong =
        parse({"-u", "rediss://127.0.0.1:7000", "--cert", cert, "--key", cert});
    ASSERT_TRUE(std::holds_alternative<QString>(wrong));
    EXPECT_TRUE(std::get<QString>(wrong).contains("--key"))
        << std::get<QString>(wrong).toStdString();
}

} // namespace
} // namespace kavlet::dictionary
