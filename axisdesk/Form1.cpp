/*
 * Builds the stepper console and links its controls to motor 0 of one device. Control runs two
 * ways: clicks on the sliders, the check box and the button write settings to the device, while
 * device events fill the captions and the display-only boxes. An attach fits the sliders to the
 * limits the device reports and decides by model name whether the current-limit controls and the
 * input row are shown. Unloading the form disengages the motor before it closes the device.
 */
#include "axisdesk/Form1.h"

#include "contract/Controls.h"
#include "toolkit/Runtime.h"
#include "toolkit/Style.h"
#include "toolkit/Text.h"

using ui::R;
using ui::toText;

namespace axisdesk {

namespace {

// The one-motor bipolar drive, the only model with a current limit and digital inputs.
const QString BipolarModel = QStringLiteral("Kavlet Bipolar Drive Single-Axis");

} // namespace

// The controls must exist before Form_Load runs, because it writes the status label and the
// handlers it connects write to most of the others.
Form1::Form1()
    : Form(QStringLiteral("AxisDesk: Example of a KavletStepper program")) {
    setClientSize(6870, 6510);
    createControls();
    ui::runHandler([this] { Form_Load(); });
}

void Form1::createControls() {
    using ui::place;
    const QFont bold = ui::msSansSerif(9.75, true);
    const QFont plain = ui::msSansSerif(9.75);

    Label2 = place(new ui::Label("Label2", this, "Status:"), 135, 120, 2160, 255);
    Label2->setRightAligned();
    Label2->setFont(bold);
    lblMessage = place(new ui::Label("lblMessage", this), 2520, 120, 3720, 255);
    lblMessage->setFont(plain);
    label3 = place(new ui::Label("label3", this, "Number of Motors:"), 120, 480, 2175, 255);
    label3->setRightAligned();
    label3->setFont(bold);
    lblNumMotors = place(new ui::Label("lblNumMotors", this), 2415, 480, 1935, 255);
    lblNumMotors->setFont(plain);
    Label4 = place(new ui::Label("Label4", this, "Serial Number:"), 240, 840, 2055, 255);
    Label4->setRightAligned();
    Label4->setFont(bold);
    lblSerialNumber = place(new ui::Label("lblSerialNumber", this), 2520, 840, 1935, 255);
    lblSerialNumber->setFont(plain);

    Frame1 = place(new ui::Frame("Frame1", this, "Motor 0"), 120, 1320, 6615, 5055);
    Frame1->setFont(bold);
    Label1 = place(new ui::Label("Label1", Frame1, "Velocity Limit:"), 240, 480, 975, 255);
    VelocitySlider = place(new ui::Slider("VelocitySlider", Frame1), 1320, 480, 5055, 495);
    Label5 = place(new ui::Label("Label5", Frame1, "Acceleration:"), 240, 1080, 1095, 255);
    AccelSlider = place(new ui::Slider("AccelSlider", Frame1), 1320, 1080, 5055, 495);
    Label6 = place(new ui::Label("Label6", Frame1, "Position:"), 240, 1680, 975, 255);
    PositionSlider = place(new ui::Slider("PositionSlider", Frame1), 1320, 1680, 5055, 495);
    CurrentLimLbl =
        place(new ui::Label("CurrentLimLbl", Frame1, "Current Limit:"), 240, 2280, 975, 255);
    CurrentLimSlider = place(new ui::Slider("CurrentLimSlider", Frame1), 1320, 2280, 5055, 375);
    CurrentLimDispLbl = place(new ui::Label("CurrentLimDispLbl", Frame1), 240, 2520, 975, 255);
    Label7 = place(new ui::Label("Label7", Frame1, "Current Position:"), 360, 3240, 1215, 255);
    CurrentPosition = place(new ui::Label("CurrentPosition", Frame1), 1920, 3240, 1935, 255);
    EngagedCheck =
        place(new ui::CheckBox("EngagedCheck", Frame1, "Engaged"), 4320, 3480, 1215, 375);
    Label8 = place(new ui::Label("Label8", Frame1, "Current Velocity:"), 360, 3600, 1215, 255);
    CurrentVelocity = place(new ui::Label("CurrentVelocity", Frame1), 1920, 3600, 1935, 255);
    StoppedCheck = place(new ui::CheckBox("StoppedCheck", Frame1, "Stopped"), 4320, 3840, 975, 375);
    // Display only: showStopped sets it from the device, and the user cannot tick it.
    StoppedCheck->setEnabled(false);
    CurrentLbl = place(new ui::Label("CurrentLbl", Frame1, "Current:"), 360, 3960, 1215, 255);
    CurrentDispLbl = place(new ui::Label("CurrentDispLbl", Frame1), 1920, 3960, 1935, 255);
    Label9 = place(new ui::Label("Label9", Frame1, "Inputs:"), 360, 4320, 735, 255);
    input0Chk = place(new ui::CheckBox("input0Chk", Frame1, "Input 0"), 360, 4560, 975, 255);
    input1Chk = place(new ui::CheckBox("input1Chk", Frame1, "Input 1"), 1320, 4560, 855, 255);
    input2Chk = place(new ui::CheckBox("input2Chk", Frame1, "Input 2"), 2280, 4560, 975, 255);
    input3Chk = place(new ui::CheckBox("input3Chk", Frame1, "Input 3"), 3240, 4560, 975, 255);
    // Ticked by input events alone, so they are closed to the user.
    for (ui::CheckBox* box : {input0Chk, input1Chk, input2Chk, input3Chk})
        box->setEnabled(false);
    resetPositionBtn = place(new ui::CommandButton("resetPositionBtn", Frame1, "Reset Position"),
                             5040, 4440, 1215, 375);

    // Settings before any device attaches.
    VelocitySlider->setRange(0, 1000000);
    // The attach handler sets new ranges for this slider and the acceleration slider but no new
    // values, so 90 is a starting position on screen and not a setting of the device.
    VelocitySlider->setValue(90);
    VelocitySlider->setTickFrequency(100);
    VelocitySlider->setLargeChange(5);
    AccelSlider->setRange(0, 1000000);
    AccelSlider->setValue(90);
    AccelSlider->setTickFrequency(500);
    AccelSlider->setLargeChange(5);
    PositionSlider->setRange(-20000, 20000);
    PositionSlider->setValue(0);
    PositionSlider->setTickFrequency(1000);
    PositionSlider->setLargeChange(1000);
    CurrentLimSlider->setRange(0, 10);
    CurrentLimSlider->setValue(0);
    CurrentLimSlider->setTickFrequency(1);
    CurrentLimSlider->setLargeChange(5);

    // The handlers hang on Click and not on a change of value, so moving a slider by key writes
    // nothing to the device.
    ui::connectHandler(VelocitySlider, &ui::Slider::Click, this, &Form1::VelocitySlider_Click);
    ui::connectHandler(AccelSlider, &ui::Slider::Click, this, &Form1::AccelSlider_Click);
    ui::connectHandler(PositionSlider, &ui::Slider::Click, this, &Form1::PositionSlider_Click);
    ui::connectHandler(CurrentLimSlider, &ui::Slider::Click, this, &Form1::CurrentLimSlider_Click);
    ui::connectHandler(EngagedCheck, &ui::CheckBox::Click, this, &Form1::EngagedCheck_Click);
    ui::connectHandler(resetPositionBtn, &ui::CommandButton::Click, this,
                       &Form1::resetPositionBtn_Click);
}

// The status text is set before the device is created, and Open comes last, when the handlers are
// connected, so that an attach following the opening is not missed.
void Form1::Form_Load() {
    lblMessage->setCaption("Attach a KavletStepper");
    Stepper =
        kavlet::Controls::Add<kavlet::KavletStepper>("KavletCOM.KavletStepper", "Stepper", this);
    ui::connectHandler(Stepper, &kavlet::KavletStepper::OnAttach, this, &Form1::Stepper_OnAttach);
    ui::connectHandler(Stepper, &kavlet::KavletStepper::OnDetach, this, &Form1::Stepper_OnDetach);
    ui::connectHandler(Stepper, &kavlet::KavletStepper::OnInputChange, this,
                       &Form1::Stepper_OnInputChange);
    ui::connectHandler(Stepper, &kavlet::KavletStepper::OnPositionChange, this,
                       &Form1::Stepper_OnPositionChange);
    ui::connectHandler(Stepper, &kavlet::KavletStepper::OnVelocityChange, this,
                       &Form1::Stepper_OnVelocityChange);
    ui::connectHandler(Stepper, &kavlet::KavletStepper::OnCurrentChange, this,
                       &Form1::Stepper_OnCurrentChange);
    Stepper->SetOpenFlag(true);
    Stepper->Open();
}

void Form1::Form_Unload() {
    // Disengaging fails while no board is attached; the window still closes the device, and
    // no message box holds up a window that is going away.
    try {
        // Motor 0 is the only one this window can engage, so it is the only one to release. This
        // has to come before Close, while the device is still open.
        Stepper->setEngaged(0, false);
    } catch (const kavlet::DeviceError&) {
    }
    Stepper->Close();
}

// Each read from the device may throw, and that ends the set-up at that point with the earlier
// steps kept. With a motor count that is not a number, the status already says attached while the
// sliders keep their former ranges.
void Form1::Stepper_OnAttach() {
    lblMessage->setCaption("KavletStepper Attached");
    lblNumMotors->setCaption(toText(Stepper->MotorCount()));
    lblSerialNumber->setCaption(toText(Stepper->SerialNumber()));

    VelocitySlider->setMin(R(Stepper->VelocityMin(0)));
    VelocitySlider->setMax(R(Stepper->VelocityMax(0)));
    // A tick and a page are each a 64th of the top speed. R takes ties to the even number: 100000
    // / 64 = 1562.5 becomes 1562.
    VelocitySlider->setTickFrequency(R(Stepper->VelocityMax(0) / 64));
    VelocitySlider->setLargeChange(R(Stepper->VelocityMax(0) / 64));

    AccelSlider->setMin(R(Stepper->AccelerationMin(0)));
    AccelSlider->setMax(R(Stepper->AccelerationMax(0)));
    // Multiplied before rounding: a minimum of 2.5 gives a tick of 10, although the slider's own
    // minimum and page are rounded to 2.
    AccelSlider->setTickFrequency(R(Stepper->AccelerationMin(0) * 4));
    AccelSlider->setLargeChange(R(Stepper->AccelerationMin(0)));

    // The range is fixed and not read from the device; only the page differs from the setting made
    // in createControls, 250 instead of 1000.
    PositionSlider->setMin(-20000);
    PositionSlider->setMax(20000);
    PositionSlider->setTickFrequency(1000);
    PositionSlider->setLargeChange(250);

    // The name must match exactly, upper and lower case included. Any other model leaves here, so
    // no current limit is read from it or written to it.
    if (Stepper->DeviceName() != BipolarModel) {
        showCurrentLimitControls(false);
        return;
    }
    showCurrentLimitControls(true);
    // This slider counts in hundredths, because it holds whole numbers only. Limits of 0.125 and
    // 2.496 become 12.5 and 249.6, rounded to 12 and 250, so both ends can lie just outside the
    // device's range; CurrentLimSlider_Click makes up for that.
    CurrentLimSlider->setMin(R(Stepper->CurrentMin(0) * 100));
    CurrentLimSlider->setMax(R(Stepper->CurrentMax(0) * 100));
    CurrentLimSlider->setTickFrequency(5);
    CurrentLimSlider->setLargeChange(1);
    CurrentLimSlider->setValue(R(Stepper->CurrentMin(0) * 100));
    CurrentLimDispLbl->setCaption(toText(Stepper->CurrentMin(0)));
    // The one setting an attach writes. It uses the exact minimum, 0.125 for instance, and not the
    // 0.12 that the slider position stands for.
    Stepper->setCurrentLimit(0, Stepper->CurrentMin(0));
    for (ui::CheckBox* box : {input0Chk, input1Chk, input2Chk, input3Chk})
        box->setVisible(true);
    Label9->setVisible(true);
}

// The current-limit controls; the input row is hidden with them, and shown last of all by
// the attach set-up of the bipolar model.
void Form1::showCurrentLimitControls(bool shown) {
    CurrentLimSlider->setVisible(shown);
    CurrentLimSlider->setEnabled(shown);
    CurrentLimLbl->setVisible(shown);
    CurrentLbl->setVisible(shown);
    // Emptied whether shown or hidden, so that a figure from the device before does not stay on
    // screen.
    CurrentDispLbl->setCaption("");
    CurrentDispLbl->setVisible(shown);
    CurrentLimDispLbl->setCaption("");
    CurrentLimDispLbl->setVisible(shown);
    // Hiding covers the input row, but showing does not bring it back; the attach handler does
    // that itself.
    if (!shown) {
        Label9->setVisible(false);
        for (ui::CheckBox* box : {input0Chk, input1Chk, input2Chk, input3Chk})
            box->setVisible(false);
    }
}

// Clears only what identifies the device. The position, the velocity, the input boxes and the
// slider settings keep their last state.
void Form1::Stepper_OnDetach() {
    lblMessage->setCaption("Attach a KavletStepper");
    lblNumMotors->setCaption("");
    lblSerialNumber->setCaption("");
}

// Gives a null pointer for an index outside 0 to 3, so the caller has to test the result.
ui::CheckBox* Form1::inputBox(int index) const {
    switch (index) {
    case 0:
        return input0Chk;
    case 1:
        return input1Chk;
    case 2:
        return input2Chk;
    case 3:
        return input3Chk;
    default:
        return nullptr;
    }
}

// An event for an input without a box, such as index 4 or -1, is dropped.
void Form1::Stepper_OnInputChange(int Index, bool State) {
    if (ui::CheckBox* box = inputBox(Index))
        box->setValue(State);
}

void Form1::Stepper_OnPositionChange(int Index, int Position) {
    // The test comes before showStopped, so events of other motors cause no read from the device.
    if (Index != 0)
        return;
    CurrentPosition->setCaption(toText(Position));
    showStopped();
}

void Form1::Stepper_OnVelocityChange(int Index, double Velocity) {
    if (Index != 0)
        return;
    CurrentVelocity->setCaption(toText(Velocity));
    showStopped();
}

// The motor index is left unused, so a current reported for motor 1 shows here as well.
void Form1::Stepper_OnCurrentChange(int, double Current) {
    CurrentDispLbl->setCaption(toText(Current));
}

// No stop event is connected, so the state is read afresh after each position or velocity event of
// motor 0.
void Form1::showStopped() {
    StoppedCheck->setValue(Stepper->Stopped(0));
}

void Form1::VelocitySlider_Click() {
    Stepper->setVelocityLimit(0, static_cast<double>(VelocitySlider->Value()));
}

void Form1::AccelSlider_Click() {
    Stepper->setAcceleration(0, static_cast<double>(AccelSlider->Value()));
}

void Form1::PositionSlider_Click() {
    Stepper->setTargetPosition(0, PositionSlider->Value());
}

void Form1::CurrentLimSlider_Click() {
    double v = CurrentLimSlider->Value() / 100.0;
    if (const double min = Stepper->CurrentMin(0); min > v)
        v = min;
    if (const double max = Stepper->CurrentMax(0); max < v)
        v = max;
    Stepper->setCurrentLimit(0, v);
    // Set after the write, so a write that throws leaves the former limit on show.
    CurrentLimDispLbl->setCaption(toText(v));
}

void Form1::EngagedCheck_Click() {
    Stepper->setEngaged(0, EngagedCheck->Value());
}

// The first 0 is the motor, the second its new position. The caption is not touched here; it
// changes when the device sends a position event.
void Form1::resetPositionBtn_Click() {
    Stepper->setActualPosition(0, 0);
}

} // namespace axisdesk
