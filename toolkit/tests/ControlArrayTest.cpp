/*
 * Exercises ui::ControlArray on a small form, Rows, whose frame carries element 0 of four arrays.
 * The tests cover how elements are named, which settings Load takes over from element 0, how
 * handlers learn the index of the element that fired, and which calls are refused. Rows' handlers
 * append to a log, so both the calls and their order can be compared. The fixture builds a new
 * Rows for each test and collects message texts through the toolkit's message hook.
 */
#include "toolkit/ControlArray.h"
#include "contract/Error.h"
#include "toolkit/Form.h"
#include "toolkit/Style.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

// A window with one frame holding element 0 of four arrays, as a designer would lay it out.
class Rows : public ui::Form {
public:
    // setFirst has to come before any access by index, because it supplies element 0. The font,
    // range, step, colour and lock settings made here are the design that later tests expect Load
    // to repeat.
    Rows()
        : Form("rows") {
        setClientSize(4875, 4860);
        frame = ui::place(new ui::Frame("frame", this, "Channel Output"), 175, 3240, 4455, 1455);
        captions.setFirst(ui::place(new ui::Label("", frame, "Channel 1"), 240, 460, 1665, 255));
        captions(0)->setFont(ui::msSansSerif(8.25, true));
        sliders.setFirst(ui::place(new ui::Slider("", frame), 360, 720, 2055, 675));
        sliders(0)->setRange(0, 10);
        sliders(0)->setSmallChange(1);
        sliders(0)->setLargeChange(5);
        sliders(0)->setTickFrequency(500);
        boxes.setFirst(ui::place(new ui::TextBox("", frame), 2780, 850, 600, 285));
        ui::setBackColor(boxes(0), ui::SystemColor::ButtonFace);
        boxes(0)->setLocked(true);
        boxes(0)->setText("0");
        checks.setFirst(ui::place(new ui::CheckBox("", frame, "On"), 3800, 850, 375, 375));
    }

    void moved(int index) { log << QString("moved %1").arg(index); }
    // Writes one line before the possible throw and one after it, so a "clicked" without its
    // "done" shows that the handler was cut short.
    void clicked(int index) {
        log << QString("clicked %1").arg(index);
        if (failing)
            throw kavlet::DeviceError("KavletCOM.KavletAnalog", "Device is not attached");
        log << QString("done %1").arg(index);
    }

    ui::Frame* frame = nullptr;
    // The text given to an array is the base of its elements' names: element 1 here is
    // channelNumL(1).
    ui::ControlArray<ui::Label> captions{"channelNumL"};
    ui::ControlArray<ui::Slider> sliders{"voltageSlider"};
    ui::ControlArray<ui::TextBox> boxes{"voltageF"};
    ui::ControlArray<ui::CheckBox> checks{"enable"};
    QStringList log;
    bool failing = false;
};

class ControlArray : public ::testing::Test {
protected:
    void SetUp() override {
        // The hook captures the fixture, so TearDown must replace it before the fixture is
        // destroyed, or a later message would reach a dead object.
        ui::setMessageHook([this](const QString&, const QString& text) { messages << text; });
    }
    void TearDown() override { ui::setMessageHook({}); }

    Rows rows;
    QStringList messages;
};

TEST_F(ControlArray, ElementsAreNamedByTheirIndex) {
    rows.captions.Load(1);
    rows.captions.Load(2);
    EXPECT_EQ(rows.captions.Count(), 3);
    for (int i = 0; i < 3; ++i) {
        const QString name = QString("channelNumL(%1)").arg(i);
        EXPECT_EQ(rows.captions(i)->objectName(), name);
        // Looks the element up through the form's object tree as well, which shows that the name
        // is set on the widget itself and that the widget belongs to the form.
        EXPECT_EQ(rows.findChild<ui::Label*>(name), rows.captions(i));
    }
}

TEST_F(ControlArray, ANewElementTakesOverTheFirstOnesDesignAndStartsHidden) {
    ui::Label* label = rows.captions.Load(1);
    EXPECT_EQ(label->parentWidget(), rows.frame);
    // The new element lies exactly over the first one, so a caller has to move it as well as show
    // it.
    EXPECT_EQ(label->Left(), 240);
    EXPECT_EQ(label->Width(), 1665);
    EXPECT_EQ(label->Height(), 255);
    EXPECT_TRUE(label->font().bold());
    EXPECT_EQ(label->font().pointSizeF(), 8.25);
    EXPECT_FALSE(label->Visible());
    EXPECT_TRUE(label->Enabled());

    ui::Slider* slider = rows.sliders.Load(1);
    EXPECT_EQ(slider->orientation(), Qt::Horizontal);
    EXPECT_EQ(slider->SmallChange(), 1);
    EXPECT_EQ(slider->LargeChange(), 5);
    EXPECT_EQ(slider->TickFrequency(), 500);
    EXPECT_EQ(slider->Min(), 0);
    EXPECT_EQ(slider->Max(), 10);
    EXPECT_EQ(slider->Width(), 2055);
    EXPECT_EQ(slider->Height(), 675);
    EXPECT_FALSE(slider->Visible());

    ui::TextBox* box = rows.boxes.Load(1);
    EXPECT_TRUE(box->Locked());
    EXPECT_TRUE(box->autoFillBackground());
    // Compared with element 0 and not with a fixed colour, as the system colour may differ between
    // desktops.
    EXPECT_EQ(box->palette().color(QPalette::Base), rows.boxes(0)->palette().color(QPalette::Base));
    EXPECT_EQ(box->Left(), 2780);
    EXPECT_EQ(box->Width(), 600);
    EXPECT_FALSE(box->Visible());
}

TEST_F(ControlArray, ANewElementDoesNotTakeOverTheFirstOnesState) {
    rows.checks(0)->setValue(true);
    rows.sliders(0)->setValue(7);
    rows.boxes(0)->setText("2.5");
    // Connected only after element 0 was checked, and the log is cleared too. Click also runs on
    // changes made by code, so an entry found at the end could only come from the loading below.
    rows.checks.connectHandler(&ui::CheckBox::Click, &rows, &Rows::clicked);
    rows.log.clear();

    ui::CheckBox* check = rows.checks.Load(1);
    EXPECT_EQ(check->Caption(), "On");
    EXPECT_FALSE(check->Value());
    EXPECT_EQ(rows.sliders.Load(1)->Value(), 0);
    EXPECT_EQ(rows.boxes.Load(1)->Text(), "");
    EXPECT_TRUE(rows.log.isEmpty()) << rows.log.join(", ").toStdString();
}

// Load takes over element 0's own enabled setting. The label's element 0 was never disabled
// itself, so its copy reports enabled even though the frame around both is disabled.
TEST_F(ControlArray, ANewElementOfADisabledFirstOneIsDisabled) {
    rows.sliders(0)->setEnabled(false);
    EXPECT_FALSE(rows.sliders.Load(1)->Enabled());
    rows.frame->setEnabled(false); // the frame's setting is not the element's
    EXPECT_TRUE(rows.captions.Load(1)->Enabled());
}

TEST_F(ControlArray, ShownElementsAppearInAShownWindow) {
    rows.show();
    // A child counts as visible to Qt only once its window is shown, so isVisible() would prove
    // nothing before this point.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&rows));
    ui::Label* label = rows.captions.Load(1);
    EXPECT_FALSE(label->isVisible());
    label->setVisible(true);
    label->setTop(1460);
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->Top(), 1460);
    // Top() returns the twips that were set, while the widget's geometry is in pixels, hence the
    // conversion.
    EXPECT_EQ(label->geometry().top(), ui::twipsToPixelsY(1460));
}

TEST_F(ControlArray, HandlersReceiveTheIndexOfEveryElementMadeBeforeOrAfter) {
    rows.sliders.Load(1);
    // Connected between the two loads on purpose: elements 0 and 1 exist already, and element 2
    // must be hooked up when it is loaded.
    rows.sliders.connectHandler(&ui::Slider::MouseMove, &rows, &Rows::moved);
    rows.sliders.Load(2);
    // The order differs from that of loading, so the logged index must come from the element that
    // fired and not from a running count.
    for (int i : {2, 0, 1})
        rows.sliders(i)->userHover();
    EXPECT_EQ(rows.log, QStringList({"moved 2", "moved 0", "moved 1"}));
}

TEST_F(ControlArray, HandlersRunThroughTheGuard) {
    rows.checks.connectHandler(&ui::CheckBox::Click, &rows, &Rows::clicked);
    rows.checks.Load(1);
    rows.failing = true;
    // The handler logs "clicked 1" and throws. The exception must not come out of setValue; its
    // description arrives in messages instead. Element 0 then runs to its end, which shows that
    // one failure does not disable the other handlers.
    rows.checks(1)->setValue(true);
    rows.failing = false;
    rows.checks(0)->setValue(true);
    EXPECT_EQ(rows.log, QStringList({"clicked 1", "clicked 0", "done 0"}));
    EXPECT_EQ(messages, QStringList({"Device is not attached"}));
}

TEST_F(ControlArray, AMissingElementIsAFailureNotACrash) {
    rows.captions.Load(1);
    // With elements 0 and 1 present, 2 is the first index past the end; the others try a negative
    // and a far too large one.
    for (int index : {2, -1, 40000}) {
        try {
            rows.captions(index);
            ADD_FAILURE() << "element " << index << " was found";
        } catch (const kavlet::Error& failure) {
            EXPECT_EQ(failure.description(),
                      QString("Control array element channelNumL(%1) does not exist").arg(index));
        }
    }
}

TEST_F(ControlArray, ElementsAreLoadedOnceAndInOrder) {
    // Index 0 is reserved for setFirst, and 2 would leave a gap because 1 is next. The count of 1
    // afterwards shows that a refused Load adds nothing.
    EXPECT_THROW(rows.captions.Load(0), kavlet::Error);
    EXPECT_THROW(rows.captions.Load(2), kavlet::Error);
    EXPECT_EQ(rows.captions.Count(), 1);
    rows.captions.Load(1);
    EXPECT_THROW(rows.captions.Load(1), kavlet::Error);
    EXPECT_EQ(rows.captions.Count(), 2);
    // The array refuses a second first element. The label made for the attempt is a child of the
    // frame, which deletes it along with its other children.
    EXPECT_THROW(rows.captions.setFirst(new ui::Label("", rows.frame)), kavlet::Error);
}

// Without setFirst there is no design to copy, so even index 0 can be neither loaded nor read. No
// window is needed, hence no fixture.
TEST(ControlArrayOfNone, CannotLoadWithoutAFirstElement) {
    ui::ControlArray<ui::Label> none("none");
    EXPECT_EQ(none.Count(), 0);
    EXPECT_THROW(none.Load(0), kavlet::Error);
    EXPECT_THROW(none(0), kavlet::Error);
}

} // namespace
