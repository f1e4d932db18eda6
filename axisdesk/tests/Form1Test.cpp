/*
 * Tests the stepper console against a scripted board in place of a device. A test loads the
 * window, gives the board its properties, attaches it and then either acts as the user on the
 * controls or raises events as the device would. The checks look at the captions, ranges and
 * visibility on one side and at the backend's ordered log of calls on the other. Errors thrown in
 * handlers are collected in messages, which lets the failure tests compare their text.
 */
#include "axisdesk/Form1.h"
#include "testing/WindowTest.h"
#include "toolkit/Slider.h"
#include "toolkit/Widgets.h"

namespace {

using kavlet::testing::flushEvents;

// Must equal the name in the window's own code letter for letter, since the window compares the
// two exactly.
const QString BipolarModel = "Kavlet Bipolar Drive Single-Axis";

class AxisDesk : public kavlet::testing::WindowTest<axisdesk::Form1> {
protected:
    // A board with the limits a test gives, attached after the window loaded.
    void attachWith(std::initializer_list<std::pair<const char*, QVariant>> properties) {
        // The properties are set before the attach because the attach handler reads them at once.
        for (const auto& [key, value] : properties)
            board("Stepper").set(key, value);
        board("Stepper").attach();
        flushEvents();
    }
    // The default limits are chosen to round outwards in hundredths: 0.125 becomes 12, which is
    // 0.12, and 2.496 becomes 250, which is 2.5. That gives the clamping test something to clamp
    // at both ends.
    void attachBipolar(double currentMin = 0.125, double currentMax = 2.496) {
        attachWith({{"DeviceName", BipolarModel},
                    {"CurrentMin", currentMin},
                    {"CurrentMax", currentMax},
                    {"VelocityMax", 100000.0},
                    {"AccelerationMin", 2.5},
                    {"AccelerationMax", 50000.0}});
    }
    ui::Slider* slider(const char* name) { return ctl<ui::Slider>(name); }
    QString caption(const char* name) { return ctl<ui::Label>(name)->Caption(); }
    bool visible(const char* name) { return placed(name).Visible(); }
};

// The log fixes the order as well as the number of calls: the open flag goes first, then Open, and
// loading writes nothing else.
TEST_F(AxisDesk, LoadSetsTheStatusThenCreatesAndOpensTheDevice) {
    load();
    EXPECT_EQ(caption("lblMessage"), "Attach a KavletStepper");
    ASSERT_EQ(backend.calls().size(), 2u);
    EXPECT_EQ(backend.calls()[0].member, "SetOpenFlag");
    EXPECT_EQ(backend.calls()[0].args, QVariantList{true});
    EXPECT_EQ(backend.calls()[1].member, "Open");
    EXPECT_EQ(window->Caption(), "AxisDesk: Example of a KavletStepper program");
    EXPECT_EQ(window->Width(), 6870);
    EXPECT_EQ(window->Height(), 6510);
}

// No board attaches here, so these are the values from createControls. The current-limit slider
// and the inputs stay visible until an attach finds a model without them.
TEST_F(AxisDesk, BeforeAnyAttachTheSlidersHaveTheirDesignSettings) {
    load();
    struct Expected {
        const char* name;
        int min, max, value, tick, page;
    };
    for (const Expected& e : {Expected{"VelocitySlider", 0, 1000000, 90, 100, 5},
                              Expected{"AccelSlider", 0, 1000000, 90, 500, 5},
                              Expected{"PositionSlider", -20000, 20000, 0, 1000, 1000},
                              Expected{"CurrentLimSlider", 0, 10, 0, 1, 5}}) {
        ui::Slider* s = slider(e.name);
        EXPECT_EQ(s->Min(), e.min) << e.name;
        EXPECT_EQ(s->Max(), e.max) << e.name;
        EXPECT_EQ(s->Value(), e.value) << e.name;
        EXPECT_EQ(s->TickFrequency(), e.tick) << e.name;
        EXPECT_EQ(s->LargeChange(), e.page) << e.name;
    }
    EXPECT_TRUE(visible("CurrentLimSlider"));
    EXPECT_TRUE(visible("input3Chk"));
    EXPECT_FALSE(ctl<ui::CheckBox>("StoppedCheck")->Enabled());
}

// The numbers are picked to land on ties: 100000 / 64 = 1562.5 goes to 1562, and 2.5 goes to 2.
// The acceleration tick is 10 and not 8, because 2.5 is multiplied by 4 before it is rounded.
TEST_F(AxisDesk, AttachSizesTheSlidersFromTheDeviceWithTiesToEven) {
    load();
    attachWith({{"MotorCount", 1},
                {"SerialNumber", 4711},
                {"VelocityMax", 100000.0},
                {"AccelerationMin", 2.5},
                {"AccelerationMax", 50000.0}});
    EXPECT_EQ(caption("lblMessage"), "KavletStepper Attached");
    EXPECT_EQ(caption("lblNumMotors"), "1");
    EXPECT_EQ(caption("lblSerialNumber"), "4711");
    EXPECT_EQ(slider("VelocitySlider")->TickFrequency(), 1562);
    EXPECT_EQ(slider("VelocitySlider")->LargeChange(), 1562);
    EXPECT_EQ(slider("AccelSlider")->Min(), 2);
    EXPECT_EQ(slider("AccelSlider")->LargeChange(), 2);
    EXPECT_EQ(slider("AccelSlider")->TickFrequency(), 10);
    EXPECT_EQ(slider("PositionSlider")->LargeChange(), 250);
    // The attach writes none of the user's settings.
    EXPECT_TRUE(calls("put", "VelocityLimit").empty());
    EXPECT_TRUE(calls("put", "Engaged").empty());
    EXPECT_EQ(slider("VelocitySlider")->Value(), 90);

    // 100032 / 64 is exactly 1563, so the change shows that a second attach reads the limits
    // again.
    board("Stepper").set("VelocityMax", 100032.0);
    board("Stepper").attach();
    flushEvents();
    EXPECT_EQ(slider("VelocitySlider")->TickFrequency(), 1563);
}

// The slider stands at 12, yet the device and the caption get the unrounded 0.125. Exactly one
// write is expected from the attach.
TEST_F(AxisDesk, TheBipolarModelGetsTheCurrentLimitControls) {
    load();
    attachBipolar();
    ui::Slider* current = slider("CurrentLimSlider");
    EXPECT_EQ(current->Min(), 12);
    EXPECT_EQ(current->Value(), 12);
    EXPECT_EQ(current->Max(), 250);
    EXPECT_EQ(current->TickFrequency(), 5);
    EXPECT_EQ(current->LargeChange(), 1);
    EXPECT_EQ(caption("CurrentLimDispLbl"), "0.125");
    const auto writes = calls("put", "CurrentLimit");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value.toDouble(), 0.125);
    for (const char* name : {"CurrentLimSlider", "CurrentLimLbl", "CurrentLbl", "CurrentDispLbl",
                             "CurrentLimDispLbl", "Label9", "input0Chk", "input3Chk"})
        EXPECT_TRUE(visible(name)) << name;
}

// The log is emptied first because the attach has already written a limit of its own. The first
// drag ends at 12, where the slider already stood, and still counts as a click.
TEST_F(AxisDesk, TheCurrentLimitClickClampsToTheDevicesRange) {
    load();
    attachBipolar();
    backend.clearCalls();
    slider("CurrentLimSlider")->userDrag(12);  // 0.12 is below CurrentMin
    slider("CurrentLimSlider")->userDrag(250); // 2.5 is above CurrentMax
    slider("CurrentLimSlider")->userDrag(100);
    const auto writes = calls("put", "CurrentLimit");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].value.toDouble(), 0.125);
    EXPECT_EQ(writes[1].value.toDouble(), 2.496);
    EXPECT_EQ(writes[2].value.toDouble(), 1.0);
    EXPECT_EQ(caption("CurrentLimDispLbl"), "1");
    EXPECT_EQ(slider("CurrentLimSlider")->Value(), 100); // the slider is not moved
    slider("CurrentLimSlider")->userDrag(250);
    EXPECT_EQ(caption("CurrentLimDispLbl"), "2.496");
    EXPECT_EQ(slider("CurrentLimSlider")->Value(), 250);
}

// A name that differs only in case counts as another model, so the controls are hidden, the slider
// is disabled and no limit is written.
TEST_F(AxisDesk, AnotherModelHidesTheCurrentLimitAndInputs) {
    load();
    attachWith({{"DeviceName", "kavlet bipolar drive single-axis"}}); // case differs
    for (const char* name :
         {"CurrentLimSlider", "CurrentLimLbl", "CurrentLbl", "CurrentDispLbl", "CurrentLimDispLbl",
          "Label9", "input0Chk", "input1Chk", "input2Chk", "input3Chk"})
        EXPECT_FALSE(visible(name)) << name;
    EXPECT_FALSE(slider("CurrentLimSlider")->Enabled());
    EXPECT_TRUE(calls("put", "CurrentLimit").empty());
}

// The detach itself leaves the current captions alone; the attach of the next model empties them
// while hiding them.
TEST_F(AxisDesk, BipolarThenDetachThenAnotherModelEmptiesTheCurrentDisplays) {
    load();
    attachBipolar();
    board("Stepper").raise("OnCurrentChange", {0, 0.4});
    flushEvents();
    EXPECT_EQ(caption("CurrentDispLbl"), "0.4");
    board("Stepper").detach();
    flushEvents();
    attachWith({{"DeviceName", "Kavlet Unipolar Drive Four-Axis"}});
    EXPECT_EQ(caption("CurrentLimDispLbl"), "");
    EXPECT_EQ(caption("CurrentDispLbl"), "");
    EXPECT_FALSE(visible("CurrentLimDispLbl"));
}

// The velocity and the acceleration go out as doubles and the position as a whole number, which
// the QVariant comparisons tell apart.
TEST_F(AxisDesk, SliderClicksWriteTheirValues) {
    load();
    attachBipolar();
    slider("VelocitySlider")->userDrag(5000);
    // The page is 2 because the attach rounded the minimum acceleration of 2.5, and the slider
    // still stood at its starting value of 90.
    slider("AccelSlider")->userPageClick(true);
    slider("PositionSlider")->userDrag(1500);
    ASSERT_EQ(calls("put", "VelocityLimit").size(), 1u);
    EXPECT_EQ(calls("put", "VelocityLimit")[0].value, QVariant(5000.0));
    EXPECT_EQ(calls("put", "Acceleration")[0].value, QVariant(92.0)); // 90 + a page of 2
    EXPECT_EQ(calls("put", "TargetPosition")[0].value, QVariant(1500));
    EXPECT_EQ(calls("put", "TargetPosition")[0].index, 0);
    // Keys and hovering move or touch the slider without a click: nothing is written.
    slider("VelocitySlider")->userKey(Qt::Key_PageUp);
    slider("VelocitySlider")->userHover();
    EXPECT_EQ(calls("put", "VelocityLimit").size(), 1u);
}

// Each click flips the box before the handler reads it, so two clicks write true and then false.
TEST_F(AxisDesk, EngagedAndResetWriteTheMotor) {
    load();
    attachBipolar();
    ctl<ui::CheckBox>("EngagedCheck")->click();
    ctl<ui::CheckBox>("EngagedCheck")->click();
    ctl<ui::CommandButton>("resetPositionBtn")->click();
    const auto engaged = calls("put", "Engaged");
    ASSERT_EQ(engaged.size(), 2u);
    EXPECT_EQ(engaged[0].value, QVariant(true));
    EXPECT_EQ(engaged[1].value, QVariant(false));
    ASSERT_EQ(calls("put", "ActualPosition").size(), 1u);
    EXPECT_EQ(calls("put", "ActualPosition")[0].value, QVariant(0));
}

// Only inputs 0 to 3 have boxes. The events for 4 and -1 must neither tick another box nor fail.
TEST_F(AxisDesk, InputEventsTickTheirBoxesOnly) {
    load();
    attachBipolar();
    board("Stepper").raise("OnInputChange", {2, true});
    board("Stepper").raise("OnInputChange", {4, true});
    board("Stepper").raise("OnInputChange", {-1, true});
    flushEvents();
    EXPECT_TRUE(ctl<ui::CheckBox>("input2Chk")->Value());
    for (const char* name : {"input0Chk", "input1Chk", "input3Chk"})
        EXPECT_FALSE(ctl<ui::CheckBox>(name)->Value()) << name;
    board("Stepper").raise("OnInputChange", {2, false});
    flushEvents();
    EXPECT_FALSE(ctl<ui::CheckBox>("input2Chk")->Value());
}

// The brackets in the property key pick the motor, so the board can answer for motor 0 alone.
TEST_F(AxisDesk, PositionAndVelocityOfMotorZeroShowWithTheStoppedState) {
    load();
    attachBipolar();
    board("Stepper").set("Stopped[0]", false);
    board("Stepper").raise("OnPositionChange", {0, 1500});
    board("Stepper").raise("OnVelocityChange", {0, 2.5});
    flushEvents();
    EXPECT_EQ(caption("CurrentPosition"), "1500");
    EXPECT_EQ(caption("CurrentVelocity"), "2.5");
    EXPECT_FALSE(ctl<ui::CheckBox>("StoppedCheck")->Value());
    board("Stepper").set("Stopped[0]", true);
    board("Stepper").raise("OnVelocityChange", {0, 0.0});
    flushEvents();
    EXPECT_TRUE(ctl<ui::CheckBox>("StoppedCheck")->Value());
    // One read for each of the three events of motor 0; the attach itself does not ask for this
    // state.
    EXPECT_EQ(calls("get", "Stopped").size(), 3u);

    // Motor 1 changes nothing, and reads nothing; its current still shows.
    board("Stepper").raise("OnPositionChange", {1, 99});
    board("Stepper").raise("OnVelocityChange", {1, 7.0});
    board("Stepper").raise("OnCurrentChange", {1, 0.75});
    flushEvents();
    EXPECT_EQ(caption("CurrentPosition"), "1500");
    EXPECT_EQ(caption("CurrentVelocity"), "0");
    EXPECT_EQ(caption("CurrentDispLbl"), "0.75");
    EXPECT_EQ(calls("get", "Stopped").size(), 3u);
}

// The position and the velocity outlast the detach, so the last known figures can still be read
// from the window.
TEST_F(AxisDesk, DetachEmptiesOnlyTheIdentity) {
    load();
    attachWith({{"MotorCount", 1}, {"SerialNumber", 12}});
    board("Stepper").raise("OnPositionChange", {0, 10});
    board("Stepper").raise("OnVelocityChange", {0, 3.0});
    flushEvents();
    board("Stepper").detach();
    flushEvents();
    EXPECT_EQ(caption("lblMessage"), "Attach a KavletStepper");
    EXPECT_EQ(caption("lblNumMotors"), "");
    EXPECT_EQ(caption("lblSerialNumber"), "");
    EXPECT_EQ(caption("CurrentPosition"), "10");
    EXPECT_EQ(caption("CurrentVelocity"), "3");
}

// The click raises a device error in its handler, which ends up as one message. The later attach
// then works as usual, so the failed write leaves no lasting state behind.
TEST_F(AxisDesk, AWriteWhileWaitingIsReportedAndTheProgramGoesOn) {
    load();
    ctl<ui::CommandButton>("resetPositionBtn")->click();
    EXPECT_EQ(messages, QStringList({"Device is not attached"}));
    attachBipolar();
    EXPECT_EQ(caption("lblMessage"), "KavletStepper Attached");
}

// The log is read from its end, because load and attach have filled the front of it with calls
// that do not matter here.
TEST_F(AxisDesk, UnloadDisengagesThenCloses) {
    load();
    attachBipolar();
    window->close();
    const auto& log = backend.calls();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].member, "Engaged");
    EXPECT_EQ(log[log.size() - 2].value, QVariant(false));
    EXPECT_EQ(log.back().member, "Close");
}

// The refused write is still logged, together with its error, which shows that the window did try
// to disengage. Close has to follow it all the same, and the error must not turn into a message.
TEST_F(AxisDesk, UnloadWhileWaitingStillClosesAndShowsNoMessage) {
    load();
    window->close();
    const auto& log = backend.calls();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].member, "Engaged");
    EXPECT_EQ(log[log.size() - 2].error, QString("Device is not attached"));
    EXPECT_EQ(log.back().member, "Close");
    EXPECT_TRUE(messages.isEmpty());
}

// The two bad values are met one at a time. The first attach stops at the motor count, before the
// velocity limits are read, so there is one message. With the count mended, the second attach gets
// as far as the velocity maximum and fails there.
TEST_F(AxisDesk, ABoardThatReportsNonsenseGetsAMessageNotACrash) {
    load();
    attachWith({{"MotorCount", "two"}, {"VelocityMax", 1e12}});
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith("Type mismatch")) << messages[0].toStdString();
    board("Stepper").set("MotorCount", 1);
    board("Stepper").attach();
    flushEvents();
    EXPECT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[1], "Overflow"); // R(1e12) does not fit a slider
}

} // namespace
