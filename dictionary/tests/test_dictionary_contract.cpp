// The dictionary classes' own checks, which need no server.

#include "contract/Error.h"
#include "contract/KavletDictionary.h"
#include "contract/KavletKeyListener.h"

#include <gtest/gtest.h>

namespace kavlet {
namespace {

struct BadConnect {
    const char* name;
    QString host;
    int port;
    int third;
    const char* says;
    friend void PrintTo(const BadConnect& c, std::ostream* os) { *os << c.name; }
};

class DictionaryArguments : public ::testing::TestWithParam<BadConnect> {};

TEST_P(DictionaryArguments, AreRefusedBeforeAnyConnection) {
    KavletDictionary dict;
    const BadConnect& c = GetParam();
    try {
        dict.ConnectServer(c.host, c.port, c.third);
        FAIL() << "ConnectServer accepted " << c.name;
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.source(), "KavletCOM.KavletDictionary");
        EXPECT_TRUE(e.description().contains(QLatin1String(c.says)))
            << e.description().toStdString();
        EXPECT_EQ(e.scode(), DictionaryScode::InvalidArgument);
    }
    EXPECT_FALSE(dict.IsConnected());
    EXPECT_EQ(dict.ServerPort(), 0);
    EXPECT_EQ(dict.ServerAddress(), QString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DictionaryArguments,
    ::testing::Values(BadConnect{"PortZero", "127.0.0.1", 0, 0, "port 0"},
                      BadConnect{"PortTooHigh", "127.0.0.1", 65536, 0, "port 65536"},
                      BadConnect{"NegativePort", "127.0.0.1", -5, 0, "port -5"},
                      BadConnect{"EmptyHost", "", 5001, 0, "host"},
                      BadConnect{"BlankHost", "  ", 5001, 0, "host"},
                      BadConnect{"NegativeDatabase", "127.0.0.1", 5001, -1, "database index -1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DictionaryArguments, SecondConnectServerIsRefused) {
    KavletDictionary dict;
    dict.ConnectServer(QStringLiteral("127.0.0.1"), 5001, 0);
    EXPECT_EQ(dict.ServerAddress(), "127.0.0.1");
    EXPECT_EQ(dict.ServerPort(), 5001);
    EXPECT_THROW(dict.ConnectServer(QStringLiteral("127.0.0.1"), 5002, 0), DeviceError);
    EXPECT_EQ(dict.ServerPort(), 5001);
}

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
        KavletDictionary gone;
        gone.ConnectServer(QStringLiteral("127.0.0.1"), 5001, 0);
        listener.Listen(&gone, QStringLiteral(".*"));
    }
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
