// What a screen reader is told of every window, through Qt's accessibility interfaces: the
// names of the controls without a caption of their own, after the labels beside them.
#include "defaults/BoardDefaults.h"
#include "testing/scenario/Programs.h"
#include "toolkit/Geometry.h"
#include "toolkit/Runtime.h"

#include <QAccessible>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace {

// One expected name. The program is looked up with findProgram, the control is the object name
// that findChild searches for, and the name must match exactly, colon included.
struct Named {
    const char* program;
    const char* control;
    const char* name;
};

// Rows of one program are checked against one shared window, so a new row costs no further wait.
// The indices in object names count from 0 and the channels in the expected names from 1:
// voltageSlider(1) belongs to "Channel 2".
const Named Names[] = {
    {"axisdesk", "VelocitySlider", "Velocity Limit:"},
    {"axisdesk", "AccelSlider", "Acceleration:"},
    {"axisdesk", "PositionSlider", "Position:"},
    {"axisdesk", "CurrentLimSlider", "Current Limit:"},
    {"tiltview", "AccelGraph", "Acceleration graph"},
    {"tiltview", "gyroX", "X:"},
    {"tiltview", "gyroY", "Y:"},
    {"tiltview", "gyroZ", "Z:"},
    {"tiltview", "compassX", "X:"},
    {"tiltview", "compassY", "Y:"},
    {"tiltview", "compassZ", "Z:"},
    {"tiltview", "pitchAngleTxt", "Pitch Angle:"},
    {"tiltview", "rollAngleTxt", "Roll Angle:"},
    {"tiltview", "bearingTxt", "Bearing:"},
    {"pulsedesk", "attachF", "Attached:"},
    {"pulsedesk", "nameF", "Name:"},
    {"pulsedesk", "timeoutF", "Timeout(ms)"},
    {"pulsedesk", "countEventF", "Count Events:"},
    {"pulsedesk", "pulseEventF", "pulses in"},
    {"pulsedesk", "totalTimeF", "Total Time (ms):"},
    {"voltdesk", "attachF", "Attached:"},
    {"voltdesk", "nameF", "Name:"},
    {"voltdesk", "serialF", "Serial No:"},
    {"voltdesk", "numChannelsF", "# Channels:"},
    {"voltdesk", "voltageSlider(0)", "Channel 1"},
    {"voltdesk", "voltageF(0)", "Voltage(V), Channel 1"},
    {"voltdesk", "enable(0)", "Enabled, Channel 1"},
    {"voltdesk", "voltageSlider(1)", "Channel 2"},
    {"voltdesk", "voltageF(1)", "Voltage(V), Channel 2"},
    {"voltdesk", "enable(1)", "Enabled, Channel 2"},
    {"acidview", "sldrPH", "PH:"},
};

// Runs a local event loop instead of sleeping, so timers, queued signals and paint events are
// still delivered while the test waits.
void waitMs(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Failures come back as text in angle brackets, so a missing control shows up in the comparison as
// the reason instead of ending the run on a null pointer.
QString accessibleName(QWidget* window, const QString& control) {
    auto* widget = window->findChild<QWidget*>(control);
    if (!widget)
        return QStringLiteral("<no control %1>").arg(control);
    // Qt keeps the interface in its own cache, so it is not deleted here.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QStringLiteral("<no interface>");
}

// A window captioned "Form1" tells a screen reader which program it is; the strip that paints
// nothing is in the window but not in the tree the screen reader walks.
class AccessibleNames : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the defaults are installed and before a test body creates its first window,
        // so whatever reads the variable from then on finds the temporary directory.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        kavlet::defaults::installBoardDefaults();
    }
    // A member of the fixture outlives the local variables of the test body, so the directory is
    // removed only after the windows are destroyed.
    QTemporaryDir runtime;
};

TEST_F(AccessibleNames, TheFormsCaptionedForm1DescribeTheirProgramAndHideTheirEmptyStrip) {
    for (const auto& [program, description] :
         {std::pair{"pulsedesk", "PulseDesk, frequency counter example"},
          std::pair{"voltdesk", "VoltDesk, analog output example"}}) {
        // The window is never shown here: name, description and children are read from it as
        // created.
        const auto window = kavlet::scenario::findProgram(program)->create();
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(window.get());
        EXPECT_EQ(face->text(QAccessible::Name).toStdString(), "Form1");
        EXPECT_EQ(face->text(QAccessible::Description).toStdString(), description);
        auto* strip = window->findChild<QWidget*>("Label2");
        // Has to end the test on null, because the next statement asks the strip for its parent.
        ASSERT_NE(strip, nullptr);
        QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(strip->parentWidget());
        for (int i = 0; i < frame->childCount(); ++i)
            EXPECT_NE(frame->child(i)->object(), strip) << program;
        // Without this check, a frame that reports no children at all would pass the loop above
        // without one comparison.
        EXPECT_GT(frame->childCount(), 0);
        EXPECT_EQ(strip->height(), ui::twipsToPixelsY(15));
    }
}

TEST_F(AccessibleNames, EachControlWithoutCaptionIsNamedAfterItsLabel) {
    // Owns the windows until the test ends. Looking up a program for the first time inserts a null
    // pointer, which is the sign that its window has still to be created.
    std::map<QString, std::unique_ptr<ui::Form>> windows;
    for (const Named& named : Names) {
        auto& window = windows[named.program];
        if (!window) {
            window = kavlet::scenario::findProgram(named.program)->create();
            window->show();
            waitMs(1200); // the board attaches; voltdesk makes its rows
        }
        EXPECT_EQ(accessibleName(window.get(), named.control).toStdString(), named.name)
            << named.program << " " << named.control;
    }
}

} // namespace
