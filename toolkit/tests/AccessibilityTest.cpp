/*
 * Builds one form of labels, boxes and arrays for each case and asks QAccessible what a screen
 * reader would be given for it. The form is shown and waited for before the questions begin. One
 * case loads and moves array rows and compares the names; the other takes a label out of the
 * accessible tree and checks its frame's list of children.
 */
#include "toolkit/Accessibility.h"
#include "toolkit/ControlArray.h"
#include "toolkit/Form.h"

#include <QAccessible>
#include <QTest>

#include <gtest/gtest.h>

namespace {

QString nameOf(QWidget* control) {
    return QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name);
}

// Rows of a control array under their headings, with a label on the left of a box.
class Rows : public ui::Form {
public:
    Rows()
        : Form("rows") {
        setClientSize(6000, 4000);
        frame = ui::place(new ui::Frame("frame", this, "Output"), 120, 120, 5500, 3500);
        ui::place(new ui::Label("heading", frame, "Level"), 2600, 200, 800, 255);
        level.setFirst(ui::place(new ui::TextBox({}, frame), 2600, 500, 800, 285));
        // No label stands over this column: it begins at 3600, while the heading spans 2600 to
        // 3400. Its second box is therefore expected to be named by its row alone, "row 2".
        on.setFirst(ui::place(new ui::CheckBox({}, frame), 3600, 500, 375, 375));
        ui::place(new ui::Label("speedLabel", frame, "Speed:"), 240, 2500, 900, 255);
        speed = ui::place(new ui::Slider("speed", frame), 1200, 2440, 2000, 375);
        strip = ui::place(new ui::Label("strip", frame, "strip"), 1200, 2900, 2000, 15);
        own = ui::place(new ui::TextBox("own", frame), 1200, 2950, 2000, 285);
        // The label strip ends at 2915, just above this box at 2950, so the expected name also
        // shows that a name set by code wins over a nearby label.
        own->setAccessibleName("Given by the program");
    }
    ui::Frame* frame = nullptr;
    ui::ControlArray<ui::TextBox> level{"level"};
    ui::ControlArray<ui::CheckBox> on{"on"};
    ui::Slider* speed = nullptr;
    ui::Label* strip = nullptr;
    ui::TextBox* own = nullptr;
};

TEST(AccessibleNames, FollowTheLabelsBesideAndAboveAndTheRowsOfArrays) {
    Rows rows;
    rows.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&rows));
    rows.level.Load(1)->setTop(1500);
    rows.on.Load(1)->setTop(1500);
    // Names follow the moves with the next turn of the event loop.
    QCoreApplication::processEvents();
    // Array indexes count from 0 and the rows in names from 1, so level(1) is "row 2".
    const std::pair<QWidget*, const char*> cases[] = {
        {rows.speed, "Speed:"}, {rows.level(0), "Level, row 1"},    {rows.level(1), "Level, row 2"},
        {rows.on(1), "row 2"},  {rows.own, "Given by the program"},
    };
    for (const auto& [control, name] : cases)
        EXPECT_EQ(nameOf(control).toStdString(), name) << control->objectName().toStdString();
}

TEST(AccessibleTree, AControlKeptOutOfItLeavesItsFrameButNotTheWindow) {
    Rows rows;
    rows.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&rows));
    QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(rows.frame);
    const int before = frame->childCount();
    ui::hideFromScreenReaders(rows.strip);
    EXPECT_EQ(frame->childCount(), before - 1);
    // Index and child must agree both ways, with no gap left where the strip was.
    for (int i = 0; i < frame->childCount(); ++i) {
        EXPECT_NE(frame->child(i)->object(), rows.strip);
        EXPECT_EQ(frame->indexOfChild(frame->child(i)), i);
    }
    EXPECT_EQ(frame->text(QAccessible::Name), "Output");
    EXPECT_EQ(frame->role(), QAccessible::Grouping);
    EXPECT_TRUE(rows.strip->isVisible());
}

} // namespace
