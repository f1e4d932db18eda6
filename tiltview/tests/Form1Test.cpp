/*
 * Drives the spatial window through a simulated board: a test sets board properties by name,
 * raises attach, detach or sample events, and checks the boxes, messages, board calls and drawing
 * that follow. Gyro angles and the graph take their values from the samples sent with an event,
 * while the compass boxes and the orientation read the board's AxisMagneticField and
 * AxisAcceleration properties, so a test must feed the right one. A drawing hook turns drawing
 * operations into strings collected in `drawn`, and expectations are built with the same helpers.
 * Raised events are queued, so results are read after the event queue has been flushed.
 */
#include "tiltview/Form1.h"
#include "testing/WindowTest.h"
#include "tiltview/Graph.h"
#include "toolkit/PictureBox.h"
#include "toolkit/Widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <algorithm>

namespace {

using kavlet::SpatialSample;
using kavlet::SpatialSamples;
using kavlet::testing::flushEvents;

// Built from the code point, so comparisons don't depend on the encoding in which this source is
// read.
const QString Degree = QString(QChar(0x00B0));

// Rates and accelerations left out are 0 on all three axes, so a test states only the values it
// depends on.
SpatialSample sample(int seconds, int micros, std::array<double, 3> rates = {},
                     std::array<double, 3> accel = {}) {
    SpatialSample s{};
    for (int axis = 0; axis < 3; ++axis) {
        s.gyroRate[axis] = rates[axis];
        s.accel[axis] = accel[axis];
    }
    s.stampSeconds = seconds;
    s.stampMicros = micros;
    return s;
}

// Nine significant digits tell any two different floats apart, so two equal strings of float
// coordinates mean equal coordinates.
QString number(double value) {
    return QString::number(value, 'g', 9);
}

// Expected positions are relative to `cx` and `cy`, which hold the graph's centre only once
// loadAndAttach has run; tests that call load() alone leave them at 0 and must not use them.
class TiltView : public kavlet::testing::WindowTest<tiltview::Form1> {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The hook captures this fixture, so it must be taken out again before the fixture is
        // destroyed; a later drawing operation would otherwise write to a dead object.
        ui::setDrawingHook([this](const ui::PictureBox&, const ui::DrawingOperation& op) {
            switch (op.kind) {
            case ui::DrawingOperation::Kind::DrawWidth:
                drawn << QString("width %1").arg(op.drawWidth);
                break;
            case ui::DrawingOperation::Kind::Line:
                drawn << line(op.x1, op.y1, op.x2, op.y2, op.color.name());
                break;
            case ui::DrawingOperation::Kind::Circle:
                drawn << circle(op.radius, op.color.name(), op.x1, op.y1);
                break;
            }
        });
    }
    void TearDown() override {
        // Removed ahead of the base class's teardown, so that nothing drawn from here on is
        // recorded.
        ui::setDrawingHook({});
        WindowTest::TearDown();
    }

    // A board with three axes of each kind, attached after the window loaded.
    void loadAndAttach() {
        board("spatial").set("AccelAxes", 3);
        board("spatial").set("GyroAxes", 3);
        board("spatial").set("CompassAxes", 3);
        board("spatial").set("SerialNumber", 4711);
        load();
        board("spatial").attach();
        flushEvents();
        // The types match the window's own centerX and centerY: x stays a float, while y is
        // rounded to a 16-bit integer. Computing either differently could shift an expected
        // coordinate by a fraction and break the string comparison.
        cx = static_cast<float>(ctl<ui::PictureBox>("AccelGraph")->ScaleWidth() / 2);
        cy = tiltview::toInt16(ctl<ui::PictureBox>("AccelGraph")->ScaleHeight() / 2);
    }
    // Sets what the orientation reads from the board. The graph is not affected, since it averages
    // the accelerations inside the samples.
    void setAcceleration(double a0, double a1, double a2) {
        board("spatial").set("AxisAcceleration[0]", a0);
        board("spatial").set("AxisAcceleration[1]", a1);
        board("spatial").set("AxisAcceleration[2]", a2);
    }
    void setField(double b0, double b1, double b2) {
        board("spatial").set("AxisMagneticField[0]", b0);
        board("spatial").set("AxisMagneticField[1]", b1);
        board("spatial").set("AxisMagneticField[2]", b2);
    }
    // The count travels apart from the samples, so a test can make the two disagree. The flush
    // delivers the queued event before the caller looks at the window.
    void samplesReady(const SpatialSamples& samples, int count) {
        board("spatial").raise("OnSamplesReady", {QVariant::fromValue(samples), count});
        flushEvents();
    }
    void samplesReady(const SpatialSamples& samples) {
        samplesReady(samples, static_cast<int>(samples.size()));
    }

    QString text(const char* name) { return ctl<ui::TextBox>(name)->Text(); }
    QString caption(const char* name) { return ctl<ui::Label>(name)->Caption(); }
    QStringList texts(std::initializer_list<const char*> names) {
        QStringList all;
        for (const char* name : names)
            all << text(name);
        return all;
    }
    // The reads of the board, as "Member" or "Member[index]", in order.
    QStringList reads() const {
        QStringList all;
        for (const kavlet::testing::Call& call : backend.calls())
            if (call.op == "get")
                all << (call.index ? QString("%1[%2]").arg(call.member).arg(*call.index)
                                   : call.member);
        return all;
    }

    static QString line(float x1, float y1, float x2, float y2, const QString& color) {
        return QString("line %1,%2 %3,%4 %5")
            .arg(number(x1), number(y1), number(x2), number(y2), color);
    }
    QString circle(float r, const QString& color, float x, float y) const {
        return QString("circle %1,%2 r%3 %4").arg(number(x), number(y), number(r), color);
    }
    QString circle(float r, const QString& color) const { return circle(r, color, cx, cy); }
    // Graph lines start at the centre. The end is narrowed to float here because the recorded
    // operation is formatted from floats too.
    QString lineTo(double x, double y, const QString& color = "foreground") const {
        return line(cx, cy, static_cast<float>(x), static_cast<float>(y), color);
    }

    // Grows over the whole test, including the width set at attach; clear it before an event whose
    // operations are to be checked from index 0.
    QStringList drawn;
    float cx = 0;
    qint16 cy = 0;
};

TEST_F(TiltView, LoadShowsTheWaitingStateAndOpensTheDevice) {
    load();
    EXPECT_EQ(window->Caption(), "Spatial Example");
    EXPECT_EQ(window->Width(), 5790);
    EXPECT_EQ(window->Height(), 7950);
    EXPECT_EQ(caption("lblMessage"), "Attach a KavletSpatial");
    EXPECT_EQ(caption("lblSerialNumber"), "Serial Number");
    // Loading makes one board call, Open, and reads nothing. This is an ASSERT because the next
    // lines index into the list.
    ASSERT_EQ(backend.calls().size(), 1u);
    EXPECT_EQ(backend.calls()[0].op, "call");
    EXPECT_EQ(backend.calls()[0].member, "Open");
    EXPECT_TRUE(drawn.isEmpty()) << drawn.join('\n').toStdString();
}

TEST_F(TiltView, TheControlsSitWhereTheDesignPutsThem) {
    load();
    struct Place {
        const char* name;
        double left, top, width, height;
        const char* frame;
    };
    for (const Place& p : {Place{"AccelGraph", 120, 480, 5535, 3615, nullptr},
                           Place{"gyroZ", 480, 960, 1575, 285, "gyroData"},
                           Place{"zeroGyroBtn", 2400, 4920, 855, 375, nullptr},
                           Place{"bearingTxt", 3600, 960, 1815, 285, "Frame1"},
                           Place{"Label8", 2520, 600, 975, 255, "Frame1"}}) {
        // A cross-cast from the widget to its placement interface. It gives null both when no
        // child has that name and when the child is not a placed control, and the ASSERT catches
        // either.
        auto* placed = dynamic_cast<ui::Placed*>(window->findChild<QWidget*>(p.name));
        ASSERT_NE(placed, nullptr) << p.name;
        EXPECT_EQ(placed->Left(), p.left) << p.name;
        EXPECT_EQ(placed->Top(), p.top) << p.name;
        EXPECT_EQ(placed->Width(), p.width) << p.name;
        EXPECT_EQ(placed->Height(), p.height) << p.name;
        // A null frame in the table means that the control sits directly on the window, whose
        // object name is "Form1".
        EXPECT_EQ(placed->widget()->parentWidget()->objectName(), p.frame ? p.frame : "Form1");
    }
    EXPECT_EQ(ctl<ui::Frame>("Frame1")->Caption(), "Compass Data");
    EXPECT_EQ(caption("Label7"), "Pitch Angle:");
    EXPECT_EQ(texts({"gyroX", "compassX", "pitchAngleTxt"}), QStringList({"", "", ""}));
}

TEST_F(TiltView, AttachShowsTheSerialNumberAndDetachClearsItWithATrailingBlank) {
    loadAndAttach();
    EXPECT_EQ(caption("lblMessage"), "KavletSpatial Attached");
    EXPECT_EQ(caption("lblSerialNumber"), "SerialNumber : 4711");
    EXPECT_EQ(drawn, QStringList({"width 2"})); // the graph is set up, nothing is drawn yet
    board("spatial").detach();
    flushEvents();
    // The blank at the end is part of the expected text and sets it apart from the caption shown
    // after loading.
    EXPECT_EQ(caption("lblMessage"), "Attach a KavletSpatial ");
    EXPECT_EQ(caption("lblSerialNumber"), "");
}

TEST_F(TiltView, GyroAnglesShowThreeDecimalsAndTheDegreeSign) {
    loadAndAttach();
    // The first sample only records its time; the second comes 10 ms later, so the angles are
    // 1234.56 * 0.01 = 12.3456, shown as 12.346, and -90 * 0.01 = -0.9.
    samplesReady({sample(0, 0, {1234.56, -90, 0}), sample(0, 10000, {1234.56, -90, 0})});
    EXPECT_EQ(texts({"gyroX", "gyroY", "gyroZ"}),
              QStringList({"12.346" + Degree, "-0.900" + Degree, "0.000" + Degree}));
}

TEST_F(TiltView, GyroIntegrationCarriesAcrossEvents) {
    loadAndAttach();
    samplesReady({sample(1, 990000, {0, 0, 90})});
    EXPECT_EQ(text("gyroZ"), "0.000" + Degree); // the first sample only records its time
    // The stamps are 1990, 2000 and 2010 ms. The first interval spans two events and a change of
    // second, so the result is 90 * 0.01 twice, or 1.8; losing the stamp between events would give
    // 0.9.
    samplesReady({sample(2, 0, {0, 0, 90}), sample(2, 10000, {0, 0, 90})});
    EXPECT_EQ(text("gyroZ"), "1.800" + Degree);
}

TEST_F(TiltView, TheCompassFieldShowsThreeDecimalsWithoutAUnit) {
    loadAndAttach();
    setAcceleration(0, 0, 1);
    setField(-0.25, 0.5, 1234.5678);
    samplesReady({sample(0, 0)});
    EXPECT_EQ(texts({"compassX", "compassY", "compassZ"}),
              QStringList({"-0.250", "0.500", "1234.568"}));
}

TEST_F(TiltView, TheWorkedExampleShowsPitchRollAndBearing) {
    loadAndAttach();
    // The acceleration's length is the square root of 0.93, about 0.9644. Dividing gives 0.5 /
    // 0.9644 = 0.5185 and 0.2 / 0.9644 = 0.2074, whose arcsines are 31.23 and 11.97 degrees. The
    // bearing is the filter's first entry, so its mean is the value itself.
    setAcceleration(0.5, 0.2, 0.8);
    setField(0.1, 0.2, 0.3);
    samplesReady({sample(0, 0)});
    EXPECT_EQ(texts({"pitchAngleTxt", "rollAngleTxt", "bearingTxt"}),
              QStringList({"31.23" + Degree, "11.97" + Degree, "326.55" + Degree}));
}

TEST_F(TiltView, EveryEventReadsTheGatesThenTheFieldThenWhatTheOrientationNeeds) {
    loadAndAttach();
    // Drops the calls made by loading and attaching, so the list below holds one event's reads.
    // The field is read twice, for the boxes and again for the bearing, the second time in the
    // order 0, 2, 1. The order matters because a failing read stops whatever comes after it.
    backend.clearCalls();
    setAcceleration(0, 0, 1);
    samplesReady({sample(0, 0)});
    EXPECT_EQ(reads(),
              QStringList({"AccelAxes", "GyroAxes", "CompassAxes", "AxisMagneticField[0]",
                           "AxisMagneticField[1]", "AxisMagneticField[2]", "AxisAcceleration[0]",
                           "AxisAcceleration[1]", "AxisAcceleration[2]", "AxisMagneticField[0]",
                           "AxisMagneticField[2]", "AxisMagneticField[1]"}));
}

TEST_F(TiltView, EachGateIsReadAfreshOnEveryEvent) {
    board("spatial").set("SerialNumber", 1);
    load();
    board("spatial").attach();
    flushEvents();
    setAcceleration(0, 0, 1);
    setField(0.2, 0, 0.4);
    const SpatialSamples two{sample(0, 0, {90, 0, 0}, {0, 0, 1}),
                             sample(0, 10000, {90, 0, 0}, {0, 0, 1})};

    samplesReady(two); // a board that reports no axes at all
    EXPECT_EQ(texts({"gyroX", "compassX", "pitchAngleTxt", "bearingTxt"}),
              QStringList({"", "", "", ""}));
    EXPECT_EQ(drawn, QStringList({"width 2"}));

    // The compass gate alone opens both the field boxes and the orientation, even though the board
    // still reports no acceleration axes. The graph stays shut, so `drawn` keeps only the width
    // set at attach.
    board("spatial").set("CompassAxes", 3);
    samplesReady(two);
    EXPECT_EQ(text("compassX"), "0.200");
    EXPECT_EQ(text("bearingTxt"), "90.00" + Degree);
    EXPECT_EQ(text("gyroX"), "");
    EXPECT_EQ(drawn.size(), 1);

    board("spatial").set("GyroAxes", 3);
    // A negative count closes the gate just as 0 does. The field is changed as well, so an event
    // that slipped through would show -0.200 in compassX.
    board("spatial").set("CompassAxes", -1);
    board("spatial").set("AccelAxes", 3);
    setField(-0.2, 0, 0.4);
    samplesReady(two);
    EXPECT_EQ(text("gyroX"), "0.900" + Degree);
    EXPECT_EQ(text("compassX"), "0.200"); // left as it was
    EXPECT_EQ(text("bearingTxt"), "90.00" + Degree);
    EXPECT_GT(drawn.size(), 1);
    // Three events, one read each: the count is not kept from one event to the next.
    EXPECT_EQ(calls("get", "AccelAxes").size(), 3u);
}

// Each gate's count is converted to a 32-bit integer by R(x): 0.4 gives 0, 0.6 gives 1.
TEST_F(TiltView, AFractionalAxisCountIsRoundedBeforeItsGate) {
    // A tie goes to the even neighbour, which for 1111.5 is 1112, upwards; the 0.5 below goes down
    // to 0.
    board("spatial").set("SerialNumber", 1111.5);
    board("spatial").set("AccelAxes", 0.4);
    board("spatial").set("GyroAxes", 0.5);
    board("spatial").set("CompassAxes", 0.6);
    load();
    board("spatial").attach();
    flushEvents();
    EXPECT_EQ(caption("lblSerialNumber"), "SerialNumber : 1112");
    setAcceleration(0, 0, 1);
    setField(0.2, 0, 0.4);
    samplesReady({sample(0, 0, {90, 0, 0}, {0, 0, 1}), sample(0, 10000, {90, 0, 0}, {0, 0, 1})});
    EXPECT_EQ(messages, QStringList());
    EXPECT_EQ(text("compassX"), "0.200");
    EXPECT_EQ(text("bearingTxt"), "90.00" + Degree);
    EXPECT_EQ(text("gyroX"), ""); // 0.5 is a half: to the even 0
    EXPECT_EQ(drawn, QStringList({"width 2"}));
}

TEST_F(TiltView, NoAccelerationLeavesTheAnglesAsTheyWere) {
    loadAndAttach();
    setAcceleration(0.5, 0.2, 0.8);
    setField(0.1, 0.2, 0.3);
    samplesReady({sample(0, 0)});
    // An all-zero acceleration has no direction, so no tilt and no bearing can be worked out. The
    // field boxes don't depend on it and still take the new reading.
    setAcceleration(0, 0, 0);
    setField(0.3, 0.1, 0.2);
    samplesReady({sample(0, 8000)});
    EXPECT_EQ(texts({"pitchAngleTxt", "rollAngleTxt", "bearingTxt"}),
              QStringList({"31.23" + Degree, "11.97" + Degree, "326.55" + Degree}));
    EXPECT_EQ(text("compassX"), "0.300");
    // The filter took nothing: the next good reading is averaged with the first one only.
    setAcceleration(0.5, 0.2, 0.8);
    setField(0.1, 0.2, 0.3);
    samplesReady({sample(0, 16000)});
    EXPECT_EQ(text("bearingTxt"), "326.55" + Degree);
}

TEST_F(TiltView, ZeroGyroRezeroesTheBoardAndTheAnglesButNotTheBoxes) {
    loadAndAttach();
    samplesReady({sample(0, 0, {100, 200, 300}), sample(0, 100000, {100, 200, 300})});
    EXPECT_EQ(text("gyroX"), "10.000" + Degree);
    backend.clearCalls();
    ctl<ui::CommandButton>("zeroGyroBtn")->click();
    // One click makes one board call; the window's own angles are zeroed without reading anything
    // back.
    ASSERT_EQ(backend.calls().size(), 1u);
    EXPECT_EQ(backend.calls()[0].member, "RezeroGyro");
    EXPECT_EQ(text("gyroX"), "10.000" + Degree); // kept until the next data event
    // The next event starts from 0 plus the turn since the last sample before the click.
    samplesReady({sample(0, 150000, {100, 200, 300})});
    // The sample comes 50 ms after the last one before the click, so axis 0 shows 100 * 0.05 = 5.
    // Zeroing keeps the time stamps; if it cleared them, this sample would only record its time
    // and show 0.
    EXPECT_EQ(texts({"gyroX", "gyroY", "gyroZ"}),
              QStringList({"5.000" + Degree, "10.000" + Degree, "15.000" + Degree}));
}

TEST_F(TiltView, ZeroGyroOnAnAbsentBoardReportsItAndKeepsTheAngles) {
    loadAndAttach();
    samplesReady({sample(0, 0, {100, 0, 0}), sample(0, 100000, {100, 0, 0})});
    board("spatial").detach();
    flushEvents();
    ctl<ui::CommandButton>("zeroGyroBtn")->click();
    EXPECT_EQ(messages, QStringList({"Device is not attached"}));
    // Makes the board present again without raising an attach event, which would reset the gyro.
    // The angle thus goes on from the kept 10 degrees: 10 + 100 * 0.1 = 20.
    board("spatial").setAttached(true);
    samplesReady({sample(0, 200000, {100, 0, 0})});
    EXPECT_EQ(text("gyroX"), "20.000" + Degree);
}

// The default error report's open boxes, as a person would see them.
QList<QMessageBox*> openBoxes() {
    QList<QMessageBox*> boxes;
    // Searches all of the application's widgets, since a box need not be a child of the window,
    // and counts only visible ones, as a closed box may not have been deleted yet.
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            boxes.append(box);
    return boxes;
}

// An unplug storm: every sample batch that arrives while the board is gone fails. With real
// message boxes, the ones that fail while the first box is open are counted in it; no
// second box, and no second modal loop, opens.
TEST_F(TiltView, FailuresWhileTheErrorBoxIsOpenAreCountedInItAndOpenNoOtherBox) {
    loadAndAttach();
    board("spatial").detach();
    flushEvents();
    ui::setMessageHook({});

    QString awaited; // the text at which the user answers the box
    QStringList answered;
    qsizetype mostBoxes = 0;
    QElapsedTimer clock;
    clock.start();
    QTimer user;
    user.setInterval(5);
    // The timer keeps firing inside the box's own modal loop, so it can answer the box while the
    // flush below is still waiting for it to close.
    QObject::connect(&user, &QTimer::timeout, [&] {
        const QList<QMessageBox*> boxes = openBoxes();
        mostBoxes = std::max(mostBoxes, boxes.size());
        // Past the deadline every box is answered at once, so a fault cannot hang the test.
        if (boxes.isEmpty() || (boxes.back()->text() != awaited && clock.elapsed() < 5000))
            return;
        answered.append(boxes.back()->text());
        boxes.back()->button(QMessageBox::Ok)->click();
    });
    user.start();

    // 200 events fail: one opens the box and 199 are counted in it. The text is set before the
    // flush because the timer compares against it by reference.
    awaited = "Device is not attached\n\nand 199 more";
    for (int i = 0; i < 200; ++i)
        board("spatial").raise("OnSamplesReady", {QVariant::fromValue(SpatialSamples{}), 0});
    flushEvents();
    // Joining the answers checks their number too: a second box would add a separator and another
    // text.
    EXPECT_EQ(answered.join(" | "), awaited);
    EXPECT_EQ(mostBoxes, 1);

    // After the storm, the next failure has a box of its own again, just as the first one.
    answered.clear();
    awaited = "Device is not attached";
    board("spatial").raise("OnSamplesReady", {QVariant::fromValue(SpatialSamples{}), 0});
    flushEvents();
    EXPECT_EQ(answered.join(" | "), awaited);
    EXPECT_EQ(openBoxes().size(), 0);
}

TEST_F(TiltView, ReattachKeepsTheBoxesAndRestartsTheGyro) {
    loadAndAttach();
    setAcceleration(0, 0, 1);
    setField(0.2, 0.2, 0.4);
    samplesReady({sample(0, 0, {90, 0, 0}), sample(0, 10000, {90, 0, 0})});
    const QStringList shown = texts({"gyroX", "compassX", "bearingTxt"});
    EXPECT_EQ(shown, QStringList({"0.900" + Degree, "0.200", "45.00" + Degree}));
    board("spatial").detach();
    board("spatial").attach();
    flushEvents();
    EXPECT_EQ(texts({"gyroX", "compassX", "bearingTxt"}), shown);
    // This sample only records its time. Had the old stamp survived the new attach, the 4.99
    // seconds since it would have added 90 * 4.99 = 449.1 degrees.
    samplesReady({sample(5, 0, {90, 0, 0})});
    EXPECT_EQ(text("gyroX"), "0.000" + Degree);
}

TEST_F(TiltView, AFailingReadIsReportedAndStopsTheRestOfTheEvent) {
    loadAndAttach();
    setAcceleration(0, 0, 1);
    setField(0.2, 0.2, 0.4);
    board("spatial").fail("AxisMagneticField[2]", "Compass fault");
    samplesReady({sample(0, 0)});
    EXPECT_EQ(messages, QStringList({"Compass fault"}));
    // Each field box is filled right after its own read, so the first two keep their new values
    // when the third read fails, and the bearing is not reached.
    EXPECT_EQ(texts({"compassX", "compassY", "compassZ", "bearingTxt"}),
              QStringList({"0.200", "0.200", "", ""}));
}

TEST_F(TiltView, TheGraphsFirstUpdateDrawsTheMeansOfElementZero) {
    loadAndAttach();
    drawn.clear();
    // Means divide by six from the start: 0.6 / 6 = 0.1, -0.3 / 6 = -0.05 and 1.2 / 6 = 0.2, drawn
    // at 1000 per unit as 100 left, 50 up and radius 200. The second sample's fives would show if
    // it were used.
    samplesReady({sample(0, 0, {}, {0.6, -0.3, 1.2}), sample(0, 8000, {}, {5, 5, 5})});
    EXPECT_EQ(drawn, QStringList({lineTo(cx, cy, "buttonface"), lineTo(cx - 100.0, cy - 50),
                                  circle(1000, "#0000ff"), circle(200, "#ff0000")}));
}

TEST_F(TiltView, TheAxisTwoCircleChangesColourWithItsSign) {
    loadAndAttach();
    samplesReady({sample(0, 0, {}, {0, 0, 0.6})});
    drawn.clear();
    // The sum is 0.6 - 1.2 = -0.6, so the mean goes from 0.1 to -0.1: the radius stays 100 and the
    // colour turns from red to green.
    samplesReady({sample(0, 8000, {}, {0, 0, -1.2})});
    // The erase takes the previous radius; the new mean is -0.1.
    EXPECT_EQ(drawn,
              QStringList({lineTo(cx, cy, "buttonface"), circle(100, "buttonface"), lineTo(cx, cy),
                           circle(1000, "#0000ff"), circle(100, "#00ff00")}));
    drawn.clear();
    // A zero reading adds nothing and pushes nothing out of the six yet, so the mean stays -0.1.
    samplesReady({sample(0, 16000, {}, {0, 0, 0})});
    EXPECT_EQ(drawn.mid(0, 2),
              QStringList({lineTo(cx, cy, "buttonface"), circle(100, "buttonface")}));
    EXPECT_EQ(drawn.last(), circle(100, "#00ff00"));
}

TEST_F(TiltView, AZeroMeanDrawsNoCircleAndTheNextUpdateErasesNone) {
    loadAndAttach();
    drawn.clear();
    // Axis 0 averages 0.1 and then 1.2 / 6 = 0.2, so the tip moves from 100 to 200 left, and the
    // second update erases the line to the first tip.
    samplesReady({sample(0, 0, {}, {0.6, 0, 0})});
    samplesReady({sample(0, 8000, {}, {0.6, 0, 0})});
    EXPECT_EQ(drawn, QStringList({lineTo(cx, cy, "buttonface"), lineTo(cx - 100.0, cy),
                                  circle(1000, "#0000ff"), lineTo(cx - 100.0, cy, "buttonface"),
                                  lineTo(cx - 200.0, cy), circle(1000, "#0000ff")}));
}

TEST_F(TiltView, AfterReattachTheFirstUpdateErasesALineFromTheCentreToTheCentre) {
    loadAndAttach();
    samplesReady({sample(0, 0, {}, {0.6, 0.6, 0})});
    board("spatial").detach();
    board("spatial").attach();
    flushEvents();
    drawn.clear();
    samplesReady({sample(0, 8000, {}, {0.6, 0.6, 0})});
    ASSERT_FALSE(drawn.isEmpty());
    EXPECT_EQ(drawn[0], lineTo(cx, cy, "buttonface"));
    // Attaching puts the remembered tip back at the centre but keeps the rings: two readings of
    // 0.6 give a mean of 0.2, hence 200.
    EXPECT_EQ(drawn[1], lineTo(cx - 200.0, cy + 200)); // the means went on
}

TEST_F(TiltView, ALineEndBeyondSixteenBitsIsClamped) {
    loadAndAttach();
    drawn.clear();
    // The mean is about 166667, far past the 16-bit range once scaled, so the end stops at 32767.
    // The next update erases to that same clamped value, which is the one that was drawn.
    samplesReady({sample(0, 0, {}, {0, 1e6, 0})});
    EXPECT_EQ(drawn[1], lineTo(cx, 32767));
    samplesReady({sample(0, 8000, {}, {0, -1e9, 0})});
    EXPECT_EQ(drawn[3], lineTo(cx, 32767, "buttonface"));
    EXPECT_EQ(drawn[4], lineTo(cx, -32768));
}

TEST_F(TiltView, ACountBeyondTheSamplesUsesOnlyThoseThatCame) {
    loadAndAttach();
    // Two samples 10 ms apart give 100 * 0.01 = 1 degree, whatever the count claims. Below, an
    // empty batch must not reach for element 0, and a count of 0 leaves the angle alone although a
    // sample came.
    samplesReady({sample(0, 0, {100, 0, 0}), sample(0, 10000, {100, 0, 0})}, 40000);
    EXPECT_EQ(text("gyroX"), "1.000" + Degree);
    drawn.clear();
    samplesReady({}, 5);
    EXPECT_TRUE(drawn.isEmpty());
    EXPECT_EQ(text("gyroX"), "1.000" + Degree);
    samplesReady({sample(0, 20000, {100, 0, 0})}, 0);
    EXPECT_EQ(text("gyroX"), "1.000" + Degree);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST_F(TiltView, OnTheScreenEveryEventsValuesReadBackAtOnceAndTheLastOnesAreShown) {
    loadAndAttach();
    window->show();
    // The checks below compare pixels on the screen, which mean nothing until the window is really
    // visible.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    setAcceleration(0.5, 0.2, 0.8);
    for (int i = 0; i < 40; ++i) {
        setField(0.1 + i * 0.001, 0.2, 0.3);
        samplesReady({sample(0, i * 8000, {100, 0, 0})});
        // Samples are 8 ms apart, so each event after the first adds 100 * 0.008 = 0.8 degrees.
        // The text must read back at once, even if the screen has yet to catch up.
        EXPECT_EQ(text("gyroX"), QString::number(0.8 * i, 'f', 3) + Degree) << i;
        EXPECT_EQ(text("compassX"), QString::number(0.1 + i * 0.001, 'f', 3)) << i;
    }
    EXPECT_EQ(text("compassX"), "0.139");
    // The window's next frame shows the last texts.
    QTest::qWait(2 * ui::FramePace::FrameMs);
    for (const char* name : {"gyroX", "gyroY", "gyroZ", "compassX", "compassY", "compassZ",
                             "pitchAngleTxt", "rollAngleTxt", "bearingTxt"}) {
        auto* box = ctl<ui::TextBox>(name);
        // The window's screen shows the box as it is, inside its border (through which the
        // frame's background shows).
        const QRect inside = box->rect().adjusted(3, 3, -3, -3);
        // Both images are converted to the same pixel format, so that comparing them compares only
        // their colours.
        const auto own = [&] {
            return box->grab(inside).toImage().convertToFormat(QImage::Format_RGB32);
        };
        const auto shown = [&] {
            const QPoint at = box->mapTo(window.get(), inside.topLeft());
            const QImage screen =
                window->screen()
                    ->grabWindow(window->winId(), at.x(), at.y(), inside.width(), inside.height())
                    .toImage()
                    .convertToFormat(QImage::Format_RGB32);
            return screen == own();
        };
        // Polls, because the screen takes up a repaint some time after the window has made it.
        EXPECT_TRUE(QTest::qWaitFor(shown, 5000)) << name;
        // That is the box with its last text: the line edit, which takes it before anything
        // else the box handles, looks the same holding it.
        const QImage before = own();
        QEvent other(QEvent::ToolTipChange);
        QCoreApplication::sendEvent(box, &other);
        // The qualified call reads what the underlying line edit holds, whereas Text() gives the
        // control's own latest value; after the event the two must agree.
        EXPECT_EQ(box->QLineEdit::text(), box->Text()) << name;
        EXPECT_EQ(own(), before) << name;
    }
}

TEST_F(TiltView, UnloadHandlesPendingEventsThenCloses) {
    loadAndAttach();
    samplesReady({sample(0, 0, {100, 0, 0})});
    backend.clearCalls();
    // Raised without a flush, so the event is still queued when the window closes. Only handling
    // it during unload can bring the angle to 100 * 0.03 = 3 degrees, and Close must come after
    // the reads which that event makes.
    board("spatial").raise("OnSamplesReady",
                           {QVariant::fromValue(SpatialSamples{sample(0, 30000, {100, 0, 0})}), 1});
    window->close();
    EXPECT_EQ(text("gyroX"), "3.000" + Degree);
    ASSERT_FALSE(backend.calls().empty());
    EXPECT_EQ(backend.calls().back().member, "Close");
    EXPECT_EQ(calls("call", "Close").size(), 1u);
}

} // namespace
