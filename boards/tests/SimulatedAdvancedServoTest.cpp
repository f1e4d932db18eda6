/*
 * Checks the simulated servo controller through the calls a client makes: put, get, and the events
 * it raises. The fixture sorts events into position reports and the names of the rest. Most tests
 * open the board, give a motor its limits and a known start with ready(), then call advance() with
 * a fixed time step, so moves come out the same on each run. Two tests wait on the Qt event loop
 * instead, one for motion on the board's own clock and one for a new attach.
 */
#include "boards/SimulatedAdvancedServo.h"
#include "contract/AdvancedServoIds.h"
#include "contract/CommonIds.h"
#include "contract/Error.h"
#include "testing/BoardTest.h"

#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using kavlet::testing::failureOf;

using namespace kavlet::AdvancedServoIds;
using kavlet::sim::SimulatedAdvancedServo;

// The board with its motion steppable by hand, so a move is worked out without a clock.
class SteppedServo : public SimulatedAdvancedServo {
public:
    using SimulatedAdvancedServo::advance;
};

// The arguments of one OnPositionChange: the motor's index and its position in degrees.
struct Report {
    int motor;
    double position;
};

// The event sink is connected before the board is opened, so the attach event is caught too. A
// test starts with a detached board and calls open() itself.
class AdvancedServo : public ::testing::Test {
protected:
    void SetUp() override {
        board.setEventSink([this](const QString& name, const QVariantList& args) {
            if (name == "OnPositionChange")
                reports.push_back({args[0].toInt(), args[1].toDouble()});
            else
                others.push_back(name);
        });
    }
    void open() { kavlet::testing::openBoard(board); }
    // Motor `i` powered and known at `start`, ready for a move.
    void ready(int i, double start, double velocityLimit, double acceleration) {
        board.put(VelocityLimit, i, velocityLimit);
        board.put(Acceleration, i, acceleration);
        board.put(Engaged, i, true);
        board.put(Position, i, start);
        // A step of no time lets the start position be reported without moving anything. Clearing
        // the reports afterwards leaves just those of the move under test.
        board.advance(0);
        reports.clear();
    }
    std::vector<double> positionsOf(int motor) const {
        std::vector<double> found;
        for (const Report& r : reports)
            if (r.motor == motor)
                found.push_back(r.position);
        return found;
    }

    SteppedServo board;
    std::vector<Report> reports;
    QStringList others;
};

TEST_F(AdvancedServo, AttachesAfterOpenWithEightMotorsAndTheirLimits) {
    EXPECT_EQ(failureOf([&] { board.get(MotorCount, {}); }), "Device is not attached");
    EXPECT_EQ(failureOf([&] { board.put(Engaged, 0, true); }), "Device is not attached");
    open();
    EXPECT_EQ(others, QStringList{"OnAttach"});
    EXPECT_EQ(board.get(MotorCount, {}).toInt(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(board.get(PositionMin, i).toDouble(), SimulatedAdvancedServo::PositionMin);
        EXPECT_EQ(board.get(PositionMax, i).toDouble(), SimulatedAdvancedServo::PositionMax);
        EXPECT_EQ(board.get(AccelerationMin, i).toDouble(),
                  SimulatedAdvancedServo::AccelerationMin);
        EXPECT_EQ(board.get(VelocityMax, i).toDouble(), SimulatedAdvancedServo::VelocityMax);
    }
    // With eight motors, 8 is the first index past the end and -1 the last before the start.
    EXPECT_EQ(failureOf([&] { board.get(VelocityMax, 8); }), "Index out of range");
    EXPECT_EQ(failureOf([&] { board.get(VelocityMax, -1); }), "Index out of range");
}

TEST_F(AdvancedServo, RefusesWhatARealControllerRefuses) {
    open();
    const double min = SimulatedAdvancedServo::PositionMin;
    const double max = SimulatedAdvancedServo::PositionMax;
    EXPECT_EQ(failureOf([&] { board.put(Position, 0, min - 0.1); }), "Value out of range");
    EXPECT_EQ(failureOf([&] { board.put(Position, 0, max + 0.1); }), "Value out of range");
    // NaN is refused as a wrong type, not as out of range; a plain comparison with the limits
    // could miss it, since NaN compares false with everything.
    EXPECT_EQ(failureOf([&] { board.put(Position, 0, std::nan("")); }), "Type mismatch");
    EXPECT_EQ(
        failureOf([&] { board.put(Acceleration, 0, SimulatedAdvancedServo::AccelerationMin / 2); }),
        "Value out of range");
    EXPECT_EQ(
        failureOf([&] { board.put(VelocityLimit, 0, SimulatedAdvancedServo::VelocityMax + 1); }),
        "Value out of range");
    EXPECT_EQ(failureOf([&] { board.put(ServoType, 0, 0); }), "Value out of range");
    EXPECT_EQ(failureOf([&] { board.put(ServoType, 0, 9); }), "Value out of range");
    EXPECT_EQ(failureOf([&] { board.put(Engaged, 0, "yes please"); }), "Type mismatch");
    // The velocity limit can be written but not read back, and the refusal is the one for a member
    // that does not exist.
    EXPECT_EQ(failureOf([&] { board.get(VelocityLimit, 0); }), "Member not found");
    // What the sweeper writes is taken, up to both ends of the range.
    EXPECT_EQ(failureOf([&] { board.put(ServoType, 7, 3); }), "no failure");
    EXPECT_EQ(failureOf([&] {
                  board.put(Acceleration, 7, SimulatedAdvancedServo::AccelerationMin * 20);
              }),
              "no failure");
    EXPECT_EQ(failureOf([&] { board.put(VelocityLimit, 7, SimulatedAdvancedServo::VelocityMax); }),
              "no failure");
    EXPECT_EQ(failureOf([&] { board.put(Position, 7, min); }), "no failure");
    EXPECT_EQ(failureOf([&] { board.put(Position, 7, max); }), "no failure");
}

TEST_F(AdvancedServo, APositionIsUnknownUntilAPoweredMotorHasBeenSentSomewhere) {
    open();
    EXPECT_EQ(failureOf([&] { board.get(Position, 2); }), "Value unknown");
    // The target is kept while the motor is unpowered. Powering it makes 120 the known position at
    // once, with no travel from some assumed start.
    board.put(Position, 2, 120.0);
    EXPECT_EQ(failureOf([&] { board.get(Position, 2); }), "Value unknown");
    board.put(Engaged, 2, true);
    EXPECT_EQ(board.get(Position, 2).toDouble(), 120.0);
    board.advance(0.02);
    // One report, not a series: the motor is taken to be at 120 already.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].motor, 2);
    EXPECT_EQ(reports[0].position, 120.0);
}

TEST_F(AdvancedServo, AnEngagedMotorRunsToItsTargetWithinItsLimits) {
    open();
    const double velocityLimit = 200, acceleration = 400, dt = 0.02;
    // With these numbers the ramp covers 400 * 0.5² / 2 = 50 degrees, the stretch at full speed
    // 200 * 0.5 = 100, and braking another 50, which makes up the 200 degrees asked for.
    ready(0, 0, velocityLimit, acceleration);
    board.put(Position, 0, 200.0);
    double elapsed = 0;
    // The cap of ten simulated seconds ends the loop if the motor never arrives, so the test fails
    // instead of hanging.
    while (board.get(Position, 0).toDouble() != 200.0 && elapsed < 10) {
        board.advance(dt);
        elapsed += dt;
    }
    // Half a second up to speed, half at speed, half to stop.
    EXPECT_NEAR(elapsed, 1.5, 0.1);
    const auto positions = positionsOf(0);
    // A move of 1.5 s has about 75 ticks of 0.02 s, so 50 leaves room for ticks that report
    // nothing while still asking for a steady stream.
    ASSERT_GE(positions.size(), 50u);
    // Positions are reported to a hundredth of a degree, so speeds carry a little slack.
    const double slack = 0.02 / dt;
    // Both start at 0 because the motor starts at rest at 0. The slack is 0.02 / 0.02 = 1 degree
    // per second, so the speed may change by at most 400 * 0.02 + 2 = 10 between reports.
    double last = 0, lastSpeed = 0;
    for (double p : positions) {
        EXPECT_GE(p, last) << "went back";
        const double speed = (p - last) / dt;
        EXPECT_LE(speed, velocityLimit + slack);
        EXPECT_LE(std::abs(speed - lastSpeed), acceleration * dt + 2 * slack);
        last = p;
        lastSpeed = speed;
    }
    EXPECT_EQ(positions.back(), 200.0);
    // One more tick on the target must add no report.
    board.advance(dt);
    EXPECT_EQ(positionsOf(0).size(), positions.size()) << "reported while at rest";
}

TEST_F(AdvancedServo, EveryMotorFollowsItsOwnTarget) {
    open();
    // All motors are made ready before any is sent off, because ready() clears the reports of
    // every motor, not just its own.
    for (int i = 0; i < 8; ++i)
        ready(i, 90, 600, 4000);
    for (int i = 0; i < 8; ++i)
        board.put(Position, i, 10.0 * i);
    // Four simulated seconds. The longest move, 90 degrees for motor 0, takes about 0.3 s: 0.15 s
    // up to 600 and 0.15 s down, 45 degrees each.
    for (int step = 0; step < 200; ++step)
        board.advance(0.02);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(board.get(Position, i).toDouble(), 10.0 * i);
        EXPECT_EQ(positionsOf(i).back(), 10.0 * i);
    }
}

TEST_F(AdvancedServo, ADisengagedMotorStopsWhereItIs) {
    open();
    ready(1, 0, 100, 1000);
    board.put(Position, 1, 200.0);
    // After 0.2 s the motor has gone about 15 degrees, 5 while speeding up and 10 at full speed,
    // so it is cut off well short of 200.
    for (int step = 0; step < 10; ++step)
        board.advance(0.02);
    board.put(Engaged, 1, false);
    const double stopped = board.get(Position, 1).toDouble();
    EXPECT_GT(stopped, 0);
    EXPECT_LT(stopped, 200);
    // Counted after the power is cut, so a report raised by the cut itself would not fail the
    // test.
    const size_t reported = reports.size();
    for (int step = 0; step < 10; ++step)
        board.advance(0.02);
    EXPECT_EQ(reports.size(), reported);
    EXPECT_EQ(board.get(Position, 1).toDouble(), stopped);
}

TEST_F(AdvancedServo, MotorsReportAsTheyMoveOnTheBoardsOwnClock) {
    open();
    board.put(Engaged, 0, true);
    // The first position sent to a powered motor becomes its known place; the second, 30, is the
    // real move.
    board.put(Position, 0, 0.0);
    board.put(Acceleration, 0, 20000.0);
    board.put(Position, 0, 30.0);
    // Waiting runs the Qt event loop, which lets the board's timer move the motor without
    // advance().
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !reports.empty() && reports.back().position == 30; }, 5000));
    EXPECT_GE(positionsOf(0).size(), 2u);
}

TEST_F(AdvancedServo, ANewAttachPowersUpWithUnknownPositionsAndTheNextMotorCount) {
    open();
    board.put(Engaged, 0, true);
    board.put(Position, 0, 50.0);
    // An empty result means the input was accepted. The count is held for the next attach, as the
    // board still answers 8.
    EXPECT_EQ(board.setInput("motors", 2), std::nullopt);
    EXPECT_EQ(board.get(MotorCount, {}).toInt(), 8) << "changed before the next attach";
    board.unplug();
    board.plugIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.isAttached(); }, 3000));
    EXPECT_EQ(board.get(MotorCount, {}).toInt(), 2);
    EXPECT_EQ(board.get(kavlet::CommonIds::DeviceName, {}).toString(),
              "Kavlet Advanced Servo 2-Motor");
    // The 50 sent before the unplugging is forgotten. Index 2, valid on the eight-motor board, is
    // now past the end.
    EXPECT_EQ(failureOf([&] { board.get(Position, 0); }), "Value unknown");
    EXPECT_EQ(failureOf([&] { board.get(Position, 2); }), "Index out of range");
    EXPECT_EQ(board.inputs().value("motors").toInt(), 2);
}

TEST_F(AdvancedServo, TheMotorCountInputTakesOnlyWhatAControllerCanHave) {
    // Just below and just above the range, a fraction, and a number given as text.
    for (const QJsonValue& bad : {QJsonValue(0), QJsonValue(9), QJsonValue(2.5), QJsonValue("4")})
        EXPECT_EQ(board.setInput("motors", bad), "motors is a whole number from 1 to 8");
    EXPECT_EQ(board.inputs().value("motors").toInt(), 8);
    EXPECT_NE(board.setInput("pH", 7), std::nullopt);
}

} // namespace
