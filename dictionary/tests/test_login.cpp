// The dictionary on a server named by keywatch's options: a URL's address, password, ACL user
// and database, and TLS with certificates this test makes with openssl.

#include "ConfiguredLink.h"
#include "FakeRedis.h"
#include "RedisServer.h"
#include "TestCluster.h"
#include "Watching.h"
#include "dictionary/ValueText.h"

#include <QProcess>

#include <algorithm>
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace kavlet::dictionary::testing {
namespace {

// Connects the dictionary with keywatch's command-line options in force and checks that it reaches
// the right server or reports a useful error. A test starts a server, builds its URL here and
// constructs a ConfiguredLink, which must exist before the connection is made because it is not
// passed along but takes effect on its own. A Watching then connects, and its mirror and errors
// are examined. The TLS tests share one temporary directory of certificates made before the first
// of them runs.
QString url(quint16 port, const QString& login = {}, const QString& scheme = "redis") {
    return scheme + QStringLiteral("://") + login + QStringLiteral("127.0.0.1:") +
           QString::number(port);
}

// The window's own call: its server is the one the options replace.
bool connectAsTheWindowDoes(Watching& w) {
    // The test's server is named only in the options, so reaching it shows that they replaced this
    // port.
    return w.connectAndListen(5001);
}

// Returns an empty text when there is no error, since first() may not be called on an empty list;
// that lets the assertions print it unconditionally.
QString firstError(const Watching& w) {
    return w.errors.isEmpty() ? QString() : w.errors.first().description;
}

TEST(DictionaryLogin, UrlNamesTheServerAndItsAddressIsShown) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto client = server.client();
    client->command({"SELECT", "2"});
    client->command({"SET", "in-two", "yes"});
    // The path of the URL picks the database: "/2" leads to the one the client has just written
    // to.
    ConfiguredLink options({"-u", url(server.port()) + "/2"});

    Watching w;
    ASSERT_TRUE(connectAsTheWindowDoes(w)) << firstError(w).toStdString();
    EXPECT_EQ(w.dict->ServerAddress(), "127.0.0.1");
    EXPECT_EQ(w.dict->ServerPort(), server.port());
    ASSERT_TRUE(waitUntil([&] { return w.mirror.contains("in-two"); }));
    // The first key arrives with the listing, this one as a later change, so both ways are tried
    // in the chosen database.
    client->command({"SET", "later", "1"});
    ASSERT_TRUE(waitUntil([&] { return w.mirror.contains("later"); }));
    EXPECT_EQ(w.mirror, (QMap<QString, QString>{{"in-two", "yes"}, {"later", "1"}}));
}

TEST(DictionaryLogin, PasswordFromTheUrlOrTheEnvironment) {
    RedisServer server({"--requirepass", "s3cret"});
    ASSERT_TRUE(server.start());
    // The server demands the password from this client too, so it is given directly.
    RedisClient client(server.port(), "s3cret");
    client.command({"SET", "a", "1"});
    for (const bool fromEnvironment : {false, true}) {
        // A default-constructed environment is empty, so a variable set on the machine running the
        // test cannot supply the password in the first round.
        QProcessEnvironment environment;
        if (fromEnvironment)
            environment.insert("REDISCLI_AUTH", "s3cret");
        // The first round has the login ":s3cret@", a password without a user name; the second has
        // no login in the URL and relies on REDISCLI_AUTH.
        ConfiguredLink options({"-u", url(server.port(), fromEnvironment ? "" : ":s3cret@")},
                               environment);
        Watching w;
        ASSERT_TRUE(connectAsTheWindowDoes(w)) << firstError(w).toStdString();
        ASSERT_TRUE(waitUntil([&] { return w.mirror.value("a") == "1"; })) << fromEnvironment;
    }
}

TEST(DictionaryLogin, WrongPasswordShowsTheServersAnswerAndNoPassword) {
    RedisServer server({"--requirepass", "s3cret"});
    ASSERT_TRUE(server.start());
    // "default" is the name of Redis's built-in user, so only the password is wrong.
    ConfiguredLink options({"-u", url(server.port(), "default:wrong-one@")});
    Watching w;
    EXPECT_FALSE(connectAsTheWindowDoes(w));
    const QString description = firstError(w);
    EXPECT_TRUE(description.contains("WRONGPASS")) << description.toStdString();
    // The message has to name the server for the user, but must not repeat the password that was
    // tried.
    EXPECT_TRUE(description.contains(QStringLiteral("127.0.0.1:%1").arg(server.port())));
    EXPECT_FALSE(description.contains("wrong-one"));
    EXPECT_EQ(w.errors.first().scode, DictionaryScode::AccessDenied);
    // The event loop runs on for a while so that a repeated attempt would have time to add a
    // second error.
    runFor(300);
    EXPECT_EQ(w.errors.size(), 1);
}

TEST(DictionaryLogin, WrongDatabaseIsAnError) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    // Redis has 16 databases by default, numbered 0 to 15, so it refuses to select 99.
    ConfiguredLink options({"-u", url(server.port()) + "/99"});
    Watching w;
    EXPECT_FALSE(connectAsTheWindowDoes(w));
    EXPECT_TRUE(firstError(w).contains("DB index")) << firstError(w).toStdString();
}

// A read-only user needs the invalidation channel besides its commands.
TEST(DictionaryLogin, ReadOnlyUserWatchesWithTheInvalidationChannel) {
    RedisServer server;
    ASSERT_TRUE(server.start());
    auto admin = server.client();
    // Redis applies the rules from left to right: the read and connection commands are added, the
    // dangerous ones among them are taken out again, and SUBSCRIBE is added by itself. The last
    // rule opens the one channel that carries invalidation messages.
    admin->command({"ACL", "SETUSER", "viewer", "on", ">view-pw", "~*", "+@read", "+@connection",
                    "-@dangerous", "+subscribe", "&__redis__:invalidate"});
    // This user has the same commands but no channels. SUBSCRIBE itself is permitted, and it is
    // the channel that gets refused.
    admin->command({"ACL", "SETUSER", "nochannel", "on", ">view-pw", "~*", "+@read", "+@connection",
                    "-@dangerous", "+subscribe", "resetchannels"});
    admin->command({"SET", "a", "1"});
    admin->command({"RPUSH", "l", "x", "y"});
    {
        // The block ends this watch and its options before the next user's are set up.
        ConfiguredLink options({"-u", url(server.port(), "viewer:view-pw@")});
        Watching w;
        ASSERT_TRUE(connectAsTheWindowDoes(w)) << firstError(w).toStdString();
        ASSERT_TRUE(waitUntil([&] { return w.mirror.size() == 2; }));
        EXPECT_TRUE(w.mirror.value("l").contains("list")) << w.mirror.value("l").toStdString();
        // The administrator makes the change, so the viewer can learn of it only from the server.
        admin->command({"SET", "a", "2"});
        ASSERT_TRUE(waitUntil([&] { return w.mirror.value("a") == "2"; }));
        EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
    }
    {
        ConfiguredLink options({"-u", url(server.port(), "nochannel:view-pw@")});
        Watching w;
        // The result is ignored on purpose: the refusal may arrive during the connection or after
        // it, and the wait below covers both.
        connectAsTheWindowDoes(w);
        ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); }));
        EXPECT_TRUE(firstError(w).contains("NOPERM")) << firstError(w).toStdString();
        EXPECT_TRUE(firstError(w).contains("SUBSCRIBE")) << firstError(w).toStdString();
    }
}

// A user who may read a cluster's layout one way or the other is let in; one who may read it
// neither way is told both rights that would do.
TEST(DictionaryLogin, ClusterLayoutRightsAreNamedBoth) {
    RedisServer node(TestCluster::nodeArgs());
    ASSERT_TRUE(node.start());
    auto admin = node.client();
    ASSERT_TRUE(TestCluster::serveEverySlot(*admin));
    admin->command({"SET", "a", "1"});
    const struct {
        const char* user;
        QList<QByteArray> layoutRights;
        bool letIn;
    } cases[] = {
        {"shards", {"+cluster|shards"}, true},
        {"slots", {"+cluster|slots"}, true},
        {"neither", {}, false},
    };
    for (const auto& c : cases) {
        QList<QByteArray> user{"ACL",
                               "SETUSER",
                               c.user,
                               "on",
                               ">view-pw",
                               "~*",
                               "+@read",
                               "+@connection",
                               "-@dangerous",
                               "+subscribe",
                               "&__redis__:invalidate"};
        ASSERT_EQ(admin->text(user + c.layoutRights), "OK");
        ConfiguredLink options(
            {"--cluster", "-u", url(node.port(), QString(c.user) + ":view-pw@")});
        Watching w;
        if (c.letIn) {
            ASSERT_TRUE(connectAsTheWindowDoes(w)) << c.user << ": " << firstError(w).toStdString();
            ASSERT_TRUE(waitUntil([&] { return w.mirror.value("a") == "1"; })) << c.user;
            continue;
        }
        connectAsTheWindowDoes(w);
        ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); })) << c.user;
        EXPECT_TRUE(firstError(w).contains("the right to run cluster|shards or cluster|slots"))
            << firstError(w).toStdString();
        EXPECT_EQ(w.errors.first().scode, DictionaryScode::AccessDenied);
    }
}

// A server with room for the dictionary's connection but not for the watch's: the watch waits
// for room, whatever the login and whether the server is a cluster's node (which words its
// answer otherwise), and lists the keys once there is room.
TEST(DictionaryLogin, AFullServerLetsTheWatchInOnceItHasRoom) {
    const struct {
        const char* name;
        QStringList serverArgs;
        QString login;
        QStringList more;
    } cases[] = {
        {"plain", {}, {}, {}},
        {"password", {"--requirepass", "pw"}, ":pw@", {}},
        {"cluster node", TestCluster::nodeArgs(), {}, {}},
        {"whole cluster", TestCluster::nodeArgs(), {}, {"--cluster"}},
        {"cluster with password",
         TestCluster::nodeArgs() + QStringList{"--requirepass", "pw"},
         ":pw@",
         {"--cluster"}},
    };
    constexpr int kMaxClients = 8;
    constexpr int kFree = 2; // the dictionary's, and one of the watch's three
    for (const auto& c : cases) {
        RedisServer server(c.serverArgs +
                           QStringList{"--maxclients", QString::number(kMaxClients)});
        ASSERT_TRUE(server.start()) << c.name;
        const QByteArray password = c.login.isEmpty() ? QByteArray() : QByteArray("pw");
        RedisClient admin(server.port(), password);
        if (c.serverArgs.contains("--cluster-enabled")) {
            ASSERT_TRUE(TestCluster::serveEverySlot(admin));
        }
        admin.command({"SET", "a", "1"});
        std::vector<std::unique_ptr<RedisClient>> holders;
        for (int i = 0; i < kMaxClients - 1 - kFree; ++i) {
            holders.push_back(std::make_unique<RedisClient>(server.port(), password));
            ASSERT_EQ(holders.back()->text({"PING"}), "PONG") << c.name;
        }
        ConfiguredLink options(c.more + QStringList{"-u", url(server.port(), c.login)});
        Watching w;
        ASSERT_TRUE(connectAsTheWindowDoes(w)) << c.name << ": " << firstError(w).toStdString();
        runFor(500);
        EXPECT_TRUE(w.mirror.isEmpty()) << c.name << ": the watch got in";
        holders.clear();
        EXPECT_TRUE(waitUntil([&] { return w.mirror.value("a") == "1" || !w.errors.isEmpty(); }))
            << c.name;
        EXPECT_EQ(w.mirror.value("a"), "1") << c.name;
        EXPECT_TRUE(w.errors.isEmpty()) << c.name << ": " << firstError(w).toStdString();
    }
}

// A server that turns the login of a watch's connection away for now (loading, busy, full) is
// tried again, not taken for a refusal of the login.
TEST(DictionaryLogin, ALoginTurnedAwayForNowIsTriedAgain) {
    for (const QByteArray& answer :
         {QByteArray("-LOADING Redis is loading the dataset in memory\r\n"),
          QByteArray("-BUSY Redis is busy running a script.\r\n"),
          QByteArray("-ERR max number of clients reached\r\n"),
          QByteArray("-ERR max number of clients + cluster connections reached\r\n")}) {
        auto logins = std::make_shared<std::atomic<int>>(0);
        FakeRedis server([logins, answer](const QList<QByteArray>& command, FakeSession&) {
            // The dictionary's own login gets in; the watch's next three are turned away.
            if (command.value(0) == "AUTH") {
                const int login = ++*logins;
                return login >= 2 && login <= 4 ? answer : QByteArray("+OK\r\n");
            }
            return FakeRedis::answerLikeRedis(command);
        });
        ConfiguredLink options({"-u", url(server.port(), ":pw@")});
        Watching w;
        ASSERT_TRUE(connectAsTheWindowDoes(w)) << firstError(w).toStdString();
        EXPECT_TRUE(waitUntil([&] { return server.count("SCAN") > 0 || !w.errors.isEmpty(); }))
            << answer.constData();
        EXPECT_GE(logins->load(), 5) << answer.constData();
        EXPECT_TRUE(w.errors.isEmpty()) << answer.constData() << firstError(w).toStdString();
    }
}

// Logins with limited rights: a server of the test's own, and users its ACL limits, each
// with what the watch needs besides (the connection's commands, the invalidation channel).
class DictionaryLimitedLogin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        admin = server.client();
    }
    // The user may run what the watch runs, with more rights (a key pattern, or rights less).
    void addUser(const QByteArray& user, const QList<QByteArray>& rights) {
        ASSERT_EQ(admin->text(QList<QByteArray>{"ACL", "SETUSER", user, "on", ">pw", "+@read",
                                                "+@connection", "-@dangerous", "+subscribe",
                                                "&__redis__:invalidate"} +
                              rights),
                  "OK");
    }
    // Waits until the watch has listed the keys and taken in every write of a string made
    // before now, through a key the login may read, whose read follows theirs.
    bool caughtUp(Watching& w) {
        if (!live(w))
            return false;
        const QByteArray stamp = QByteArray::number(++stamps_);
        admin->command({"SET", "app:stamp", stamp});
        return waitUntil([&] { return w.mirror.value("app:stamp") == stamp; });
    }
    static bool live(Watching& w) {
        return waitUntil([&] { return w.dict->linkHealth().live; });
    }
    static qint64 leftOut(const Watching& w) { return w.dict->linkHealth().keysLeftOut; }
    static bool noneUnreadable(const Watching& w) {
        return std::none_of(w.mirror.begin(), w.mirror.end(),
                            [](const QString& value) { return value.contains("unreadable"); });
    }

    RedisServer server;
    std::unique_ptr<RedisClient> admin;
    int stamps_ = 0;
};

// A login that may read only the keys named app:...: the others are left out of the list, not
// shown as unreadable, and counted once each with the server's words, as they come and go or
// become readable.
TEST_F(DictionaryLimitedLogin, KeysTheLoginMayNotReadAreLeftOutAndCounted) {
    addUser("app", {"~app:*"});
    admin->command(
        {"MSET", "app:1", "a", "app:2", "b", "other:1", "o", "other:2", "o", "other:3", "o"});
    ConfiguredLink options({"-u", url(server.port(), "app:pw@")});
    Watching w;
    ASSERT_TRUE(connectAsTheWindowDoes(w)) << firstError(w).toStdString();
    const QMap<QString, QString> readable{{"app:1", "a"}, {"app:2", "b"}, {"app:stamp", "1"}};
    ASSERT_TRUE(caughtUp(w));
    // The reads go over two connections: one key's may end after the stamp's.
    EXPECT_TRUE(waitUntil([&] { return w.mirror == readable && leftOut(w) == 3; }))
        << w.mirror.keys().join(' ').toStdString() << "; " << leftOut(w);
    EXPECT_TRUE(w.dict->linkHealth().leftOutCause.startsWith("NOPERM"))
        << w.dict->linkHealth().leftOutCause.toStdString();

    // Written again: still one key; a new one: one more.
    admin->command({"SET", "other:1", "again"});
    admin->command({"SET", "other:4", "new"});
    EXPECT_TRUE(waitUntil([&] { return leftOut(w) == 4; })) << leftOut(w);
    ASSERT_TRUE(caughtUp(w));
    EXPECT_EQ(leftOut(w), 4);
    // Deleted: counted no more.
    admin->command({"DEL", "other:1", "other:2"});
    EXPECT_TRUE(waitUntil([&] { return leftOut(w) == 2; }, 5000)) << leftOut(w);
    // Readable now, and written: shown, and counted no more.
    ASSERT_EQ(admin->text({"ACL", "SETUSER", "app", "~other:3"}), "OK");
    admin->command({"SET", "other:3", "readable"});
    ASSERT_TRUE(waitUntil([&] { return w.mirror.value("other:3") == "readable"; }));
    EXPECT_TRUE(waitUntil([&] { return leftOut(w) == 1; })) << leftOut(w);

    ASSERT_TRUE(caughtUp(w));
    EXPECT_EQ(w.mirror.keys(), QStringList({"app:1", "app:2", "app:stamp", "other:3"}));
    EXPECT_TRUE(noneUnreadable(w));
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
}

// Under a pattern, only the keys it matches are counted; a key the login may read, made and
// deleted while the list is live, comes and goes, and the others never show.
TEST_F(DictionaryLimitedLogin, AKeyItMayReadComesAndGoesWhileLive) {
    addUser("app", {"~app:*"});
    admin->command({"MSET", "app:1", "a", "other:1", "o", "other:2", "o", "skipped:1", "s"});
    ConfiguredLink options({"-u", url(server.port(), "app:pw@")});
    Watching w;
    ASSERT_TRUE(w.connectAndListen(5001, "app:.*|other:.*")) << firstError(w).toStdString();
    ASSERT_TRUE(caughtUp(w));
    ASSERT_TRUE(waitUntil([&] { return w.mirror.size() == 2 && leftOut(w) == 2; }))
        << w.mirror.keys().join(' ').toStdString() << "; " << leftOut(w);
    w.log.clear();

    admin->command({"SET", "app:new", "v"});
    ASSERT_TRUE(waitUntil([&] { return w.mirror.value("app:new") == "v"; }));
    admin->command({"SET", "other:new", "v"});
    admin->command({"DEL", "app:new"});
    ASSERT_TRUE(waitUntil([&] { return !w.mirror.contains("app:new"); }));
    EXPECT_TRUE(waitUntil([&] { return leftOut(w) == 3; })) << leftOut(w);
    ASSERT_TRUE(caughtUp(w));
    EXPECT_EQ(w.log, QStringList({"change app:new=v", "remove app:new", "change app:stamp=2"}))
        << w.log.join("; ").toStdString();
    EXPECT_EQ(leftOut(w), 3);
    EXPECT_EQ(w.mirror.keys(), QStringList({"app:1", "app:stamp"}));
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
}

// A login that may not run GETRANGE reads the same bounded head of each value with SUBSTR: a
// long string is shown by its head and size, never read whole; a key deleted leaves the list.
TEST_F(DictionaryLimitedLogin, WithoutGetrangeValuesAreReadWithSubstrAndDeletionsAreSeen) {
    addUser("app", {"~*", "-getrange"});
    const QByteArray longer(kStringPreviewBytes + 100, 'x');
    admin->command({"SET", "long", longer});
    admin->command({"SET", "gone", "soon"});
    admin->command({"RPUSH", "list", "x", "y"});
    ConfiguredLink options({"-u", url(server.port(), "app:pw@")});
    Watching w;
    ASSERT_TRUE(connectAsTheWindowDoes(w)) << firstError(w).toStdString();
    // A collection's read and a long string's take more than one command.
    const QMap<QString, QString> listed{{"gone", "soon"},
                                        {"list", collectionText("list", 2, {"x", "y"})},
                                        {"long", stringText(longer)}};
    ASSERT_TRUE(waitUntil([&] { return w.mirror == listed; }))
        << w.mirror.keys().join(' ').toStdString();

    admin->command({"DEL", "gone"});
    admin->command({"SET", "long", "short"});
    ASSERT_TRUE(waitUntil([&] { return !w.mirror.contains("gone"); }));
    ASSERT_TRUE(caughtUp(w));
    EXPECT_EQ(w.mirror.keys(), QStringList({"app:stamp", "list", "long"}));
    EXPECT_EQ(w.mirror.value("long"), "short");
    EXPECT_TRUE(noneUnreadable(w));
    EXPECT_EQ(leftOut(w), 0);
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
    EXPECT_FALSE(admin->text({"INFO", "commandstats"}).contains("cmdstat_get:"));
}

// A login that may run neither GETRANGE nor SUBSTR can read no value: refused, as the other
// missing rights are, naming what it takes.
TEST_F(DictionaryLimitedLogin, ALoginThatMayReadNoValueIsRefusedClearly) {
    addUser("app", {"~*", "-getrange", "-substr"});
    admin->command({"SET", "a", "1"});
    ConfiguredLink options({"-u", url(server.port(), "app:pw@")});
    Watching w;
    connectAsTheWindowDoes(w);
    ASSERT_TRUE(waitUntil([&] { return !w.errors.isEmpty(); })) << "refused";
    EXPECT_TRUE(firstError(w).contains("cannot read values: NOPERM"))
        << firstError(w).toStdString();
    EXPECT_TRUE(firstError(w).contains("the right to run getrange or substr"))
        << firstError(w).toStdString();
    EXPECT_EQ(w.errors.first().scode, DictionaryScode::ServerRefused);
    EXPECT_TRUE(w.mirror.isEmpty());
    runFor(300);
    EXPECT_EQ(w.errors.size(), 1) << "told once";
}

// A server that answers the dictionary's own first logins "not now" (as one before 7.0 answers
// AUTH while it loads) is tried again with the backoff, and the list comes once it lets them in.
TEST(DictionaryLogin, TheFirstLoginTurnedAwayForNowIsTriedAgain) {
    for (const QByteArray& answer :
         {QByteArray("-LOADING Redis is loading the dataset in memory\r\n"),
          QByteArray("-BUSY Redis is busy running a script.\r\n")}) {
        auto logins = std::make_shared<std::atomic<int>>(0);
        FakeRedis server([logins, answer](const QList<QByteArray>& command, FakeSession&) {
            if (command.value(0) == "AUTH")
                return ++*logins <= 3 ? answer : QByteArray("+OK\r\n");
            return FakeRedis::answerLikeRedis(command);
        });
        ConfiguredLink options({"-u", url(server.port(), ":pw@")});
        Watching w;
        ASSERT_TRUE(connectAsTheWindowDoes(w)) << answer.constData() << firstError(w).toStdString();
        EXPECT_GE(logins->load(), 4) << answer.constData();
        EXPECT_TRUE(waitUntil([&] { return server.count("SCAN") > 0 || !w.errors.isEmpty(); }))
            << answer.constData();
        EXPECT_TRUE(w.errors.isEmpty()) << answer.constData() << firstError(w).toStdString();
    }
}

// A certificate authority, a server certificate for 127.0.0.1 and a client certificate, made
// once for the suite.
class DictionaryTls : public ::testing::Test {
protected:
    // Static, as googletest calls it once before the first test of the suite. Creating the keys
    // for every test would repeat several openssl runs.
    static void SetUpTestSuite() {
        // Must come first, because file() builds its paths from this directory.
        dir_ = new QTemporaryDir;
        const auto openssl = [](const QStringList& args) {
            QProcess process;
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start("openssl", args);
            // True only if openssl ended within 30 seconds with exit code 0; a program that cannot
            // be started also gives false.
            return process.waitForFinished(30000) && process.exitCode() == 0;
        };
        const QString extensions = file("server.ext");
        QFile ext(extensions);
        ASSERT_TRUE(ext.open(QIODevice::WriteOnly));
        // The certificate's common name will be just "server", so this entry is the only place
        // where it names the address that the tests connect to.
        ext.write("subjectAltName=IP:127.0.0.1\n");
        ext.close();
        // With -x509 the request becomes a self-signed certificate, here the authority. The option
        // -nodes leaves the key without a passphrase and -batch suppresses questions, so nothing
        // waits for input.
        ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             file("ca.key"), "-out", file("ca.crt"), "-days", "1", "-subj",
                             "/CN=keywatch test CA", "-batch"}));
        // This second authority signs neither of the certificates below; it serves as the wrong
        // one to trust.
        ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             file("other-ca.key"), "-out", file("other-ca.crt"), "-days", "1",
                             "-subj", "/CN=another CA", "-batch"}));
        for (const QString& name : {QStringLiteral("server"), QStringLiteral("client")}) {
            ASSERT_TRUE(
                openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", file(name + ".key"),
                         "-out", file(name + ".csr"), "-subj", "/CN=" + name, "-batch"}));
            // Signs the request with the first authority. The option -CAcreateserial lets openssl
            // make the serial number file that signing needs.
            QStringList sign{"x509",
                             "-req",
                             "-in",
                             file(name + ".csr"),
                             "-CA",
                             file("ca.crt"),
                             "-CAkey",
                             file("ca.key"),
                             "-CAcreateserial",
                             "-out",
                             file(name + ".crt"),
                             "-days",
                             "1"};
            // Only the server's certificate gets the address; the client's needs none.
            if (name == QLatin1String("server"))
                sign += {"-extfile", extensions};
            ASSERT_TRUE(openssl(sign));
        }
    }
    static void TearDownTestSuite() {
        // Deleting the object also removes the directory with the keys and certificates in it.
        delete dir_;
        dir_ = nullptr;
    }
    // Valid only between the suite's setup and teardown, while dir_ is set.
    static QString file(const QString& name) { return dir_->filePath(name); }

    // A server with a TLS port besides its plain one (the test's own client uses that).
    static std::unique_ptr<RedisServer> tlsServer(quint16& tlsPort, bool wantsClients,
                                                  const QStringList& more = {}) {
        // The port is handed back through the reference because the caller needs it for the URL.
        tlsPort = RedisServer::freePort();
        // The authority file is what the server checks client certificates against, and
        // wantsClients decides whether it insists on one. Further arguments go at the end.
        auto server = std::make_unique<RedisServer>(
            QStringList{"--tls-port", QString::number(tlsPort), "--tls-cert-file",
                        file("server.crt"), "--tls-key-file", file("server.key"),
                        "--tls-ca-cert-file", file("ca.crt"), "--tls-auth-clients",
                        wantsClients ? "yes" : "no"} +
            more);
        // A server that fails to start becomes a null pointer, so callers have to check the result
        // before they use it.
        return server->start() ? std::move(server) : nullptr;
    }

    static inline QTemporaryDir* dir_ = nullptr;
};

TEST_F(DictionaryTls, VerifiedServerIsWatched) {
    quint16 tlsPort = 0;
    auto server = tlsServer(tlsPort, false);
    ASSERT_TRUE(server);
    server->client()->command({"SET", "secure", "yes"});
    // The scheme "rediss" asks for TLS, and --cacert names the authority that signed the server's
    // certificate.
    ConfiguredLink options({"-u", url(tlsPort, {}, "rediss"), "--cacert", file("ca.crt")});
    Watching w;
    ASSERT_TRUE(connectAsTheWindowDoes(w)) << firstError(w).toStdString();
    EXPECT_EQ(w.dict->ServerPort(), tlsPort);
    ASSERT_TRUE(waitUntil([&] { return w.mirror.value("secure") == "yes"; }));
    // A change after the listing shows that notifications arrive over TLS as well.
    server->client()->command({"SET", "secure", "still"});
    ASSERT_TRUE(waitUntil([&] { return w.mirror.value("secure") == "still"; }));
}

TEST_F(DictionaryTls, UntrustedCertificateIsRefused) {
    quint16 tlsPort = 0;
    auto server = tlsServer(tlsPort, false);
    ASSERT_TRUE(server);
    // Checked against another authority, and against the system's, which know neither; the
    // library's own words follow what to do.
    const struct {
        QStringList trust;
        const char* says;
    } cases[] = {
        {{"--cacert", file("other-ca.crt")},
         "certificate verify failed: the server's certificate is not signed by the CA given with "
         "--cacert ("},
        {{},
         "certificate verify failed: the server's certificate is not signed by any of the "
         "system's CAs; give its CA with --cacert ("},
    };
    for (const auto& c : cases) {
        ConfiguredLink options(QStringList{"-u", url(tlsPort, {}, "rediss")} + c.trust);
        Watching w;
        EXPECT_FALSE(connectAsTheWindowDoes(w));
        EXPECT_TRUE(firstError(w).contains("certificate verify failed"))
            << firstError(w).toStdString();
        EXPECT_TRUE(firstError(w).contains(QString::number(tlsPort)));
        const QString error = firstError(w);
        const qsizetype at = error.indexOf(QLatin1String(c.says));
        ASSERT_GE(at, 0) << error.toStdString();
        EXPECT_GT(error.size(), at + qsizetype(strlen(c.says)) + 1) << error.toStdString();
        EXPECT_TRUE(error.endsWith(')')) << error.toStdString();
    }
}

// The plain protocol to a TLS port: the server closes the connection without a word, and the
// message says what may be wrong.
TEST_F(DictionaryTls, PlainUrlToATlsPortHintsAtTls) {
    quint16 tlsPort = 0;
    auto server = tlsServer(tlsPort, false);
    ASSERT_TRUE(server);
    const QStringList cases[] = {
        {"-u", url(tlsPort)},
        {"-u", url(tlsPort, ":hunter2@")},
        {"--cluster", "-u", url(tlsPort)},
    };
    for (const QStringList& arguments : cases) {
        ConfiguredLink options(arguments);
        Watching w;
        EXPECT_FALSE(connectAsTheWindowDoes(w));
        const QString error = firstError(w);
        EXPECT_TRUE(error.contains("closed the connection before any reply; the server may want "
                                   "TLS (rediss://)"))
            << arguments.join(' ').toStdString() << ": " << error.toStdString();
        EXPECT_TRUE(error.contains(QString::number(tlsPort))) << error.toStdString();
        EXPECT_FALSE(error.contains("hunter2")) << error.toStdString();
    }
    // The plain port of the same server is no such case.
    ConfiguredLink options({"-u", url(server->port())});
    Watching w;
    ASSERT_TRUE(connectAsTheWindowDoes(w)) << firstError(w).toStdString();
}

TEST_F(DictionaryTls, ClientCertificateWhereTheServerWantsOne) {
    quint16 tlsPort = 0;
    auto server = tlsServer(tlsPort, true);
    ASSERT_TRUE(server);
    server->client()->command({"SET", "a", "1"});
    {
        // The client trusts the server here but offers no certificate of its own, so the
        // connection has to fail at the login.
        ConfiguredLink options({"-u", url(tlsPort, {}, "rediss"), "--cacert", file("ca.crt")});
        Watching w;
        EXPECT_FALSE(connectAsTheWindowDoes(w));
        EXPECT_TRUE(firstError(w).contains("TLS login failed")) << firstError(w).toStdString();
    }
    // The same server accepts the connection once a certificate signed by its own authority is
    // presented along with the matching key.
    ConfiguredLink options({"-u", url(tlsPort, {}, "rediss"), "--cacert", file("ca.crt"), "--cert",
                            file("client.crt"), "--key", file("client.key")});
    Watching w;
    ASSERT_TRUE(connectAsTheWindowDoes(w)) << firstError(w).toStdString();
    ASSERT_TRUE(waitUntil([&] { return w.mirror.value("a") == "1"; }));
}

} // namespace
} // namespace kavlet::dictionary::testing

namespace kavlet::dictionary::testing {
namespace {

// A cluster over TLS: its layout names the nodes' TLS ports, and the sessions use them.
TEST_F(DictionaryTls, ClusterOverTls) {
    quint16 tlsPort = 0;
    auto node =
        tlsServer(tlsPort, false, TestCluster::nodeArgs() + QStringList{"--tls-cluster", "yes"});
    ASSERT_TRUE(node);
    auto client = node->client();
    ASSERT_TRUE(TestCluster::serveEverySlot(*client));
    client->command({"SET", "secure", "clustered"});
    ConfiguredLink options(
        {"--cluster", "-u", url(tlsPort, {}, "rediss"), "--cacert", file("ca.crt")});
    Watching w;
    ASSERT_TRUE(connectAsTheWindowDoes(w)) << firstError(w).toStdString();
    ASSERT_TRUE(waitUntil([&] { return w.mirror.value("secure") == "clustered"; }));
    client->command({"SET", "secure", "changed"});
    ASSERT_TRUE(waitUntil([&] { return w.mirror.value("secure") == "changed"; }));
}

} // namespace
} // namespace kavlet::dictionary::testing

namespace kavlet::dictionary::testing {
namespace {

struct NotNow {
    const char* name;
    bool tls;
    bool password;
    bool cluster;
    bool loading; // else busy with a script
    friend void PrintTo(const NotNow& c, std::ostream* os) { *os << c.name; }
};

class FirstLoginNotNow : public DictionaryTls, public ::testing::WithParamInterface<NotNow> {};

// A server that is loading its data or busy with a script when keywatch starts answers its
// first login (the PING that shows TLS was taken, or the commands after AUTH) "not now": the
// link says so, as a loss being retried, tries again with its backoff and never ends, and the
// list is the server's once it answers.
TEST_P(FirstLoginNotNow, IsRetriedAndToldUntilTheServerAnswers) {
    const NotNow c = GetParam();
    QStringList args;
    if (c.cluster)
        args += TestCluster::nodeArgs() + QStringList{"--tls-cluster", c.tls ? "yes" : "no"};
    if (c.password)
        args += QStringList{"--requirepass", "pw"};
    if (c.loading)
        // 5,000 keys at 100 µs a key load in half a second, with the server answering.
        args += QStringList{"--key-load-delay", "100", "--loading-process-events-interval-bytes",
                            "1024"};
    else
        args += QStringList{"--busy-reply-threshold", "200"};
    quint16 tlsPort = 0;
    auto server = tlsServer(tlsPort, false, args);
    ASSERT_TRUE(server);
    const QByteArray password = c.password ? QByteArray("pw") : QByteArray();
    auto admin = std::make_unique<RedisClient>(server->port(), password);
    if (c.cluster) {
        ASSERT_TRUE(TestCluster::serveEverySlot(*admin));
    }

    QMap<QString, QString> expected;
    std::unique_ptr<RedisConnection> busy;
    if (c.loading) {
        constexpr int kKeys = 5000;
        admin->command({"EVAL", "for i = 1, ARGV[1] do redis.call('SET', 'k' .. i, 'v') end", "0",
                        QByteArray::number(kKeys)});
        ASSERT_EQ(admin->text({"SAVE"}), "OK");
        for (int i = 1; i <= kKeys; ++i)
            expected.insert(QStringLiteral("k%1").arg(i), "v");
        server->stop();
        ASSERT_TRUE(server->start());
        admin = std::make_unique<RedisClient>(server->port(), password);
    } else {
        admin->command({"SET", "a", "1"});
        admin->command({"SET", "b", "2"});
        expected = {{"a", "1"}, {"b", "2"}};
        ServerLogin login;
        login.password = QString::fromLatin1(password);
        busy = openConnection(server->port(), login);
        ASSERT_TRUE(busy);
        busy->send({"EVAL", busyScript(1.5), "0"}, {});
        runFor(400); // past busy-reply-threshold
    }

    QStringList options{"-u", url(c.tls ? tlsPort : server->port(), c.password ? ":pw@" : "",
                                  c.tls ? "rediss" : "redis")};
    if (c.tls)
        options += QStringList{"--cacert", file("ca.crt")};
    if (c.cluster)
        options.prepend("--cluster");
    ConfiguredLink link(options);
    Watching w;
    QStringList told; // the parts not live, as the status tip and stderr read them
    QObject::connect(w.dict, &KavletDictionary::linkHealthChanged, w.owner.get(), [&] {
        for (const LinkPart& part : w.dict->linkHealth().notLive)
            told.append(part.state + ": " + part.reason);
    });
    ASSERT_TRUE(connectAsTheWindowDoes(w)) << firstError(w).toStdString();
    const QString says = c.loading ? "LOADING" : "BUSY";
    EXPECT_TRUE(std::any_of(told.begin(), told.end(), [&](const QString& line) {
        return line.startsWith("retrying: ") && line.contains(says);
    })) << told.join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return w.mirror == expected || !w.errors.isEmpty(); }, 15000))
        << w.mirror.size() << " keys";
    EXPECT_TRUE(w.errors.isEmpty()) << firstError(w).toStdString();
    EXPECT_EQ(w.mirror, serverStrings(*admin));
    EXPECT_TRUE(waitUntil([&] { return w.dict->linkHealth().live; }, 3000));
}

INSTANTIATE_TEST_SUITE_P(LoadingOrBusy, FirstLoginNotNow,
                         ::testing::Values(NotNow{"PasswordLoading", false, true, false, true},
                                           NotNow{"PasswordBusy", false, true, false, false},
                                           NotNow{"TlsLoading", true, false, false, true},
                                           NotNow{"TlsBusy", true, false, false, false},
                                           NotNow{"TlsAndPasswordLoading", true, true, false, true},
                                           NotNow{"ClusterPasswordLoading", false, true, true,
                                                  true},
                                           NotNow{"ClusterTlsLoading", true, false, true, true},
                                           NotNow{"ClusterTlsBusy", true, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavlet::dictionary::testing
