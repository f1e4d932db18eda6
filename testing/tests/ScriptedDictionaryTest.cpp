/*
 * Checks the scripted dictionary that answers for KavletDictionary and KavletKeyListener objects.
 * Tests script properties, failures and events on it, use the two kinds of object as a program
 * would, and compare the results with the call log in the shared backend. The objects are not
 * handed the script, yet their calls reach it while it lives. Raised events wait for the event
 * loop, so flushEvents has to run before the signals can be counted.
 */
#include "testing/ScriptedDictionary.h"

#include "contract/Error.h"
#include "contract/KavletDictionary.h"
#include "contract/KavletKeyListener.h"
#include "testing/WindowTest.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using kavlet::KavletDictionary;
using kavlet::KavletKeyListener;
using kavlet::testing::Call;
using kavlet::testing::flushEvents;

// The dictionary is built from the backend and so must be declared after it; it is also destroyed
// first.
class ScriptedDictionaryTest : public ::testing::Test {
protected:
    kavlet::testing::ScriptedBackend backend;
    kavlet::testing::ScriptedDictionary dictionary{backend};
};

TEST_F(ScriptedDictionaryTest, LogsEveryCallWithItsObjectArgumentsAndValues) {
    dictionary.set("IsConnected", true);
    dictionary.set("ServerAddress", QString("127.0.0.1"));
    backend.setStep(3);
    KavletDictionary dict;
    KavletKeyListener listener;
    dict.ConnectServer("127.0.0.1", 5001, 0);
    listener.Listen(&dict, ".*");
    EXPECT_TRUE(dict.IsConnected());
    EXPECT_EQ(dict.ServerAddress(), "127.0.0.1");
    EXPECT_EQ(dict.ServerPort(), 0); // not set: its type's zero

    const std::vector<Call>& calls = backend.calls();
    // The two set calls above are not logged, so the entries are the two method calls followed by
    // the three reads.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].board, "Dict");
    EXPECT_EQ(calls[0].op, "call");
    EXPECT_EQ(calls[0].member, "ConnectServer");
    EXPECT_EQ(calls[0].args, QVariantList({"127.0.0.1", 5001, 0}));
    EXPECT_FALSE(calls[0].dispid.has_value());
    EXPECT_EQ(calls[0].step, 3);
    EXPECT_EQ(calls[1].board, "Listener");
    EXPECT_EQ(calls[1].member, "Listen");
    // An object passed as an argument is logged by its board name, so &dict appears as "Dict".
    EXPECT_EQ(calls[1].args, QVariantList({"Dict", ".*"}));
    const std::pair<const char*, QVariant> reads[] = {
        {"IsConnected", true}, {"ServerAddress", "127.0.0.1"}, {"ServerPort", 0}};
    // The reads follow the two method calls, so read i is entry 2 + i: ServerPort, the last, is
    // entry 4. Its unscripted zero is logged like a scripted value.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[2 + i].board, "Dict");
        EXPECT_EQ(calls[2 + i].op, "get");
        EXPECT_EQ(calls[2 + i].member, reads[i].first);
        EXPECT_EQ(calls[2 + i].value, reads[i].second);
    }
}

TEST_F(ScriptedDictionaryTest, EventsArriveThroughTheEventLoopAtListeningListenersOnly) {
    KavletDictionary dict;
    KavletKeyListener listening;
    KavletKeyListener idle;
    QSignalSpy connected(&dict, &KavletDictionary::OnServerConnect);
    QSignalSpy errors(&dict, &KavletDictionary::OnError);
    QSignalSpy changes(&listening, &KavletKeyListener::OnKeyChange);
    QSignalSpy removals(&listening, &KavletKeyListener::OnKeyRemoval);
    QSignalSpy idleChanges(&idle, &KavletKeyListener::OnKeyChange);
    // Connecting raises no event by itself here: the single OnServerConnect counted below comes
    // from raise.
    dict.ConnectServer("127.0.0.1", 5001, 0);
    listening.Listen(&dict, ".*");

    dictionary.raise("OnServerConnect");
    dictionary.raise("OnKeyChange", {"alpha", "1"});
    dictionary.raise("OnKeyRemoval", {"alpha", "1"});
    dictionary.raise("OnError", {"Connection refused", -1});
    // Counts cannot be negative, so a sum of zero means that none of the four signals has fired
    // before the loop runs.
    EXPECT_EQ(connected.count() + changes.count() + removals.count() + errors.count(), 0);
    flushEvents();
    EXPECT_EQ(connected.count(), 1);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes[0], QVariantList({"alpha", "1"}));
    ASSERT_EQ(removals.count(), 1);
    EXPECT_EQ(removals[0], QVariantList({"alpha", "1"}));
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors[0], QVariantList({"Connection refused", -1}));
    // The idle listener never called Listen, so the change raised for listeners passes it by.
    EXPECT_EQ(idleChanges.count(), 0);
}

TEST_F(ScriptedDictionaryTest, AMethodMadeToFailIsLoggedWithItsErrorAndThrows) {
    dictionary.fail("Listen", "Listening is not allowed");
    KavletDictionary dict;
    KavletKeyListener listener;
    dict.ConnectServer("127.0.0.1", 5001, 0);
    try {
        listener.Listen(&dict, ".*");
        // FAIL returns from the test instead of throwing a DeviceError, so the handler below does
        // not take it for the expected failure.
        FAIL() << "Listen did not fail";
    } catch (const kavlet::DeviceError& failure) {
        // The failure was scripted on the dictionary by member name, but its source is the class
        // of the object whose method was called.
        EXPECT_EQ(failure.source(), "KavletCOM.KavletKeyListener");
        EXPECT_EQ(failure.description(), "Listening is not allowed");
        EXPECT_EQ(failure.scode(), -1);
    }
    const std::vector<Call>& calls = backend.calls();
    // The failed call is logged as well, after ConnectServer, and carries the text that was
    // thrown.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].member, "Listen");
    EXPECT_EQ(calls[1].error, "Listening is not allowed");
}

TEST_F(ScriptedDictionaryTest, RefusesWhatTheDictionaryDoesNotHave) {
    // A bad script is refused when it is written, before any dictionary or listener object is
    // involved. Values must have the exact type: the text "5001" is no port and the number 1 is no
    // boolean, although both could be converted. Events are held to the number and types of their
    // arguments.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"unknown property", [&] { dictionary.set("Timeout", 5); }},
        {"port as text", [&] { dictionary.set("ServerPort", QString("5001")); }},
        {"connected as number", [&] { dictionary.set("IsConnected", 1); }},
        {"failing a property", [&] { dictionary.fail("IsConnected", "no"); }},
        {"unknown event", [&] { dictionary.raise("OnAttach"); }},
        {"change without value", [&] { dictionary.raise("OnKeyChange", {"k"}); }},
        {"change with a number",
         [&] {
             dictionary.raise("OnKeyChange", {"k", 5});
         }},
        {"error without code", [&] { dictionary.raise("OnError", {"gone"}); }},
        {"connect with args", [&] { dictionary.raise("OnServerConnect", {1}); }},
    };
    for (const auto& [name, action] : cases)
        EXPECT_THROW(action(), std::invalid_argument) << name;
    EXPECT_EQ(kavlet::testing::ScriptedDictionary::boardOfEvent("OnKeyRemoval"), "Listener");
    EXPECT_EQ(kavlet::testing::ScriptedDictionary::boardOfEvent("OnError"), "Dict");
    EXPECT_EQ(kavlet::testing::ScriptedDictionary::boardOfMember("ServerPort"), "Dict");
    EXPECT_EQ(kavlet::testing::ScriptedDictionary::boardOfMember("Listen"), "Listener");
    // An unknown member name gives an empty board name and does not throw, unlike the scripting
    // calls above.
    EXPECT_EQ(kavlet::testing::ScriptedDictionary::boardOfMember("Open"), "");
}

// The script is held by pointer so that it can end while dict and the backend live on. IsConnected
// was scripted as true, so reading false shows that the old script is no longer asked, and the
// empty log shows that the read was not recorded either.
TEST(ScriptedDictionaryLifetime, ObjectsOutlivingTheScriptReadZerosAndLogNothing) {
    kavlet::testing::ScriptedBackend backend;
    auto dictionary = std::make_unique<kavlet::testing::ScriptedDictionary>(backend);
    dictionary->set("IsConnected", true);
    KavletDictionary dict;
    dictionary.reset();
    EXPECT_FALSE(dict.IsConnected());
    EXPECT_TRUE(backend.calls().empty());
}

} // namespace

namespace {

// The address is the server's text: a "%2" in it is shown as it is, not filled in.
TEST_F(ScriptedDictionaryTest, ASecondConnectNamesTheAddressAsItReads) {
    // The message must name this scripted address, not the one passed to ConnectServer. If it were
    // built by chained QString::arg calls, the port would also fill the "%2" in the address and
    // give "5001host:5001".
    dictionary.set("ServerAddress", QString("%2host"));
    dictionary.set("ServerPort", 5001);
    KavletDictionary dict;
    dict.ConnectServer("127.0.0.1", 5001, 0);
    try {
        // The first ConnectServer is enough to make this one fail, with no OnServerConnect raised
        // and IsConnected not scripted.
        dict.ConnectServer("127.0.0.1", 5001, 0);
        FAIL() << "a second connect did not fail";
    } catch (const kavlet::DeviceError& failure) {
        EXPECT_EQ(failure.description(), "The dictionary is already connected to %2host:5001");
    }
}

} // namespace
