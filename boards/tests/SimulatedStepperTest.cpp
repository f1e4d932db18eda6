/*
 * Steps a simulated one-motor stepper board by hand and judges it mainly by the events it sends.
 * The fixture puts the board on a manual clock and records each event with its arguments, while
 * run() moves clock and board on together, tick by tick. A typical test sets limits and a target,
 * engages the motor, runs, and then picks out the events of one name. Only the return after a
 * replug is awaited on the real event loop.
 */
#include "boards/SimulatedStepper.h"
#include "contract/CommonIds.h"
#include "contract/Error.h"
#include "contract/KavletStepper.h"
#include "testing/BoardTest.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

using kavlet::testing::failureOf;

using namespace kavlet::StepperIds;
using kavlet::sim::SimulatedStepper;

// In the motor events args[0] is the motor's index and args[1] the new value; for OnInputChange
// they are the input's number and its state.
struct Event {
    QString name;
    QVariantList args;
};

// The drive with its motion stepped by hand on a clock of the test's, so a move is worked out
// without waiting for it.
class SteppedStepper : public SimulatedStepper {
public:
    using SimulatedStepper::step;
};

class Stepper : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock goes in before any test opens the board, so no motion is timed by another one.
        board.setClock(clock.clock());
        board.setEventSink([this](const QString& name, const QVariantList& args) {
            events.push_back({name, args});
        });
    }
    void open() { kavlet::testing::openBoard(board); }
    // Lets `seconds` pass in ticks of the drive's own length.
    void run(double seconds) {
        for (double t = 0; t < seconds; t += Tick) {
            // The clock moves first, so that the step finds one tick of time gone by.
            clock.advance(Tick);
            board.step();
        }
    }
    // Runs until the motor stands on its target, ten simulated seconds at most.
    bool runUntilStopped() {
        // 400 ticks of 0.025 s make the ten seconds. Stopped is asked before the first tick, so
        // the board must show a motor with a distant target as not stopped at once, or this would
        // return before it moved.
        for (int tick = 0; tick < 400; ++tick) {
            if (board.get(Stopped, 0).toBool())
                return true;
            run(Tick);
        }
        return false;
    }
    // Gives copies in the order of arrival, so back() on the result is the latest event of that
    // name.
    std::vector<Event> named(const QString& name) const {
        std::vector<Event> found;
        for (const Event& e : events)
            if (e.name == name)
                found.push_back(e);
        return found;
    }

    static constexpr double Tick = 0.025;
    kavlet::testing::ManualClock clock;
    SteppedStepper board;
    std::vector<Event> events;
};

TEST_F(Stepper, AttachesAfterOpenAndRefusesCallsBefore) {
    // Whether the board is attached may be asked at any time, while other members are refused
    // until it is.
    EXPECT_FALSE(board.get(kavlet::CommonIds::IsAttached, {}).toBool());
    EXPECT_EQ(failureOf([&] { board.get(MotorCount, {}); }), "Device is not attached");
    EXPECT_EQ(failureOf([&] { board.put(Engaged, 0, true); }), "Device is not attached");
    open();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, "OnAttach");
    EXPECT_EQ(board.get(kavlet::CommonIds::DeviceName, {}).toString(),
              "Kavlet Bipolar Drive Single-Axis");
    EXPECT_EQ(board.get(MotorCount, {}).toInt(), 1);
}

TEST_F(Stepper, RefusesWhatARealDriveRefuses) {
    open();
    EXPECT_EQ(failureOf([&] { board.put(VelocityLimit, 0, SimulatedStepper::VelocityMax + 1); }),
              "Value out of range");
    EXPECT_EQ(failureOf([&] { board.put(Acceleration, 0, 0.0); }), "Value out of range");
    EXPECT_EQ(failureOf([&] { board.put(CurrentLimit, 0, 3.0); }), "Value out of range");
    // VelocityMax here is the member's dispatch id, unlike the limit SimulatedStepper::VelocityMax
    // used above. The single motor has index 0, so 1 is refused.
    EXPECT_EQ(failureOf([&] { board.get(VelocityMax, 1); }), "Index out of range");
    EXPECT_EQ(failureOf([&] { board.put(TargetPosition, 0, "far"); }), "Type mismatch");
    // The lower limit itself is allowed; a refusal would throw and fail the test.
    board.put(CurrentLimit, 0, SimulatedStepper::CurrentMin);
}

TEST_F(Stepper, AnEngagedMotorRunsToItsTargetWithinItsLimits) {
    open();
    board.put(VelocityLimit, 0, 20000.0);
    board.put(Acceleration, 0, 100000.0);
    // The target is set while the motor is off, and must wait until it is engaged.
    board.put(TargetPosition, 0, 3000);
    run(0.1);
    EXPECT_TRUE(named("OnPositionChange").empty()) << "moved while disengaged";
    board.put(Engaged, 0, true);
    ASSERT_TRUE(runUntilStopped());
    const auto positions = named("OnPositionChange");
    ASSERT_GE(positions.size(), 3u);
    // Starting from 0 also rules out a first move in the wrong direction.
    int last = 0;
    for (const Event& e : positions) {
        EXPECT_GE(e.args[1].toInt(), last); // never overshoots and comes back
        last = e.args[1].toInt();
    }
    EXPECT_EQ(last, 3000);
    for (const Event& e : named("OnVelocityChange"))
        EXPECT_LE(std::abs(e.args[1].toDouble()), 20000.0);
    // The stop itself has to be reported, not just the speeds on the way.
    EXPECT_EQ(named("OnVelocityChange").back().args[1].toDouble(), 0.0);
    const auto currents = named("OnCurrentChange");
    EXPECT_TRUE(std::any_of(currents.begin(), currents.end(), [](const Event& e) {
        const double amps = e.args[1].toDouble();
        return amps > 0 && amps <= SimulatedStepper::CurrentMax;
    }));
}

TEST_F(Stepper, DisengagingStopsTheMotorWhereItIs) {
    open();
    board.put(VelocityLimit, 0, 2000.0);
    // At 2000 per second this target is at least 50 s away, so the motor is still well short of it
    // when it is switched off.
    board.put(TargetPosition, 0, 100000);
    board.put(Engaged, 0, true);
    run(0.1);
    ASSERT_GE(named("OnPositionChange").size(), 2u);
    board.put(Engaged, 0, false);
    // Counted after disengaging, so that a report sent by the switch itself isn't taken for later
    // movement.
    const size_t reported = named("OnPositionChange").size();
    run(0.15);
    EXPECT_EQ(named("OnPositionChange").size(), reported);
    // A motor that is switched off counts as stopped although its target was not reached.
    EXPECT_TRUE(board.get(Stopped, 0).toBool());
    EXPECT_EQ(named("OnCurrentChange").back().args[1].toDouble(), 0.0);
}

TEST_F(Stepper, ResettingThePositionMovesTheCountNotTheMotor) {
    open();
    board.put(TargetPosition, 0, 500);
    board.put(Engaged, 0, true);
    ASSERT_TRUE(runUntilStopped());
    board.put(ActualPosition, 0, 0);
    // The new count is reported at once, as no tick has passed since it was set.
    EXPECT_EQ(named("OnPositionChange").back().args[1].toInt(), 0);
    // If the old target of 500 still counted against the new position 0, the motor would set off
    // again during these ticks.
    run(0.1);
    EXPECT_EQ(named("OnPositionChange").back().args[1].toInt(), 0);
    EXPECT_TRUE(board.get(Stopped, 0).toBool());
}

TEST_F(Stepper, InputsChangeAsTheBenchSaysAndUnplugDetaches) {
    open();
    EXPECT_EQ(board.setInput("input2", true), std::nullopt);
    EXPECT_NE(board.setInput("input9", true), std::nullopt);
    EXPECT_NE(board.setInput("input1", 5), std::nullopt);
    EXPECT_EQ(board.inputs()["input2"].toBool(), true);
    // Just the accepted change sent an event; the unknown input and the value that isn't a Boolean
    // sent none.
    ASSERT_EQ(named("OnInputChange").size(), 1u);
    EXPECT_EQ(named("OnInputChange")[0].args, (QVariantList{2, true}));
    board.unplug();
    EXPECT_EQ(events.back().name, "OnDetach");
    EXPECT_EQ(failureOf([&] { board.get(Stopped, 0); }), "Device is not attached");
    board.plugIn();
    // The board attaches again by itself after plugging in, without another open, but not at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.isAttached(); }, 3000));
    EXPECT_EQ(events.back().name, "OnAttach");
}

} // namespace
