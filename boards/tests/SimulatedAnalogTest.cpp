/*
 * Checks the simulated analog output board through its get and put calls, its events and its bench
 * inputs. The tests cover what it answers when detached, its state at power-up, the values it
 * takes or refuses, and what survives an unplug. A refusal arrives as a DeviceError, which
 * failureOf() turns into text to compare. A channel count set from the bench waits for the next
 * attach, so tests of it go through unplug() and attach() again.
 */
#include "boards/SimulatedAnalog.h"
#include "contract/CommonIds.h"
#include "contract/Error.h"
#include "contract/KavletAnalog.h"
#include "testing/BoardTest.h"

#include <QTest>

#include <cmath>

#include <gtest/gtest.h>

namespace {

using namespace kavlet::AnalogIds;
using kavlet::CommonIds::DeviceName;
using kavlet::CommonIds::IsAttached;
using kavlet::CommonIds::Open;
using kavlet::sim::SimulatedAnalog;

class Analog : public ::testing::Test {
protected:
    void SetUp() override {
        board.setEventSink([this](const QString& name, const QVariantList&) { events << name; });
    }
    void attach() {
        // Plugging in first lets the same helper serve a test that has unplugged the board.
        board.plugIn();
        kavlet::testing::openBoard(board);
    }
    // Returns the refusal's text, or "no failure" if the call went through. It also checks that
    // each refusal names this class as its source.
    QString failureOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const kavlet::DeviceError& e) {
            EXPECT_EQ(e.source(), "KavletCOM.KavletAnalog");
            return e.description();
        }
        return "no failure";
    }
    // Asked of the board on each call, since the count can differ after a new attach.
    int channels() { return board.get(ChannelCount, {}).toInt(); }

    SimulatedAnalog board;
    QStringList events;
};

TEST_F(Analog, AttachesAfterOpenAndRefusesEveryChannelCallBefore) {
    EXPECT_FALSE(board.get(IsAttached, {}).toBool());
    EXPECT_EQ(failureOf([&] { board.get(ChannelCount, {}); }), "Device is not attached");
    EXPECT_EQ(failureOf([&] { board.put(Voltage, 0, 1.0); }), "Device is not attached");
    EXPECT_EQ(failureOf([&] { board.put(ChannelEnabled, 0, false); }), "Device is not attached");
    attach();
    EXPECT_EQ(events, QStringList({"OnAttach"}));
    EXPECT_EQ(board.get(DeviceName, {}).toString(), "Kavlet Analog 4-Output");
    EXPECT_EQ(channels(), 4);
}

TEST_F(Analog, EveryChannelDrivesTenVoltsEitherWay) {
    attach();
    for (int i = 0; i < channels(); ++i) {
        EXPECT_EQ(board.get(VoltageMin, i).toDouble(), -10);
        EXPECT_EQ(board.get(VoltageMax, i).toDouble(), 10);
    }
}

TEST_F(Analog, StartsWithSomeChannelsOnAndSomeVoltagesSet) {
    attach();
    int enabled = 0;
    int set = 0;
    for (int i = 0; i < channels(); ++i) {
        // A bool adds 0 or 1, so this counts the channels that are on.
        enabled += board.get(ChannelEnabled, i).toBool();
        set += board.get(Voltage, i).toDouble() != 0;
    }
    // At least one channel on and one off, without fixing which, so the starting values may change
    // as long as the mix remains.
    EXPECT_GT(enabled, 0);
    EXPECT_LT(enabled, channels());
    EXPECT_GT(set, 0);
}

TEST_F(Analog, KeepsWhatIsWrittenWithinTheRange) {
    attach();
    // Both ends of the range are allowed, and the exact comparison means a voltage must come back
    // unrounded.
    for (double volts : {-10.0, -0.05, 0.0, 0.12, 10.0}) {
        board.put(Voltage, 3, volts);
        EXPECT_EQ(board.get(Voltage, 3).toDouble(), volts);
    }
    board.put(ChannelEnabled, 1, true);
    EXPECT_TRUE(board.get(ChannelEnabled, 1).toBool());
    board.put(ChannelEnabled, 1, false);
    EXPECT_FALSE(board.get(ChannelEnabled, 1).toBool());
}

TEST_F(Analog, RefusesWhatARealBoardRefusesAndKeepsItsState) {
    attach();
    board.put(Voltage, 0, 2.5);
    struct Case {
        int member;
        int index;
        QVariant value;
        const char* failure;
    };
    // The limits are missed by as little as 0.01 V, index 4 is the first past a four-channel
    // board, and the text "on" is not converted to true. VoltageMax can be read but not written.
    const Case cases[] = {
        {Voltage, 0, 10.01, "Value out of range"},       {Voltage, 0, -10.5, "Value out of range"},
        {Voltage, 0, std::nan(""), "Type mismatch"},     {Voltage, 0, "high", "Type mismatch"},
        {Voltage, 4, 1.0, "Index out of range"},         {Voltage, -1, 1.0, "Index out of range"},
        {ChannelEnabled, 4, true, "Index out of range"}, {ChannelEnabled, 0, "on", "Type mismatch"},
        {VoltageMax, 0, 12.0, "Member not found"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { board.put(c.member, c.index, c.value); }).toStdString(),
                  c.failure)
            << c.member << "[" << c.index << "] = " << c.value.toString().toStdString();
    // The 2.5 V written first must outlast every refused write.
    EXPECT_EQ(board.get(Voltage, 0).toDouble(), 2.5);
    EXPECT_EQ(failureOf([&] { board.get(Voltage, 4); }), "Index out of range");
    // Leaving out the index of a per-channel member is refused like a wrong index.
    EXPECT_EQ(failureOf([&] { board.get(VoltageMin, {}); }), "Index out of range");
}

TEST_F(Analog, OutputsHoldTheirStateAcrossAttaches) {
    attach();
    board.put(Voltage, 1, -3.25);
    board.put(ChannelEnabled, 1, true);
    board.unplug();
    EXPECT_EQ(events.last(), "OnDetach");
    EXPECT_EQ(failureOf([&] { board.get(Voltage, 1); }), "Device is not attached");
    attach();
    EXPECT_EQ(board.get(Voltage, 1).toDouble(), -3.25);
    EXPECT_TRUE(board.get(ChannelEnabled, 1).toBool());
}

TEST_F(Analog, TheChannelCountChangesAtTheNextAttachOnly) {
    attach();
    board.put(Voltage, 1, 4.0);
    EXPECT_EQ(board.setInput("channels", 6), std::nullopt);
    // The bench sees the new count at once, while clients go on seeing 4 until the board is
    // attached again.
    EXPECT_EQ(board.inputs().value("channels").toInt(), 6);
    EXPECT_EQ(channels(), 4);
    board.unplug();
    attach();
    EXPECT_EQ(channels(), 6);
    EXPECT_EQ(board.get(DeviceName, {}).toString(), "Kavlet Analog 6-Output");
    EXPECT_EQ(board.get(Voltage, 1).toDouble(), 4.0);
    // A channel that was not there before starts at 0 V and off, while channel 1 keeps its 4 V.
    EXPECT_EQ(board.get(Voltage, 5).toDouble(), 0);
    EXPECT_FALSE(board.get(ChannelEnabled, 5).toBool());
    board.put(Voltage, 5, -10.0);

    EXPECT_EQ(board.setInput("channels", 1), std::nullopt);
    board.unplug();
    attach();
    EXPECT_EQ(channels(), 1);
    // Channel 1 was set to 4 V earlier, but with one channel left it can no longer be reached.
    EXPECT_EQ(failureOf([&] { board.get(Voltage, 1); }), "Index out of range");
}

TEST_F(Analog, TheBenchCannotGiveAChannelCountNoBoardHas) {
    // Besides counts out of range, this tries a fraction, text, a bool, null, and 1e300, which is
    // far too large for an int.
    for (const QJsonValue& value :
         {QJsonValue(0), QJsonValue(9), QJsonValue(-4), QJsonValue(2.5), QJsonValue("4"),
          QJsonValue(true), QJsonValue(1e300), QJsonValue()}) {
        EXPECT_EQ(board.setInput("channels", value), "channels is a whole number from 1 to 8");
        EXPECT_EQ(board.inputs().value("channels").toInt(), 4);
    }
    EXPECT_NE(board.setInput("voltage0", 1), std::nullopt);
}

} // namespace
