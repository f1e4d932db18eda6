/*
 * Moves all motors of one servo controller with a single slider. The constructor builds the
 * controls and runs Form_Load, which adds the device, connects its events and opens it; the motors
 * wait for the attach. The attach prepares and engages them, fills the labels and fits the slider
 * to motor 0, then sends the motors to the slider's value by the same path as a scroll. A detach
 * hides the slider but keeps its value for the next attach.
 */
#include "sweepdesk/Form1.h"

#include "contract/Controls.h"
#include "contract/Error.h"
#include "toolkit/Runtime.h"
#include "toolkit/Style.h"
#include "toolkit/Text.h"

using ui::R;
using ui::toText;

namespace sweepdesk {

Form1::Form1()
    : Form(QStringLiteral("sweepdesk")) {
    setClientSize(5580, 3255);
    createControls();
    // Comes after createControls because Form_Load writes to the label, the frame and the slider.
    ui::runHandler([this] { Form_Load(); });
}

void Form1::createControls() {
    using ui::place;
    const QFont bold = ui::msSansSerif(9.75, true);
    const QFont plain = ui::msSansSerif(9.75);

    Frame1 = place(new ui::Frame("Frame1", this, "Rotate all motors using the slider"), 120, 120,
                   5415, 1215);
    Frame1->setFont(bold);
    sldrRotate = place(new ui::Slider("sldrRotate", Frame1), 270, 480, 4935, 495);
    // This range holds only until an attach puts motor 0's limits in its place.
    sldrRotate->setRange(-23, 200);
    // The first attach sends every motor here, unless motor 0's range excludes 90.
    sldrRotate->setValue(90);
    sldrRotate->setTickFrequency(20);
    sldrRotate->setLargeChange(5);
    sldrRotate->setSmallChange(1);

    Label2 = place(new ui::Label("Label2", this, "Status:"), 735, 1440, 1575, 255);
    Label2->setRightAligned();
    Label2->setFont(bold);
    lblMessage = place(new ui::Label("lblMessage", this, "x"), 2415, 1440, 3120, 255);
    lblMessage->setFont(plain);
    Label1 = place(new ui::Label("Label1", this, "Current Angle:"), 735, 1800, 1575, 255);
    Label1->setRightAligned();
    Label1->setFont(bold);
    lblAngle = place(new ui::Label("lblAngle", this), 2415, 1800, 1935, 255);
    lblAngle->setFont(plain);
    label3 = place(new ui::Label("label3", this, "Number of Motors:"), 135, 2160, 2175, 255);
    label3->setRightAligned();
    label3->setFont(bold);
    lblNumMotors = place(new ui::Label("lblNumMotors", this), 2415, 2160, 1935, 255);
    lblNumMotors->setFont(plain);
    Label4 = place(new ui::Label("Label4", this, "Serial Number:"), 135, 2520, 2175, 255);
    Label4->setRightAligned();
    Label4->setFont(bold);
    lblSerialNumber = place(new ui::Label("lblSerialNumber", this), 2415, 2520, 1935, 255);
    lblSerialNumber->setFont(plain);

    ui::connectHandler(sldrRotate, &ui::Slider::Scroll, this, &Form1::sldrRotate_Scroll);
}

void Form1::Form_Load() {
    Servo = kavlet::Controls::Add<kavlet::KavletAdvancedServo>("KavletCOM.KavletAdvancedServo",
                                                               "Servo", this);
    ui::connectHandler(Servo, &kavlet::KavletAdvancedServo::OnAttach, this, &Form1::Servo_OnAttach);
    ui::connectHandler(Servo, &kavlet::KavletAdvancedServo::OnDetach, this, &Form1::Servo_OnDetach);
    ui::connectHandler(Servo, &kavlet::KavletAdvancedServo::OnError, this, &Form1::Servo_OnError);
    ui::connectHandler(Servo, &kavlet::KavletAdvancedServo::OnPositionChange, this,
                       &Form1::Servo_OnPositionChange);
    Servo->SetOpenFlag(true);
    lblMessage->setCaption("Attach a KavletAdvancedServo");
    Frame1->setVisible(false);
    sldrRotate->setTickFrequency(20);
    // Opening comes last, when the handlers are connected and the window shows its waiting state,
    // so an attach finds both ready.
    Servo->Open();
}

// A failure in prepareMotors leaves this handler before the labels change, so the window goes on
// asking for a controller. Failures in setUpSlider are caught there.
void Form1::Servo_OnAttach() {
    prepareMotors();
    lblMessage->setCaption("KavletAdvancedServo Attached");
    lblNumMotors->setCaption(toText(Servo->MotorCount()));
    lblSerialNumber->setCaption(toText(Servo->SerialNumber()));
    setUpSlider();
}

// No motor may be powered before every motor has its type and its limits, so the motors are
// engaged in a second pass.
void Form1::prepareMotors() {
    int n = Servo->MotorCount();
    for (int i = 0; i < n; ++i) {
        Servo->setServoType(i, 3);
        // A minimum of 2.5, for example, gives an acceleration of 50.
        Servo->setAcceleration(i, Servo->AccelerationMin(i) * 20);
        Servo->setVelocityLimit(i, Servo->VelocityMax(i));
    }
    n = Servo->MotorCount();
    for (int i = 0; i < n; ++i)
        Servo->setEngaged(i, true);
}

// The slider follows motor 0's range and position. A controller that cannot tell them leaves
// the slider hidden, without a message: the status line already says it is attached.
void Form1::setUpSlider() {
    try {
        // R rounds ties to even, so -22.5 becomes -22 and -23.5 becomes -24. Both limits are read
        // before the frame is shown; if either fails, the frame stays hidden and no motor moves.
        sldrRotate->setMin(R(Servo->PositionMin(0)));
        sldrRotate->setMax(R(Servo->PositionMax(0)));
        Frame1->setVisible(true);
        // Moves only after the range is set, which has by then brought the slider's value inside
        // it: 90 becomes 100 under a range of 100 to 200.
        moveAllMotors();
        // If this read fails, the frame is already visible and the slider keeps the value that was
        // sent.
        sldrRotate->setValue(R(Servo->Position(0)));
    } catch (const kavlet::Error&) {
    }
}

void Form1::sldrRotate_Scroll() {
    moveAllMotors();
}

// Sends every motor, motor 0 first, to the slider's value; a refused move is reported here
// and stops at the motor that refused it.
void Form1::moveAllMotors() {
    try {
        // The count is read inside the try, so its failure is reported as well. Nothing caught
        // here reaches the caller, and setUpSlider goes on after a refused move.
        const int n = Servo->MotorCount();
        for (int i = 0; i < n; ++i)
            Servo->setPosition(i, static_cast<double>(sldrRotate->Value()));
    } catch (const kavlet::Error& failure) {
        ui::MsgBox("Error: " + failure.source() + ": " + failure.description());
    }
}

// The position that comes with the event is ignored and read again from the motor that raised it.
// With several motors moving, the label shows whichever reported last.
void Form1::Servo_OnPositionChange(int Index, double) {
    lblAngle->setCaption(toText(Servo->Position(Index)));
}

void Form1::Servo_OnError(const QString& Description, int) {
    ui::MsgBox("Error Event: " + Description);
}

// The slider's range and value are left alone, and nothing is written to the device, which is
// gone.
void Form1::Servo_OnDetach() {
    lblMessage->setCaption("Attach a KavletAdvancedServo");
    lblNumMotors->setCaption("");
    lblSerialNumber->setCaption("");
    lblAngle->setCaption("");
    Frame1->setVisible(false);
}

} // namespace sweepdesk
