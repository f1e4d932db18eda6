/*
 * Checks the simulated servo board through the put and get calls a device object makes on it. Each
 * test starts with a detached board, opens it, then compares what the board holds or the text of
 * its refusal. Setting the type or position needs an attached board, and a refused value must
 * leave the earlier one in place.
 */
#include "boards/SimulatedServo.h"
#include "contract/CommonIds.h"
#include "contract/Error.h"
#include "contract/ServoIds.h"
#include "testing/BoardTest.h"

#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

using kavlet::testing::failureOf;

using namespace kavlet::ServoIds;
using kavlet::sim::SimulatedServo;

class Servo : public ::testing::Test {
protected:
    // The tests put values straight after this call, so it must come back with the board attached.
    void open() { kavlet::testing::openBoard(board); }

    SimulatedServo board;
};

TEST_F(Servo, TakesTheTypeAndPositionOnceAttached) {
    EXPECT_EQ(failureOf([&] { board.put(ServoType, 0, 3); }), "Device is not attached");
    open();
    board.put(ServoType, 0, 3);
    EXPECT_EQ(board.servoType(), 3);
    for (double angle : {-1.0, 89.0, 179.0}) {
        board.put(Position, 0, angle);
        EXPECT_EQ(board.position(), angle);
    }
    EXPECT_EQ(board.get(kavlet::CommonIds::SerialNumber, {}).toInt(),
              board.identity().serialNumber);
}

TEST_F(Servo, RefusesWhatARealControllerRefuses) {
    open();
    board.put(Position, 0, 45.0);
    EXPECT_EQ(failureOf([&] { board.put(Position, 0, SimulatedServo::PositionMin - 1); }),
              "Value out of range");
    EXPECT_EQ(failureOf([&] { board.put(Position, 0, SimulatedServo::PositionMax + 1); }),
              "Value out of range");
    // Both refused puts came after 45, so a board that stored first and checked later would fail
    // here.
    EXPECT_EQ(board.position(), 45.0);
    EXPECT_EQ(failureOf([&] { board.put(ServoType, 0, 0); }), "Value out of range");
    EXPECT_EQ(failureOf([&] { board.put(ServoType, 0, 9); }), "Value out of range");
    EXPECT_EQ(failureOf([&] { board.put(Position, 1, 45.0); }), "Index out of range");
    EXPECT_EQ(failureOf([&] { board.put(Position, 0, "left"); }), "Type mismatch");
    EXPECT_EQ(failureOf([&] { board.get(Position, 0); }), "Member not found");
}

TEST_F(Servo, PowersUpWithTheDefaultTypeAtEveryAttach) {
    open();
    board.put(ServoType, 0, 3);
    board.unplug();
    board.plugIn();
    // Attaching again takes time, so the type is read only once the board reports itself attached.
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.isAttached(); }, 3000));
    EXPECT_EQ(board.servoType(), SimulatedServo::ServoTypeMin);
}

} // namespace
