// The dictionary classes' own checks, which need no server.

#include "contract/Error.h"
#include "contract/KavletDictionary.h"
#include "contract/KavletKeyListener.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace kavlet {
namespace {

// One set of arguments that ConnectServer must refuse. The name becomes part of the test's name,
// so it has to be unique and made of letters and digits; says is the text the error description
// must contain.
struct BadConnect {
    const char* name;
    QString host;
    int port;
    int third;
    const char* says;
    // GoogleTest finds this through the argument's type and prints the case's name; without it a
    // failure would show the struct as raw bytes.
    friend void PrintTo(const BadConnect& c, std::ostream* os) { *os << c.name; }
};

class DictionaryArguments : public ::testing::TestWithParam<BadConnect> {};

// No event loop runs here, so the refusal has to come as an exception out of the call itself and
// not as a later OnError.
TEST_P(DictionaryArguments, AreRefusedBeforeAnyConnection) {
    KavletDictionary dict;
    const BadConnect& c = GetParam();
    try {
        dict.ConnectServer(c.host, c.port, c.third);
        // FAIL returns from the test, so the checks after the catch block run only when a
        // DeviceError was thrown.
        FAIL() << "ConnectServer accepted " << c.name;
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.source(), "KavletCOM.KavletDictionary");
        EXPECT_TRUE(e.description().contains(QLatin1String(c.says)))
            << e.description().toStdString();
        EXPECT_EQ(e.scode(), DictionaryScode::InvalidArgument);
    }
    // A refused call must leave nothing behind: the port stays 0 and the address stays null or
    // empty, as on a new dictionary.
    EXPECT_FALSE(dict.IsConnected());
    EXPECT_EQ(dict.ServerPort(), 0);
    EXPECT_EQ(dict.ServerAddress(), QString());
}

// Each case spoils one argument and keeps the others acceptable, so the message can only be about
// that one. Ports 0 and 65536 lie just outside the range 1 to 65535, and the blank host shows that
// spaces alone do not count as a name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DictionaryArguments,
    ::testing::Values(BadConnect{"PortZero", "127.0.0.1", 0, 0, "port 0"},
                      BadConnect{"PortTooHigh", "127.0.0.1", 65536, 0, "port 65536"},
                      BadConnect{"NegativePort", "127.0.0.1", -5, 0, "port -5"},
                      BadConnect{"EmptyHost", "", 5001, 0, "host"},
                      BadConnect{"BlankHost", "  ", 5001, 0, "host"},
                      BadConnect{"NegativeDatabase", "127.0.0.1", 5001, -1, "database index -1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Address and port can be read back at once, with no server running. The second call uses port
// 5002 so that the last check would notice if the refused call had overwritten 5001.
TEST(DictionaryArguments, SecondConnectServerIsRefused) {
    KavletDictionary dict;
    dict.ConnectServer(QStringLiteral("127.0.0.1"), 5001, 0);
    EXPECT_EQ(dict.ServerAddress(), "127.0.0.1");
    EXPECT_EQ(dict.ServerPort(), 5001);
    EXPECT_THROW(dict.ConnectServer(QStringLiteral("127.0.0.1"), 5002, 0), DeviceError);
    EXPECT_EQ(dict.ServerPort(), 5001);
}

// The pattern is checked inside Listen, so no server needs to answer on port 5001. The three
// patterns are an unclosed group, an unclosed character class and a repetition with nothing before
// it to repeat.
TEST(ListenArguments, InvalidPatternIsAClearFailure) {
    KavletDictionary dict;
    dict.ConnectServer(QStringLiteral("127.0.0.1"), 5001, 0);
    KavletKeyListener listener;
    for (const QString& pattern :
         {QStringLiteral("("), QStringLiteral("[a-"), QStringLiteral("*x")}) {
        try {
            listener.Listen(&dict, pattern);
            FAIL() << "Listen accepted " << pattern.toStdString();
        } catch (const DeviceError& e) {
            EXPECT_EQ(e.source(), "KavletCOM.KavletKeyListener");
            EXPECT_TRUE(e.description().startsWith(
                QStringLiteral("Invalid key pattern \"%1\"").arg(pattern)))
                << e.description().toStdString();
            EXPECT_EQ(e.scode(), DictionaryScode::InvalidArgument);
        }
    }
}

// Two different refusals: no dictionary at all, and a dictionary on which ConnectServer was not
// called. The second message has to name ConnectServer, so that the caller learns which step is
// missing.
TEST(ListenArguments, NeedsADictionaryWithAServer) {
    KavletKeyListener listener;
    EXPECT_THROW(listener.Listen(nullptr, QStringLiteral(".*")), DeviceError);
    KavletDictionary dict;
    try {
        listener.Listen(&dict, QStringLiteral(".*"));
        FAIL() << "Listen accepted a dictionary without a server";
    } catch (const DeviceError& e) {
        EXPECT_TRUE(e.description().contains("ConnectServer"));
        EXPECT_EQ(e.scode(), DictionaryScode::NotConnected);
    }
}

TEST(ListenArguments, ListenerMayOutliveItsDictionaryAndTheOtherWayRound) {
    KavletKeyListener listener;
    {
        // Destroyed at the end of this block while the listener is still watching it; the listener
        // must let go of it and accept another dictionary afterwards.
        KavletDictionary gone;
        gone.ConnectServer(QStringLiteral("127.0.0.1"), 5001, 0);
        listener.Listen(&gone, QStringLiteral(".*"));
    }
    // Declared after the listener and therefore destroyed before it, so the end of the test covers
    // that order a second time.
    KavletDictionary dict;
    dict.ConnectServer(QStringLiteral("127.0.0.1"), 5001, 0);
    // The same pattern on another dictionary is a new watch, not the old one kept.
    EXPECT_NO_THROW(listener.Listen(&dict, QStringLiteral(".*")));
    {
        KavletKeyListener shortLived;
        EXPECT_NO_THROW(shortLived.Listen(&dict, QStringLiteral("a.*")));
    }
    EXPECT_NO_THROW(listener.Listen(&dict, QStringLiteral("b.*")));
}

} // namespace
} // namespace kavlet

namespace kavlet {
namespace {

// A link whose events the test raises by hand, to see what the classes make of them.
struct FakeLink;

// A watch that does nothing by itself. The using lines make the raise functions public here, so a
// test can call them directly.
struct FakeWatch : DictionaryWatch {
    FakeWatch(FakeLink* link, QString pattern);
    ~FakeWatch() override;
    using DictionaryWatch::raiseError;
    using DictionaryWatch::raiseKeyChanged;
    using DictionaryWatch::raiseKeyRemoved;
    FakeLink* link;
    QString pattern;
};

struct FakeLink : DictionaryLink {
    ~FakeLink() override { alive = false; }
    void connectServer(const QString& h, int p, int d) override {
        host = h;
        port = p;
        database = d;
        raiseServerConnected(); // inside the call, which the classes must not pass on there
    }
    QString serverAddress() const override { return host; }
    int serverPort() const override { return port; }
    bool isConnected() const override { return connected; }
    // The caller owns the watch. The list keeps a plain pointer, which the watch's destructor
    // takes out again, so tests can count and reach the running watches.
    std::unique_ptr<DictionaryWatch> listen(const KeyPattern& pattern) override {
        auto watch = std::make_unique<FakeWatch>(this, pattern.text());
        watches.append(watch.get());
        return watch;
    }
    using DictionaryLink::raiseError;
    using DictionaryLink::raiseServerConnected;

    QString host;
    int port = 0;
    // Starts at a value ConnectServer refuses, so a database found here later must have come
    // through connectServer.
    int database = -1;
    // Changed only by the tests; connectServer leaves it false although it raises the connected
    // event, which keeps the two apart.
    bool connected = false;
    bool alive = true;
    QList<FakeWatch*> watches; // the ones still alive
    // Set when a watch outlived its link.
    static inline bool watchOutlivedLink = false;
};

FakeWatch::FakeWatch(FakeLink* l, QString p)
    : link(l)
    , pattern(std::move(p)) {}

FakeWatch::~FakeWatch() {
    if (!link->alive)
        FakeLink::watchOutlivedLink = true;
    else
        link->watches.removeAll(this);
}

// Installs the fake link's factory for as long as it lives.
struct FakeFactory {
    // The lambda holds this object's address, so the factory has to stay in place while it is
    // installed. The dictionary owns the link; last is only a view of the newest one.
    FakeFactory() {
        installDictionaryLinkFactory([this] {
            auto link = std::make_unique<FakeLink>();
            last = link.get();
            return link;
        });
    }
    // Puts an empty function in place of the lambda, whose captured pointer is about to become
    // invalid.
    ~FakeFactory() { installDictionaryLinkFactory({}); }
    FakeLink* last = nullptr;
};

class WithFakeLink : public ::testing::Test {
protected:
    WithFakeLink() {
        QObject::connect(&dict, &KavletDictionary::OnServerConnect, &dict, [this] { ++connects; });
        QObject::connect(&dict, &KavletDictionary::OnError, &dict,
                         [this](const QString& description, int) { errors.append(description); });
        // Changes are logged as "a=1" and removals as "-a" in one list, so a test can check the
        // order across both signals.
        QObject::connect(&listener, &KavletKeyListener::OnKeyChange, &listener,
                         [this](const QString& k, const QString& v) { log.append(k + "=" + v); });
        QObject::connect(&listener, &KavletKeyListener::OnKeyRemoval, &listener,
                         [this](const QString& k, const QString&) { log.append("-" + k); });
    }

    static void flush() { QCoreApplication::processEvents(); }

    FakeFactory factory; // first: the dictionary below takes its link from it
    KavletDictionary dict;
    // Bound while the fixture is built, which needs the dictionary to create its link in its
    // constructor. The member order matters: factory, then dictionary, then this reference. A
    // later dictionary moves factory.last but not this.
    FakeLink& link = *factory.last;
    KavletKeyListener listener;
    int connects = 0;
    QStringList errors;
    QStringList log;
};

TEST_F(WithFakeLink, CallsReachTheInstalledLink) {
    dict.ConnectServer(QStringLiteral("localhost"), 6000, 3);
    EXPECT_EQ(link.host, "localhost");
    EXPECT_EQ(link.port, 6000);
    EXPECT_EQ(link.database, 3);
    link.connected = true;
    EXPECT_TRUE(dict.IsConnected()); // read afresh, not remembered
    link.connected = false;
    EXPECT_FALSE(dict.IsConnected());
    EXPECT_EQ(dict.ServerAddress(), "localhost");
    EXPECT_EQ(dict.ServerPort(), 6000);
}

// The fake raises its connected event within connectServer, yet the count stays 0 until the loop
// runs. The watch's events are held back in the same way and then arrive in the order they were
// raised.
TEST_F(WithFakeLink, EventsRaisedInsideACallArriveThroughTheEventLoop) {
    dict.ConnectServer(QStringLiteral("localhost"), 6000, 0);
    EXPECT_EQ(connects, 0);
    flush();
    EXPECT_EQ(connects, 1);

    listener.Listen(&dict, QStringLiteral(".*"));
    // An ASSERT and not an EXPECT, because the next lines index the list.
    ASSERT_EQ(link.watches.size(), 1);
    link.watches[0]->raiseKeyChanged("a", "1");
    link.watches[0]->raiseKeyRemoved("a", "1");
    EXPECT_TRUE(log.isEmpty());
    flush();
    EXPECT_EQ(log, (QStringList{"a=1", "-a"}));
}

TEST_F(WithFakeLink, EventsOfAReplacedWatchAreDropped) {
    dict.ConnectServer(QStringLiteral("localhost"), 6000, 0);
    listener.Listen(&dict, QStringLiteral(".*"));
    FakeWatch* first = link.watches[0];
    first->raiseKeyChanged("old", "1"); // queued, then its watch goes
    // This destroys the first watch, so the pointer above must not be used from here on. The event
    // "old" is still queued at this point and must not reach the log.
    listener.Listen(&dict, QStringLiteral("n.*"));
    ASSERT_EQ(link.watches.size(), 1);
    EXPECT_EQ(link.watches[0]->pattern, "n.*");
    link.watches[0]->raiseKeyChanged("new", "2");
    flush();
    EXPECT_EQ(log, (QStringList{"new=2"}));

    // The same pattern again keeps the running watch.
    FakeWatch* running = link.watches[0];
    listener.Listen(&dict, QStringLiteral("n.*"));
    // Comparing pointers shows that the very same watch object is still there and that no second
    // one was added.
    EXPECT_EQ(link.watches, (QList<FakeWatch*>{running}));
}

TEST_F(WithFakeLink, AHandlerRunningAnEventLoopKeepsTheOrder) {
    dict.ConnectServer(QStringLiteral("localhost"), 6000, 0);
    listener.Listen(&dict, QStringLiteral(".*"));
    FakeWatch* watch = link.watches[0];
    bool nested = false;
    // Runs after the fixture's own handler, which was connected earlier, so "a=1" is in the log
    // before the nested loop starts.
    QObject::connect(&listener, &KavletKeyListener::OnKeyChange, &listener,
                     [&](const QString& key, const QString&) {
                         if (key == "a" && !nested) {
                             nested = true; // as a message box would
                             watch->raiseKeyChanged("d", "4");
                             // At this point b and c are already queued and d has just joined
                             // behind them. Whether the nested or the outer loop delivers them, d
                             // must come last.
                             QCoreApplication::processEvents();
                         }
                     });
    watch->raiseKeyChanged("a", "1");
    watch->raiseKeyChanged("b", "2");
    watch->raiseKeyRemoved("c", "3");
    flush();
    EXPECT_EQ(log, (QStringList{"a=1", "b=2", "-c", "d=4"}));
}

TEST_F(WithFakeLink, AHandlerThatListensAnewDropsTheOldWatchsRest) {
    dict.ConnectServer(QStringLiteral("localhost"), 6000, 0);
    listener.Listen(&dict, QStringLiteral(".*"));
    // Listen is called from within the delivery of "a" and replaces the watch that raised it. The
    // fixture's handler has logged "a=1" by then, while "b" is still queued and must be dropped.
    QObject::connect(&listener, &KavletKeyListener::OnKeyChange, &listener,
                     [&](const QString& key, const QString&) {
                         if (key == "a")
                             listener.Listen(&dict, QStringLiteral("x.*"));
                     });
    link.watches[0]->raiseKeyChanged("a", "1");
    link.watches[0]->raiseKeyChanged("b", "2");
    flush();
    EXPECT_EQ(log, (QStringList{"a=1"}));
}

TEST_F(WithFakeLink, OneFailureIsReportedOnce) {
    dict.ConnectServer(QStringLiteral("localhost"), 6000, 0);
    flush();
    listener.Listen(&dict, QStringLiteral(".*"));
    link.raiseError("The server went wrong", 1);
    // The link and its watch meet the same failure, with equal text and code, so the program hears
    // of it once. The next error differs and is reported by itself.
    link.watches[0]->raiseError("The server went wrong", 1);
    link.raiseError("Something else", 2);
    flush();
    EXPECT_EQ(errors, (QStringList{"The server went wrong", "Something else"}));

    // After a new connection the same failure is news again.
    link.raiseServerConnected();
    link.raiseError("Something else", 2);
    flush();
    EXPECT_EQ(errors.size(), 3);
}

// Errors are told apart by who met them, never by their text: an empty description and a
// text met twice are errors like any other.
TEST_F(WithFakeLink, EveryErrorReachesTheProgramWhateverItsText) {
    dict.ConnectServer(QStringLiteral("localhost"), 6000, 0);
    flush();
    listener.Listen(&dict, QStringLiteral(".*"));
    link.raiseError(QString(), 7);
    flush();
    EXPECT_EQ(errors, (QStringList{QString()}));

    link.raiseError(QStringLiteral("Again"), 1);
    link.raiseError(QStringLiteral("Again"), 1); // the link met it twice: two failures
    link.watches[0]->raiseError(QString(), 3);   // another failure, met by the listener
    flush();
    // The second empty text comes from the watch with code 3, the first came from the link with
    // code 7, so it is no repetition. The four entries are 7, 1, 1 and 3 by code.
    EXPECT_EQ(errors, (QStringList{QString(), "Again", "Again", QString()}));
}

TEST_F(WithFakeLink, WatchesGoBeforeTheirLink) {
    FakeLink::watchOutlivedLink = false;
    {
        // Replaces the fixture's factory, and leaves none installed when it goes. The fixture's
        // dictionary is not affected, since it already has its link.
        FakeFactory inner;
        KavletDictionary shortLived;
        shortLived.ConnectServer(QStringLiteral("localhost"), 6000, 0);
        // The block ends with the listener still watching, so destroying the dictionary has to
        // release the watch before the link.
        listener.Listen(&shortLived, QStringLiteral(".*"));
    }
    EXPECT_FALSE(FakeLink::watchOutlivedLink);
    // The listener is free for another dictionary.
    dict.ConnectServer(QStringLiteral("localhost"), 6000, 0);
    EXPECT_NO_THROW(listener.Listen(&dict, QStringLiteral(".*")));
}

} // namespace
} // namespace kavlet
