/*
 * Checks the sweeper window against a scripted controller and, in the last test, against the
 * simulated one. The Sweeper fixture scripts the board, loads the window, attaches the board and
 * flushes the events; a test then looks at the backend's call log, the labels and the collected
 * messages. Values and failures that should affect the attach have to be scripted before it. Tests
 * of a later step clear the log first, so that the calls of the attach do not count.
 */
#include "sweepdesk/Form1.h"
#include "defaults/BoardDefaults.h"
#include "testing/WindowTest.h"

#include <QTest>

#include <tuple>

using kavlet::testing::Call;
using kavlet::testing::control;
using kavlet::testing::flushEvents;

namespace {

class Sweeper : public kavlet::testing::WindowTest<sweepdesk::Form1> {
protected:
    kavlet::testing::ScriptedBoard& servo() { return board("Servo"); }

    // A controller with `motors` motors whose limits differ per motor, so a value written
    // into the wrong motor shows.
    void script(int motors) {
        servo().set("MotorCount", motors);
        servo().set("SerialNumber", 170543);
        // Only motor 0 gets position limits, as the window asks no other motor for them. Both are
        // halves, so they also pass through the rounding: the slider runs from -22 to 232.
        servo().set("PositionMin[0]", -22.5);
        servo().set("PositionMax[0]", 232.5);
        for (int i = 0; i < motors; ++i) {
            // Motor 0 gets 2.5 and 1000, motor 1 gets 3.5 and 1001, and so on.
            servo().set(QStringLiteral("AccelerationMin[%1]").arg(i), 2.5 + i);
            servo().set(QStringLiteral("VelocityMax[%1]").arg(i), 1000.0 + i);
        }
    }

    void attachWith(int motors) {
        script(motors);
        load();
        servo().attach();
        flushEvents();
    }

    // The puts of the log, as (member, index) in order.
    std::vector<std::pair<QString, int>> puts() const {
        std::vector<std::pair<QString, int>> found;
        // A put without an index is listed with -1, which cannot be mistaken for a motor.
        for (const Call& call : backend.calls())
            if (call.op == "put")
                found.emplace_back(call.member, call.index.value_or(-1));
        return found;
    }

    QString caption(const QString& label) { return ctl<ui::Label>(label)->Caption(); }
    bool frameShown() { return ctl<ui::Frame>("Frame1")->Visible(); }
    ui::Slider* slider() { return ctl<ui::Slider>("sldrRotate"); }
};

TEST_F(Sweeper, LoadSetsTheOpenFlagBeforeOpeningAndWaitsWithTheSliderHidden) {
    load();
    const auto& log = backend.calls();
    // Exactly two calls: before an attach the window reads nothing from the board.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].member, "SetOpenFlag");
    EXPECT_EQ(log[0].args, QVariantList{true});
    EXPECT_EQ(log[1].member, "Open");
    EXPECT_EQ(caption("lblMessage"), "Attach a KavletAdvancedServo");
    EXPECT_FALSE(frameShown());
    EXPECT_EQ(slider()->TickFrequency(), 20);
    EXPECT_EQ(slider()->Value(), 90);
    EXPECT_EQ(slider()->LargeChange(), 5);
    EXPECT_EQ(slider()->SmallChange(), 1);
    EXPECT_EQ(window->Caption(), "sweepdesk");
}

TEST_F(Sweeper, EveryMotorIsPreparedInOrderBeforeAnyIsEngaged) {
    attachWith(3);
    // The whole sequence for three motors: nine puts that prepare them, three that engage them and
    // three that move them, 15 in all. Comparing the full list also catches a put too many.
    std::vector<std::pair<QString, int>> expected;
    for (int i = 0; i < 3; ++i)
        for (const char* member : {"ServoType", "Acceleration", "VelocityLimit"})
            expected.emplace_back(member, i);
    for (int i = 0; i < 3; ++i)
        expected.emplace_back("Engaged", i);
    // These come from the slider's set-up, which moves the motors at the end of the attach.
    for (int i = 0; i < 3; ++i)
        expected.emplace_back("Position", i);
    EXPECT_EQ(puts(), expected);
    for (const Call& call : calls("put", "ServoType"))
        EXPECT_EQ(call.value, QVariant(3));
    for (const Call& call : calls("put", "Engaged"))
        EXPECT_EQ(call.value, QVariant(true));
}

TEST_F(Sweeper, AccelerationIsTwentyTimesTheMinimumAndTheVelocityLimitTheMaximum) {
    attachWith(2);
    const auto acceleration = calls("put", "Acceleration");
    ASSERT_EQ(acceleration.size(), 2u);
    EXPECT_DOUBLE_EQ(acceleration[0].value.toDouble(), 50.0); // AccelerationMin 2.5
    EXPECT_DOUBLE_EQ(acceleration[1].value.toDouble(), 70.0); // AccelerationMin 3.5
    const auto velocity = calls("put", "VelocityLimit");
    ASSERT_EQ(velocity.size(), 2u);
    EXPECT_DOUBLE_EQ(velocity[0].value.toDouble(), 1000.0);
    EXPECT_DOUBLE_EQ(velocity[1].value.toDouble(), 1001.0);
}

TEST_F(Sweeper, AttachShowsTheControllerAndTheSlider) {
    attachWith(4);
    EXPECT_EQ(caption("lblMessage"), "KavletAdvancedServo Attached");
    EXPECT_EQ(caption("lblNumMotors"), "4");
    EXPECT_EQ(caption("lblSerialNumber"), "170543");
    // The attach reads motor 0's position for the slider only; the angle label waits for a
    // position event.
    EXPECT_EQ(caption("lblAngle"), "");
    EXPECT_TRUE(frameShown());
    EXPECT_TRUE(messages.isEmpty());
}

// The parameters are motor 0's lowest and highest position, then the slider's expected minimum and
// maximum.
class SliderRange : public Sweeper,
                    public ::testing::WithParamInterface<std::tuple<double, double, int, int>> {};

TEST_P(SliderRange, FollowsMotorZerosRangeWithTiesToEven) {
    const auto [min, max, sliderMin, sliderMax] = GetParam();
    script(1);
    // Set after script(), which would otherwise write its own limits over these.
    servo().set("PositionMin[0]", min);
    servo().set("PositionMax[0]", max);
    load();
    servo().attach();
    flushEvents();
    EXPECT_EQ(slider()->Min(), sliderMin);
    EXPECT_EQ(slider()->Max(), sliderMax);
}

INSTANTIATE_TEST_SUITE_P(Ranges, SliderRange,
                         ::testing::Values(std::tuple{-22.5, 232.5, -22, 232},
                                           std::tuple{-23.5, 180.5, -24, 180},
                                           std::tuple{-22.9921875, 232.9921875, -23, 233},
                                           std::tuple{0.5, 1.5, 0, 2}));

TEST_F(Sweeper, TheFirstAttachSendsEveryMotorToNinety) {
    attachWith(3);
    const auto moves = calls("put", "Position");
    ASSERT_EQ(moves.size(), 3u);
    // 90 is the slider's value from createControls, and it lies within -22 to 232.
    for (const Call& move : moves)
        EXPECT_EQ(move.value, QVariant(90.0));
    EXPECT_EQ(slider()->Value(), 90);
}

TEST_F(Sweeper, NinetyOutsideTheRangeIsKeptWithinItBeforeTheMove) {
    script(2);
    // The slider's minimum is set before the motors move, so its 90 has already been raised to 100
    // when it is sent.
    servo().set("PositionMin[0]", 100.0);
    servo().set("PositionMax[0]", 200.0);
    load();
    servo().attach();
    flushEvents();
    for (const Call& move : calls("put", "Position"))
        EXPECT_EQ(move.value, QVariant(100.0));
}

TEST_F(Sweeper, TheSliderTakesMotorZerosPositionLastAndMovesNothingWithIt) {
    attachWith(2);
    const auto& log = backend.calls();
    ASSERT_FALSE(log.empty());
    const Call& last = log.back();
    // The log ends with a read: putting the position into the slider causes no further put.
    EXPECT_EQ(last.op, "get");
    EXPECT_EQ(last.member, "Position");
    EXPECT_EQ(last.index, 0);
    EXPECT_EQ(slider()->Value(), 90);
}

TEST_F(Sweeper, ALaterAttachSendsTheMotorsWhereTheSliderWasLeft) {
    attachWith(2);
    slider()->userDrag(150);
    flushEvents();
    servo().detach();
    flushEvents();
    // Drops the first attach and the drag, so that the moves counted below belong to the second
    // attach alone.
    backend.clearCalls();
    servo().attach();
    flushEvents();
    const auto moves = calls("put", "Position");
    ASSERT_EQ(moves.size(), 2u);
    // The detach left the slider at 150, and the range set again at the attach still contains it.
    for (const Call& move : moves)
        EXPECT_EQ(move.value, QVariant(150.0));
}

TEST_F(Sweeper, OneSliderMoveWritesTheSamePositionIntoEveryMotorInOrder) {
    attachWith(3);
    backend.clearCalls();
    slider()->userDrag(-10);
    flushEvents();
    const auto& log = backend.calls();
    // One read of the motor count and three puts; a scroll reads no limits or positions.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].member, "MotorCount");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i + 1].op, "put");
        EXPECT_EQ(log[i + 1].member, "Position");
        EXPECT_EQ(log[i + 1].index, i);
        EXPECT_EQ(log[i + 1].value, QVariant(-10.0));
    }
}

TEST_F(Sweeper, ARefusedMoveIsReportedWithItsSourceAndSkipsTheLaterMotors) {
    attachWith(3);
    // Limited only after the attach, whose move to 90 would pass anyway. The drag to -10 is within
    // the slider's range of -22 to 232 but below the 0 the board now accepts.
    servo().limit("Position", 0, 120);
    backend.clearCalls();
    slider()->userDrag(-10);
    flushEvents();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], "Error: KavletCOM.KavletAdvancedServo: Value out of range");
    const auto moves = calls("put", "Position");
    // The refused put is logged with its error. Motors 1 and 2 have no put, because the first
    // refusal ends the loop.
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].index, 0);
    EXPECT_TRUE(moves[0].error);
}

TEST_F(Sweeper, AMoveThatFailsDuringAttachIsReportedAndTheAttachGoesOn) {
    script(3);
    servo().fail("Position[1]", "Motor 1 not responding");
    load();
    servo().attach();
    flushEvents();
    EXPECT_EQ(messages,
              QStringList{"Error: KavletCOM.KavletAdvancedServo: Motor 1 not responding"});
    const auto moves = calls("put", "Position");
    // Motor 0 moved, motor 1 refused, and motor 2 was never tried.
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_FALSE(moves[0].error);
    EXPECT_EQ(moves[1].index, 1);
    EXPECT_TRUE(moves[1].error);
    // This read follows the move in setUpSlider, so finding it proves that the failure was dealt
    // with inside moveAllMotors.
    const auto reads = calls("get", "Position");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].index, 0);
    EXPECT_TRUE(frameShown());
}

// The parameter is the limit that cannot be read.
class UnreadableRange : public Sweeper, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnreadableRange, LeavesTheSliderHiddenWithoutAMessage) {
    script(2);
    servo().fail(GetParam(), "Value unknown");
    load();
    servo().attach();
    flushEvents();
    EXPECT_EQ(caption("lblMessage"), "KavletAdvancedServo Attached");
    EXPECT_EQ(caption("lblNumMotors"), "2");
    EXPECT_FALSE(frameShown());
    // Both limits are read before the move, so failing on either one leaves the motors where they
    // are.
    EXPECT_TRUE(calls("put", "Position").empty());
    EXPECT_TRUE(messages.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Limits, UnreadableRange,
                         ::testing::Values("PositionMin[0]", "PositionMax[0]"));

TEST_F(Sweeper, AnUnreadablePositionAfterTheMoveLeavesTheSliderWhereItWas) {
    script(1);
    servo().set("PositionMin[0]", 95.0);
    servo().set("PositionMax[0]", 190.0);
    // Fails writing as well as reading this position, so both the move and the read after it go
    // wrong.
    servo().fail("Position[0]", "Value unknown");
    load();
    servo().attach();
    flushEvents();
    // The move reports its own failure; reading the position afterwards fails silently.
    EXPECT_EQ(messages, QStringList{"Error: KavletCOM.KavletAdvancedServo: Value unknown"});
    EXPECT_TRUE(frameShown());
    // The minimum of 95 raised the slider from 90, and the failed read put nothing in its place.
    EXPECT_EQ(slider()->Value(), 95);
}

TEST_F(Sweeper, AFailureBeforeTheSliderSetUpGoesToTheDefaultReport) {
    script(3);
    servo().fail("ServoType[1]", "Value out of range");
    load();
    servo().attach();
    flushEvents();
    // Without the "Error:" prefix and the source, which only moveAllMotors adds.
    EXPECT_EQ(messages, QStringList{"Value out of range"});
    // Motor 0 was already prepared when motor 1 failed, but engaging waits for the second pass,
    // which is not reached.
    EXPECT_TRUE(calls("put", "Engaged").empty());
    EXPECT_EQ(caption("lblMessage"), "Attach a KavletAdvancedServo");
    EXPECT_FALSE(frameShown());
}

TEST_F(Sweeper, TheAngleIsReadFromTheMotorThatReportedLast) {
    attachWith(3);
    servo().set("Position[2]", 45.25);
    servo().set("Position[0]", 12.0);
    // The event carries 99 while the board holds 45.25, so the label shows which of the two the
    // window uses.
    servo().raise("OnPositionChange", {2, 99.0});
    flushEvents();
    EXPECT_EQ(caption("lblAngle"), "45.25");
    servo().raise("OnPositionChange", {0, 99.0});
    flushEvents();
    EXPECT_EQ(caption("lblAngle"), "12");
}

TEST_F(Sweeper, ErrorEventsAreShownAndChangeNothing) {
    attachWith(1);
    backend.clearCalls();
    servo().raise("OnError", {"Motor 0 overcurrent", 2});
    flushEvents();
    EXPECT_EQ(messages, QStringList{"Error Event: Motor 0 overcurrent"});
    EXPECT_EQ(caption("lblMessage"), "KavletAdvancedServo Attached");
    EXPECT_TRUE(frameShown());
    EXPECT_TRUE(backend.calls().empty());
}

TEST_F(Sweeper, DetachEmptiesTheLabelsAndHidesTheSliderButWritesNothing) {
    attachWith(2);
    // Fills the angle label and moves the slider off 90 first, so the checks below can tell what a
    // detach clears from what it keeps.
    servo().raise("OnPositionChange", {0, 90.0});
    slider()->userDrag(120);
    flushEvents();
    backend.clearCalls();
    servo().detach();
    flushEvents();
    EXPECT_TRUE(backend.calls().empty());
    EXPECT_EQ(caption("lblMessage"), "Attach a KavletAdvancedServo");
    EXPECT_EQ(caption("lblNumMotors"), "");
    EXPECT_EQ(caption("lblSerialNumber"), "");
    EXPECT_EQ(caption("lblAngle"), "");
    EXPECT_FALSE(frameShown());
    EXPECT_EQ(slider()->Value(), 120);
    EXPECT_EQ(slider()->Min(), -22);
    EXPECT_EQ(slider()->Max(), 232);
}

} // namespace

TEST(SimulatedController, EveryMotorFollowsTheSlider) {
    kavlet::defaults::installBoardDefaults(); // as the program\'s main does
    QStringList messages;
    // The hook collects the texts of message boxes, so the test can require at the end that there
    // were none.
    ui::setMessageHook([&](const QString&, const QString& text) { messages << text; });
    {
        sweepdesk::Form1 window;
        auto* status = control<ui::Label>(&window, "lblMessage");
        auto* angle = control<ui::Label>(&window, "lblAngle");
        auto* slider = control<ui::Slider>(&window, "sldrRotate");
        auto* device = control<kavlet::KavletAdvancedServo>(&window, "Servo");
        // The simulated board attaches in its own time, so the test waits for the status line
        // instead of raising the event itself.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return status->Caption() == "KavletAdvancedServo Attached"; }, 5000));
        flushEvents();
        EXPECT_TRUE(control<ui::Frame>(&window, "Frame1")->Visible());
        EXPECT_EQ(slider->Value(), 90);
        slider->userDrag(150);
        // The label changes only on position events, so reading 150 here means that a motor has
        // reported its arrival.
        ASSERT_TRUE(QTest::qWaitFor([&] { return angle->Caption() == "150"; }, 10000))
            << angle->Caption().toStdString();
        for (int i = 0; i < device->MotorCount(); ++i)
            EXPECT_EQ(device->Position(i), 150.0);
    }
    // Checked after the window has gone, so a message shown while it closes counts too.
    EXPECT_TRUE(messages.isEmpty()) << messages.join(", ").toStdString();
    // The hook refers to the local list and must not stay installed after the test returns.
    ui::setMessageHook({});
}
