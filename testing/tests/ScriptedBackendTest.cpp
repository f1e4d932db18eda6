/*
 * Drives a KavletFrequencyCounter against a scripted backend and checks what the counter sees and
 * what the backend records. A test scripts its board by name with values, failures, limits and an
 * attached state, calls the counter, and then looks at results, DeviceErrors, signal counts or the
 * call log. Attach events are queued, so the event loop is flushed before a count is expected to
 * rise. The step set on the backend decides from when a failure applies and is stamped on the
 * logged calls.
 */
#include "testing/ScriptedBackend.h"
#include "contract/Controls.h"
#include "contract/KavletFrequencyCounter.h"

#include "testing/WindowTest.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using kavlet::DeviceError;
using kavlet::testing::ScriptedBackend;

// The backend is declared before the window, so it is built first and destroyed last, and it
// already exists when SetUp adds the counter.
class ScriptedBoards : public ::testing::Test {
protected:
    void SetUp() override {
        counter = kavlet::Controls::Add<kavlet::KavletFrequencyCounter>(
            "KavletCOM.KavletFrequencyCounter", "kavletFrequencyCounter", &window);
    }
    kavlet::testing::ScriptedBoard& board() { return backend.board("kavletFrequencyCounter"); }
    // Turns a DeviceError into its description so that a test can compare plain strings. A call
    // that unexpectedly succeeds gives "no failure", which shows up as a mismatch in the caller.
    // Source and code are checked with EXPECT, so the description is still returned when one of
    // them is wrong.
    QString failureOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const DeviceError& e) {
            EXPECT_EQ(e.source(), "KavletCOM.KavletFrequencyCounter");
            EXPECT_EQ(e.scode(), -1);
            return e.description();
        }
        return "no failure";
    }

    ScriptedBackend backend;
    QObject window;
    kavlet::KavletFrequencyCounter* counter = nullptr;
};

TEST_F(ScriptedBoards, ADetachedBoardRefusesAllButTheOpeningMembers) {
    // SetOpenFlag, Open, IsAttached and Close run outside failureOf: a DeviceError from one of
    // them would escape and fail the test.
    counter->SetOpenFlag(true);
    counter->Open();
    EXPECT_FALSE(counter->IsAttached());
    EXPECT_EQ(failureOf([&] { counter->ChannelCount(); }), "Device is not attached");
    EXPECT_EQ(failureOf([&] { counter->setTimeout(0, 1000); }), "Device is not attached");
    EXPECT_EQ(failureOf([&] { counter->ResetTotals(0); }), "Device is not attached");
    counter->Close();
}

TEST_F(ScriptedBoards, ABoardAttachedBeforeOpenRaisesOnAttachOnceAfterIt) {
    QSignalSpy attaches(counter, &kavlet::KavletFrequencyCounter::OnAttach);
    board().setAttached(true);
    counter->Open();
    EXPECT_EQ(attaches.count(), 0); // Open returns at once; the event is queued
    kavlet::testing::flushEvents();
    EXPECT_EQ(attaches.count(), 1);
    counter->Open(); // already open: nothing new to say
    kavlet::testing::flushEvents();
    EXPECT_EQ(attaches.count(), 1);
    // Close ends the open state, so the next Open is no repeat and reports the still attached
    // board again, taking the count from 1 to 2.
    counter->Close();
    counter->Open();
    kavlet::testing::flushEvents();
    EXPECT_EQ(attaches.count(), 2);
}

TEST_F(ScriptedBoards, ADetachedBoardSaysNothingAtOpenAndAFreshDeviceObjectOpensAfresh) {
    counter->Open();
    kavlet::testing::flushEvents();
    board().setAttached(true);
    // The first counter is still open under the same board name. The second object keeps an open
    // state of its own, so its Open raises OnAttach.
    auto* again = kavlet::Controls::Add<kavlet::KavletFrequencyCounter>(
        "KavletCOM.KavletFrequencyCounter", "kavletFrequencyCounter", &window);
    QSignalSpy attaches(again, &kavlet::KavletFrequencyCounter::OnAttach);
    again->Open();
    kavlet::testing::flushEvents();
    EXPECT_EQ(attaches.count(), 1);
}

TEST_F(ScriptedBoards, PropertiesReadByIndexThenByNameThenAsZero) {
    board().setAttached(true);
    // An entry without an index is the fallback for indexes that have no entry. Index 0 finds no
    // "Frequency[0]" and reads 50, while index 1 reads its own 60.
    board().set("Frequency", 50.0);
    board().set("Frequency[1]", 60.0);
    EXPECT_EQ(counter->Frequency(0), 50.0);
    EXPECT_EQ(counter->Frequency(1), 60.0);
    EXPECT_EQ(counter->TotalCount(0), 0);
    EXPECT_FALSE(counter->ChannelEnabled(0));
    EXPECT_EQ(counter->DeviceName(), "");
    counter->setChannelEnabled(1, true); // a put is read back
    EXPECT_TRUE(counter->ChannelEnabled(1));
    EXPECT_FALSE(counter->ChannelEnabled(0));
}

TEST_F(ScriptedBoards, ChosenMembersFailForOneIndexOrAll) {
    board().setAttached(true);
    // A failure keyed with an index hits reads and puts of that index alone, so Timeout(0) still
    // reads zero.
    board().fail("Timeout[1]", "Timeout unavailable");
    board().fail("TotalTime", "Clock broken");
    EXPECT_EQ(counter->Timeout(0), 0);
    EXPECT_EQ(failureOf([&] { counter->Timeout(1); }), "Timeout unavailable");
    EXPECT_EQ(failureOf([&] { counter->setTimeout(1, 5); }), "Timeout unavailable");
    EXPECT_EQ(failureOf([&] { counter->TotalTime(0); }), "Clock broken");
}

TEST_F(ScriptedBoards, AMemberFailsFromItsStepOnAndAOnceFailureOnlyTheFirstTime) {
    board().setAttached(true);
    // The number is the step from which the failure applies, and the flag makes it a single one.
    // Both members read zero at step 1; Timeout then fails at steps 2 and 3, while TotalTime fails
    // once at step 2 and reads zero again.
    board().fail("Timeout", kavlet::testing::Failure{"Busy", 2, false});
    board().fail("TotalTime", kavlet::testing::Failure{"Clock broken", 2, true});
    backend.setStep(1);
    EXPECT_EQ(counter->Timeout(0), 0);
    EXPECT_EQ(counter->TotalTime(0), 0);
    backend.setStep(2);
    EXPECT_EQ(failureOf([&] { counter->Timeout(0); }), "Busy");
    EXPECT_EQ(failureOf([&] { counter->TotalTime(1); }), "Clock broken");
    EXPECT_EQ(counter->TotalTime(1), 0); // spent, for every index of an entry without one
    EXPECT_EQ(counter->TotalTime(0), 0);
    backend.setStep(3);
    EXPECT_EQ(failureOf([&] { counter->Timeout(1); }), "Busy");
}

TEST_F(ScriptedBoards, PutsOutsideTheirLimitsAreRefusedAndNotStored) {
    board().setAttached(true);
    board().limit("Timeout", 100000, 100000000);
    counter->setTimeout(0, 100000);
    // The lower limit itself is accepted and one less is refused. The read that follows still
    // gives 100000, so a refused put leaves the stored value alone.
    EXPECT_EQ(failureOf([&] { counter->setTimeout(0, 99999); }), "Value out of range");
    EXPECT_EQ(counter->Timeout(0), 100000);
}

TEST_F(ScriptedBoards, TheLogHoldsEveryCallInOrderWithValuesAndErrors) {
    counter->Open();
    EXPECT_THROW(counter->Frequency(0), DeviceError);
    board().setAttached(true);
    board().set("Frequency[0]", 12.5);
    backend.setStep(3);
    counter->Frequency(0);
    counter->setFilterType(0, 2);
    counter->ResetTotals(1);
    const auto& log = backend.calls();
    // Scripting the board and setting the step add no entries; the five are Open, the refused
    // read, the good read, the put and ResetTotals. ASSERT stops the test here because the lines
    // below index up to 4.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].op, "call");
    EXPECT_EQ(log[0].member, "Open");
    EXPECT_EQ(log[0].step, 0);
    EXPECT_EQ(log[1].op, "get");
    EXPECT_EQ(log[1].error, QString("Device is not attached"));
    EXPECT_FALSE(log[1].value.isValid());
    EXPECT_EQ(log[2].value, QVariant(12.5));
    EXPECT_EQ(log[2].step, 3);
    EXPECT_EQ(log[3].op, "put");
    EXPECT_EQ(log[3].member, "FilterType");
    EXPECT_EQ(log[3].index, 0);
    EXPECT_EQ(log[3].value, QVariant(2));
    EXPECT_EQ(log[4].member, "ResetTotals");
    EXPECT_EQ(log[4].args, QVariantList{1});
    for (const auto& call : log)
        EXPECT_EQ(call.board, "kavletFrequencyCounter");
}

} // namespace
