/*
 * Checks the simulated two-channel frequency counter, mostly by comparing its OnCount reports with
 * the frequency and totals it gives when asked. The fixture stores the reports as they arrive, and
 * the tests wait for a number of them instead of a fixed time. Waiting runs the Qt event loop,
 * which the board needs to count; between waits nothing new arrives, so stored reports and the
 * board's answers can be compared.
 */
#include "boards/SimulatedFrequencyCounter.h"
#include "boards/Simulator.h"
#include "contract/CommonIds.h"
#include "contract/Error.h"
#include "contract/FrequencyCounterIds.h"
#include "testing/BoardTest.h"

#include <QTest>

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using kavlet::sim::SimulatedFrequencyCounter;
namespace Ids = kavlet::FrequencyCounterIds;

// One report: the pulses counted on a channel over a span of microseconds. The frequency is pulses
// * 1e6 / micros, so 100 pulses in 100000 µs is 1000 Hz.
struct CountEvent {
    int channel;
    int micros;
    int pulses;
};

class SimulatedFrequencyCounterTest : public ::testing::Test {
protected:
    void SetUp() override {
        board.setEventSink([this](const QString& event, const QVariantList& args) {
            if (event == QLatin1String("OnCount"))
                counts.push_back({args[0].toInt(), args[1].toInt(), args[2].toInt()});
            else
                others.append(event);
        });
    }

    void attach() { kavlet::testing::openBoard(board); }

    // Waits for `n` more count reports of a channel.
    bool waitForCounts(int channel, int n) {
        // The goal is set from the reports already in, so old ones don't satisfy a new wait. It
        // gives up after 5 s and returns false.
        const int target = countsOf(channel) + n;
        return QTest::qWaitFor([&] { return countsOf(channel) >= target; }, 5000);
    }

    int countsOf(int channel) const {
        return static_cast<int>(std::count_if(counts.begin(), counts.end(),
                                              [&](const auto& e) { return e.channel == channel; }));
    }

    // Searches from the newest report back. A channel with no report gives zeros, so check micros
    // before dividing by it.
    CountEvent lastOf(int channel) const {
        for (auto e = counts.rbegin(); e != counts.rend(); ++e)
            if (e->channel == channel)
                return *e;
        return {channel, 0, 0};
    }

    // Returns the text of the refusal, or an empty string if the write was accepted.
    QString refusal(int dispid, int index, const QVariant& value) {
        try {
            board.put(dispid, index, value);
        } catch (const kavlet::DeviceError& e) {
            return e.description();
        }
        return {};
    }

    int getInt(int dispid, int index) { return board.get(dispid, index).toInt(); }

    SimulatedFrequencyCounter board;
    std::vector<CountEvent> counts;
    QStringList others;
};

TEST_F(SimulatedFrequencyCounterTest, RegisteredInTheSimulator) {
    auto made = kavlet::sim::Simulator::makeBoard("KavletCOM.KavletFrequencyCounter");
    ASSERT_NE(made, nullptr);
    // The cast shows that the ProgID leads to this class and not just to some board.
    EXPECT_NE(dynamic_cast<SimulatedFrequencyCounter*>(made.get()), nullptr);
}

TEST_F(SimulatedFrequencyCounterTest, RefusesItsMembersWhileDetached) {
    try {
        board.get(Ids::Frequency, 0);
        // Reached only if the read did not throw; without it the test would pass on a board that
        // answered.
        FAIL() << "a detached board answered";
    } catch (const kavlet::DeviceError& e) {
        EXPECT_EQ(e.description(), "Device is not attached");
        EXPECT_EQ(e.source(), "KavletCOM.KavletFrequencyCounter");
    }
    EXPECT_EQ(refusal(Ids::Timeout, 0, 500000), "Device is not attached");
}

TEST_F(SimulatedFrequencyCounterTest, AttachesAfterOpenWithTwoChannels) {
    attach();
    EXPECT_EQ(others, QStringList{"OnAttach"});
    EXPECT_EQ(board.get(Ids::ChannelCount, std::nullopt).toInt(), 2);
    EXPECT_EQ(board.get(kavlet::CommonIds::DeviceName, std::nullopt).toString(),
              "Kavlet Frequency Counter 2-input");
    for (int channel : {0, 1}) {
        EXPECT_TRUE(board.get(Ids::ChannelEnabled, channel).toBool());
        // Timeouts are in microseconds, so the default is one second.
        EXPECT_EQ(getInt(Ids::Timeout, channel), 1000000);
        EXPECT_EQ(getInt(Ids::FilterType, channel), 1);
    }
}

TEST_F(SimulatedFrequencyCounterTest, TimeoutAcceptedOnlyWithinItsRange) {
    attach();
    // Both ends, 0.1 s and 100 s, are accepted, and one microsecond beyond either is refused.
    const struct {
        int micros;
        bool accepted;
    } cases[] = {{99999, false},    {100000, true},     {2500000, true},
                 {100000000, true}, {100000001, false}, {-100000, false}};
    for (const auto& c : cases) {
        // Read afresh for each case, because a refused value must leave the last accepted one:
        // after 100000000 is taken, 100000001 must not replace it.
        const int before = getInt(Ids::Timeout, 1);
        const QString refused = refusal(Ids::Timeout, 1, c.micros);
        EXPECT_EQ(refused, c.accepted ? QString() : QString("Value out of range")) << c.micros;
        EXPECT_EQ(getInt(Ids::Timeout, 1), c.accepted ? c.micros : before) << c.micros;
    }
}

TEST_F(SimulatedFrequencyCounterTest, FilterTypeIsOneOrTwo) {
    attach();
    for (int filter : {0, 3, -1})
        EXPECT_EQ(refusal(Ids::FilterType, 0, filter), "Value out of range") << filter;
    // An empty refusal means the write was taken, and reading it back shows that it was kept.
    EXPECT_EQ(refusal(Ids::FilterType, 0, 2), "");
    EXPECT_EQ(getInt(Ids::FilterType, 0), 2);
    EXPECT_EQ(refusal(Ids::FilterType, 0, 1), "");
    EXPECT_EQ(getInt(Ids::FilterType, 0), 1);
}

TEST_F(SimulatedFrequencyCounterTest, ChannelsOutsideTheBoardAreRefused) {
    attach();
    // Channels 0 and 1 exist, so -1 and 2 are the nearest wrong ones. Writing, reading and calling
    // a method are each tried, as they take different paths into the board.
    for (int channel : {-1, 2, 1000}) {
        EXPECT_EQ(refusal(Ids::ChannelEnabled, channel, true), "Index out of range");
        EXPECT_THROW(board.get(Ids::Frequency, channel), kavlet::DeviceError);
        EXPECT_THROW(board.call(Ids::ResetTotals, {channel}), kavlet::DeviceError);
    }
}

TEST_F(SimulatedFrequencyCounterTest, CountsAgreeWithFrequencyAndTotals) {
    attach();
    ASSERT_TRUE(waitForCounts(0, 4));
    long long pulses = 0;
    long long micros = 0;
    for (const CountEvent& e : counts) {
        // The reports of both channels share one list, so the other channel's must be left out of
        // the sums.
        if (e.channel != 0)
            continue;
        ASSERT_GT(e.micros, 0);
        // The input is 1000 Hz with a little jitter.
        EXPECT_NEAR(e.pulses * 1e6 / e.micros, 1000, 20);
        pulses += e.pulses;
        micros += e.micros;
    }
    const CountEvent last = lastOf(0);
    // Frequency comes from the latest report alone, not from an average over the totals.
    EXPECT_DOUBLE_EQ(board.get(Ids::Frequency, 0).toDouble(), last.pulses * 1e6 / last.micros);
    EXPECT_EQ(getInt(Ids::TotalCount, 0), pulses);
    // The microseconds are summed before dividing. Cutting each report to milliseconds first would
    // lose the fractions: two of 1500 µs make 3 ms, not 1 + 1.
    EXPECT_EQ(getInt(Ids::TotalTime, 0), micros / 1000); // milliseconds
}

TEST_F(SimulatedFrequencyCounterTest, ResetTotalsStartsTheTotalsAgain) {
    attach();
    ASSERT_TRUE(waitForCounts(0, 1));
    ASSERT_GT(getInt(Ids::TotalCount, 0), 0);
    board.call(Ids::ResetTotals, {0});
    EXPECT_EQ(getInt(Ids::TotalCount, 0), 0);
    EXPECT_EQ(getInt(Ids::TotalTime, 0), 0);
    ASSERT_TRUE(waitForCounts(0, 1));
    // The total holds what was counted since the reset and nothing from the first report.
    EXPECT_EQ(getInt(Ids::TotalCount, 0), lastOf(0).pulses);
}

TEST_F(SimulatedFrequencyCounterTest, DisabledChannelCountsNothing) {
    attach();
    board.put(Ids::ChannelEnabled, 1, false);
    // Disabling freezes the total without clearing it, so the value read here must still stand at
    // the end.
    const int totalBefore = getInt(Ids::TotalCount, 1);
    const int reportsBefore = countsOf(1);
    // Channel 0 serves as the clock: three more of its reports show that time has passed in which
    // channel 1 could have counted.
    ASSERT_TRUE(waitForCounts(0, 3));
    EXPECT_EQ(countsOf(1), reportsBefore);
    EXPECT_EQ(getInt(Ids::TotalCount, 1), totalBefore);
    EXPECT_EQ(board.get(Ids::Frequency, 1).toDouble(), 0);

    board.put(Ids::ChannelEnabled, 1, true);
    EXPECT_TRUE(waitForCounts(1, 1));
}

TEST_F(SimulatedFrequencyCounterTest, NoSignalReadsZeroOnceTheTimeoutPasses) {
    attach();
    // The shortest timeout allowed, 0.1 s, so the reading can drop to zero within a short wait.
    board.put(Ids::Timeout, 0, 100000);
    ASSERT_TRUE(waitForCounts(0, 1));
    ASSERT_GT(board.get(Ids::Frequency, 0).toDouble(), 0);

    ASSERT_EQ(board.setInput("frequency0", 0), std::nullopt);
    const int reports = countsOf(0);
    // A channel without a signal sends no reports to wait for, so the other channel's reports mark
    // the time.
    ASSERT_TRUE(waitForCounts(1, 3));
    EXPECT_EQ(countsOf(0), reports);
    EXPECT_EQ(board.get(Ids::Frequency, 0).toDouble(), 0);
}

TEST_F(SimulatedFrequencyCounterTest, BenchChangesAnInputFrequency) {
    EXPECT_EQ(board.inputs().value("frequency0").toDouble(), 1000);
    EXPECT_EQ(board.inputs().value("frequency1").toDouble(), 60);
    // Text, a negative number and a frequency above what the input takes are refused, and so is a
    // third channel. The 60 Hz set at the start must remain.
    for (const QJsonValue& bad : {QJsonValue("fast"), QJsonValue(-1), QJsonValue(2e6)})
        EXPECT_NE(board.setInput("frequency1", bad), std::nullopt);
    EXPECT_NE(board.setInput("frequency2", 10), std::nullopt);
    EXPECT_EQ(board.inputs().value("frequency1").toDouble(), 60);

    // An input can be changed before the board is attached, and the counting then starts at the
    // new frequency.
    ASSERT_EQ(board.setInput("frequency1", 250), std::nullopt);
    attach();
    ASSERT_TRUE(waitForCounts(1, 3));
    const CountEvent last = lastOf(1);
    ASSERT_GT(last.micros, 0);
    EXPECT_NEAR(last.pulses * 1e6 / last.micros, 250, 10);
}

} // namespace
