/*
 * Shows the readings of a spatial board: acceleration as a drawing, gyro angles, compass fields,
 * and the pitch, roll and bearing worked out from them. The constructor builds the controls and
 * then runs Form_Load, which connects the board's events and opens it. Attaching prepares the
 * graph and resets the running state, and each samples event then feeds the graph, the gyro angles
 * and the orientation in turn. The graph is not cleared between events: the last tip and mean are
 * kept so that the old drawing can be painted over. Unloading handles queued events before closing
 * the board.
 */
#include "tiltview/Form1.h"

#include "contract/Controls.h"
#include "toolkit/Runtime.h"
#include "toolkit/Style.h"
#include "toolkit/Text.h"

namespace tiltview {

namespace {

// A number in the window's fixed-decimal format, followed by the degree sign.
QString degrees(double value, int decimals) {
    QString text = ui::fixedText(value, decimals);
    text += QChar(0x00B0);
    return text;
}

} // namespace

Form1::Form1()
    : Form(QStringLiteral("Spatial Example")) {
    setClientSize(5790, 7950);
    createControls();
    // Comes after createControls because Form_Load writes to lblMessage.
    ui::runHandler([this] { Form_Load(); });
}

void Form1::createControls() {
    using ui::place;
    // The string given to each constructor is the object name by which a control can be found from
    // outside, so renaming one breaks such lookups. The numbers are left, top, width and height
    // within the parent; those of controls in gyroData and Frame1 count from the frame, not the
    // window.
    lblMessage = place(new ui::Label("lblMessage", this, "Message"), 120, 120, 3015, 255);
    AccelGraph = place(new ui::PictureBox("AccelGraph", this), 120, 480, 5535, 3615);
    AccelGraph->setAccessibleName("Acceleration graph");
    AccelGraph->setAccessibleDescription(
        "A line from the centre shows the acceleration across the board, 1 g reaching the blue "
        "ring; a red ring shows a positive acceleration along the board's vertical axis and a "
        "green ring a negative one, as large as it is.");
    lblSerialNumber =
        place(new ui::Label("lblSerialNumber", this, "Serial Number"), 120, 4200, 3135, 255);

    gyroData = place(new ui::Frame("gyroData", this, "Gyro Data"), 120, 4800, 2175, 1455);
    Label1 = place(new ui::Label("Label1", gyroData, "X:"), 240, 240, 255, 255);
    Label2 = place(new ui::Label("Label2", gyroData, "Y:"), 240, 600, 255, 255);
    Label3 = place(new ui::Label("Label3", gyroData, "Z:"), 240, 960, 255, 255);
    gyroX = place(new ui::TextBox("gyroX", gyroData), 480, 240, 1575, 285);
    gyroY = place(new ui::TextBox("gyroY", gyroData), 480, 600, 1575, 285);
    gyroZ = place(new ui::TextBox("gyroZ", gyroData), 480, 960, 1575, 285);

    zeroGyroBtn =
        place(new ui::CommandButton("zeroGyroBtn", this, "Zero Gyro"), 2400, 4920, 855, 375);

    Frame1 = place(new ui::Frame("Frame1", this, "Compass Data"), 120, 6360, 5535, 1455);
    Label4 = place(new ui::Label("Label4", Frame1, "X:"), 120, 240, 255, 255);
    Label5 = place(new ui::Label("Label5", Frame1, "Y:"), 120, 600, 255, 255);
    Label6 = place(new ui::Label("Label6", Frame1, "Z:"), 120, 960, 255, 255);
    compassX = place(new ui::TextBox("compassX", Frame1), 360, 240, 1695, 285);
    compassY = place(new ui::TextBox("compassY", Frame1), 360, 600, 1695, 285);
    compassZ = place(new ui::TextBox("compassZ", Frame1), 360, 960, 1695, 285);
    Label7 = place(new ui::Label("Label7", Frame1, "Pitch Angle:"), 2520, 240, 855, 255);
    Label8 = place(new ui::Label("Label8", Frame1, "Roll Angle:"), 2520, 600, 975, 255);
    Label9 = place(new ui::Label("Label9", Frame1, "Bearing:"), 2520, 960, 855, 255);
    pitchAngleTxt = place(new ui::TextBox("pitchAngleTxt", Frame1), 3600, 240, 1815, 285);
    rollAngleTxt = place(new ui::TextBox("rollAngleTxt", Frame1), 3600, 600, 1815, 285);
    bearingTxt = place(new ui::TextBox("bearingTxt", Frame1), 3600, 960, 1815, 285);

    ui::connectHandler(zeroGyroBtn, &ui::CommandButton::Click, this, &Form1::zeroGyroBtn_Click);
}

void Form1::Form_Load() {
    spatial =
        kavlet::Controls::Add<kavlet::KavletSpatial>("KavletCOM.KavletSpatial", "spatial", this);
    // The handlers are connected before Open, so an attach that follows at once is not missed.
    ui::connectHandler(spatial, &kavlet::KavletSpatial::OnAttach, this, &Form1::spatial_OnAttach);
    ui::connectHandler(spatial, &kavlet::KavletSpatial::OnDetach, this, &Form1::spatial_OnDetach);
    ui::connectHandler(spatial, &kavlet::KavletSpatial::OnSamplesReady, this,
                       &Form1::spatial_OnSamplesReady);
    lblMessage->setCaption("Attach a KavletSpatial");
    spatial->Open();
}

void Form1::Form_Unload() {
    // A data event that is still queued is handled before the device closes.
    ui::DoEvents();
    spatial->Close();
}

// The centre of the graph must be known before the first samples event draws from it. Gyro angles
// and the orientation filter start afresh, so readings from before a detach do not mix with those
// of the board now attached.
void Form1::spatial_OnAttach() {
    setUpAccelGraph();
    lblMessage->setCaption("KavletSpatial Attached");
    lblSerialNumber->setCaption("SerialNumber : " + ui::toText(spatial->SerialNumber()));
    gyro.reset();
    orientation.reset();
}

// Only the two labels change; the graph and the number fields keep their last readings until
// samples arrive again.
void Form1::spatial_OnDetach() {
    lblMessage->setCaption("Attach a KavletSpatial ");
    lblSerialNumber->setCaption("");
}

// The three sections use the event differently: the graph takes one sample, the gyro takes the
// whole batch, and the compass section ignores the batch and asks the board for its axis values.
void Form1::spatial_OnSamplesReady(const kavlet::SpatialSamples& samples, int count) {
    // Each section asks the board afresh whether it has axes of that kind.
    if (spatial->AccelAxes() > 0)
        UpdateAccelGraph(samples);

    if (spatial->GyroAxes() > 0) {
        // The angles in gyro carry over from event to event, so each batch has to be passed
        // exactly once per axis; a second call for the same axis would count its rotation twice.
        IntegrateGyroAxis(gyro, samples, count, 0);
        IntegrateGyroAxis(gyro, samples, count, 1);
        IntegrateGyroAxis(gyro, samples, count, 2);
        gyroX->setText(degrees(gyro.gyroAngle[0], 3));
        gyroY->setText(degrees(gyro.gyroAngle[1], 3));
        gyroZ->setText(degrees(gyro.gyroAngle[2], 3));
    }

    if (spatial->CompassAxes() > 0) {
        compassX->setText(ui::fixedText(spatial->AxisMagneticField(0), 3));
        compassY->setText(ui::fixedText(spatial->AxisMagneticField(1), 3));
        compassZ->setText(ui::fixedText(spatial->AxisMagneticField(2), 3));
        UpdateOrientation();
    }
}

void Form1::zeroGyroBtn_Click() {
    spatial->RezeroGyro();
    // The board needs the time to take its new zero; the window waits for it.
    ui::Sleep(100);
    // Cleared after the wait, so anything added to the angles before then is dropped too. The text
    // boxes are not touched here and show the new angles with the next samples event.
    for (double& angle : gyro.gyroAngle)
        angle = 0;
}

// Called only when the board has a compass. Tilt comes from gravity, and the bearing from the
// magnetic field corrected by that tilt. Either step may give no result, and then the three fields
// and the filter stay as they were.
void Form1::UpdateOrientation() {
    const double a0 = spatial->AxisAcceleration(0);
    const double a1 = spatial->AxisAcceleration(1);
    const double a2 = spatial->AxisAcceleration(2);
    const std::optional<Tilt> tilt = tiltFrom(a0, a1, a2);
    // Without a direction of gravity there is no tilt to compensate for: nothing changes.
    if (!tilt)
        return;

    // Axis 2 is read before axis 1, but bearingFrom takes them in axis order; keep the arguments
    // in mind when changing either.
    const double b0 = spatial->AxisMagneticField(0);
    const double b2 = spatial->AxisMagneticField(2);
    const double b1 = spatial->AxisMagneticField(1);
    const std::optional<double> bearing = bearingFrom(*tilt, b0, b1, b2);
    if (!bearing)
        return;

    // The fields show the filter's mean, not this event's raw values. The element is filled by
    // position: bearing first, then pitch and roll.
    const FilterElement mean = orientation.add({*bearing, tilt->pitch, tilt->roll});
    // Angles are in radians up to here: a mean of pi / 6 is shown as 30.00 degrees.
    const double d = 180 / pi;
    pitchAngleTxt->setText(degrees(d * mean.pitchAngle, 2));
    rollAngleTxt->setText(degrees(d * mean.rollAngle, 2));
    bearingTxt->setText(degrees(d * mean.bearing, 2));
}

void Form1::setUpAccelGraph() {
    AccelGraph->setDrawWidth(2);
    centerX = static_cast<float>(AccelGraph->ScaleWidth() / 2);
    centerY = toInt16(AccelGraph->ScaleHeight() / 2);
    // With the tip on the centre, the first update erases a line of no length instead of one to a
    // stale point.
    tipX = centerX;
    tipY = centerY;
}

// Only the first sample of an event moves the graph.
void Form1::UpdateAccelGraph(const kavlet::SpatialSamples& samples) {
    // Returns before anything is erased, so an event without samples leaves the picture standing.
    if (samples.isEmpty())
        return;
    const kavlet::SpatialSample& first = samples[0];

    // Erase what the last update drew by drawing it again in the background colour.
    AccelGraph->Line(centerX, centerY, static_cast<float>(tipX), tipY, ui::SystemColor::ButtonFace);
    // Must run before zMean is replaced below, because the radius of the old circle is worked out
    // from it.
    eraseZCircle();

    xMean = movingMean(xRing, first.accel[0]);
    yMean = movingMean(yRing, first.accel[1]);
    zMean = movingMean(zRing, first.accel[2]);

    // 1000 twips per g; a positive axis-0 mean points left, a positive axis-1 mean down.
    tipX = centerX - 1000 * xMean;
    // With means of 0.5 and -0.25 the tip lies 500 left of the centre and 250 above it. The
    // vertical coordinate is cut to a 16-bit whole number, the horizontal one is not.
    tipY = toInt16(centerY + 1000 * yMean);

    // The blue 1 g ring is drawn again each time, since the erasing strokes above may have crossed
    // it. The vertical axis follows as a circle whose radius must be positive, hence the sign
    // change: a mean of -0.5 gives a green circle of radius 500, and exactly 0 gives none.
    AccelGraph->Line(centerX, centerY, static_cast<float>(tipX), tipY);
    AccelGraph->Circle(centerX, centerY, 1000, ui::RGB(0, 0, 255));
    if (zMean > 0)
        AccelGraph->Circle(centerX, centerY, static_cast<float>(zMean * 1000), ui::RGB(255, 0, 0));
    else if (zMean < 0)
        AccelGraph->Circle(centerX, centerY, static_cast<float>(-zMean * 1000), ui::RGB(0, 255, 0));
}

// Repeats the radius calculation of the drawing code in UpdateAccelGraph, so the background colour
// lands on the same circle. Change both together, or rings are left behind.
void Form1::eraseZCircle() {
    if (zMean > 0)
        AccelGraph->Circle(centerX, centerY, static_cast<float>(zMean * 1000),
                           ui::SystemColor::ButtonFace);
    else if (zMean < 0)
        AccelGraph->Circle(centerX, centerY, static_cast<float>(-zMean * 1000),
                           ui::SystemColor::ButtonFace);
}

} // namespace tiltview
