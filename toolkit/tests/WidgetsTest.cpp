/*
 * Checks the ui controls by driving real widgets and comparing what they signal and read back. The
 * slider tests share a fixture that logs signals as name@value strings, so one list comparison
 * covers the order, the number and the value at the time. Some tests send Qt mouse and key events,
 * while others call the controls' own user methods and expect the same signals. The remaining
 * tests build their own form and check the click rules, locking, twip geometry, fonts, visibility,
 * caption wrapping and tick drawing.
 */
#include "toolkit/Widgets.h"
#include "toolkit/Form.h"
#include "toolkit/Geometry.h"
#include "toolkit/Slider.h"
#include "toolkit/Style.h"

#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The form owns the slider and events keeps the log. A test starts at 500 in 0 to 1000, with steps
// of 1 and 100, and the expected numbers below follow from these.
class SliderEvents : public ::testing::Test {
protected:
    void SetUp() override {
        form.setClientSize(6000, 2000);
        slider = ui::place(new ui::Slider("slider", &form), 120, 120, 5055, 495);
        slider->setRange(0, 1000);
        slider->setValue(500);
        slider->setLargeChange(100);
        slider->setSmallChange(1);
        form.show();
        // Real mouse events and style rectangles need a window that is on screen, so a test does
        // not go on without one.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        // Connected after the values are set, so the set-up itself cannot put entries in the log.
        connect(&ui::Slider::Click, "Click");
        connect(&ui::Slider::Scroll, "Scroll");
        connect(&ui::Slider::MouseMove, "MouseMove");
    }

    void connect(void (ui::Slider::*signal)(), const char* name) {
        QObject::connect(slider, signal, slider, [this, name] {
            // The value is read when the signal runs, so an entry shows whether the slider had
            // already moved by then: Scroll@501 means that the new position was in place.
            events.append(QString("%1@%2").arg(name).arg(slider->Value()));
        });
    }

    QRect part(QStyle::SubControl control) const {
        // The option is filled from the slider's present state, because where the handle lies
        // depends on range, position and style. A rectangle taken before a move is out of date
        // after it.
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = Qt::Horizontal;
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = slider->value();
        option.sliderValue = slider->value();
        option.tickPosition = slider->tickPosition();
        option.subControls = QStyle::SC_All;
        return slider->style()->subControlRect(QStyle::CC_Slider, &option, control, slider);
    }
    QPoint thumb() const { return part(QStyle::SC_SliderHandle).center(); }

    ui::Form form{"test"};
    ui::Slider* slider = nullptr;
    QStringList events;
};

// Setting a value, a bound or a step from code is silent, even when the new bound moves the
// position: 10 lies below the new minimum of 20, so the slider goes to 20 without a Scroll.
TEST_F(SliderEvents, ValuesSetFromCodeRaiseNothing) {
    slider->setValue(10);
    slider->setMin(20);
    slider->setMax(900);
    slider->setLargeChange(7);
    EXPECT_TRUE(events.isEmpty()) << events.join(' ').toStdString();
    EXPECT_EQ(slider->Value(), 20); // kept within the new range
}

// From 500 the right arrow adds the small change (501), Page Up adds the large change (601) and
// Home goes to the minimum (0). Keys raise Scroll alone.
TEST_F(SliderEvents, KeysScrollButNeitherClickNorMove) {
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Right);
    QTest::keyClick(slider, Qt::Key_PageUp);
    QTest::keyClick(slider, Qt::Key_Home);
    EXPECT_EQ(events, QStringList({"Scroll@501", "Scroll@601", "Scroll@0"}));
}

TEST_F(SliderEvents, HoveringOnlyMoves) {
    QTest::mouseMove(slider, QPoint(20, 5));
    QTest::mouseMove(slider, QPoint(40, 6));
    // At least one move must arrive, but the exact number is left open. What counts is that no
    // other signal appears and the value stays at 500.
    ASSERT_GE(events.size(), 1);
    for (const QString& event : events)
        EXPECT_EQ(event, "MouseMove@500");
}

// A press beyond the thumb pages by the large change, from 500 to 600, and the release gives the
// Click. Other entries may lie between, so the test asks only that Scroll@600 occurs and that
// Click@600 is last.
TEST_F(SliderEvents, ATrackClickPagesThenClicks) {
    const QRect groove = part(QStyle::SC_SliderGroove);
    // Two pixels inside the end keeps the point on the groove and well to the right of the centred
    // thumb.
    const QPoint nearRightEnd(groove.right() - 2, groove.center().y());
    QTest::mousePress(slider, Qt::LeftButton, {}, nearRightEnd);
    QTest::mouseRelease(slider, Qt::LeftButton, {}, nearRightEnd);
    ASSERT_FALSE(events.isEmpty());
    EXPECT_TRUE(events.contains("Scroll@600")) << events.join(' ').toStdString();
    EXPECT_EQ(events.last(), "Click@600");
}

TEST_F(SliderEvents, ADragScrollsWhileMovingAndClicksAtTheEnd) {
    const QPoint start = thumb();
    QTest::mousePress(slider, Qt::LeftButton, {}, start);
    // Built by hand to state that the left button is held while no button changes, which makes the
    // move a drag and not a hover.
    QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(60, 0)),
                     slider->mapToGlobal(QPointF(start + QPoint(60, 0))), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(slider, &move);
    QTest::mouseRelease(slider, Qt::LeftButton, {}, start + QPoint(60, 0));
    // How far 60 pixels carry the thumb depends on the style and the slider's width. The value
    // reached is therefore read back and used in the expected entries, and only its direction is
    // fixed.
    const int dragged = slider->Value();
    EXPECT_GT(dragged, 500);
    EXPECT_EQ(events,
              QStringList({QString("MouseMove@%1").arg(dragged), QString("Scroll@%1").arg(dragged),
                           QString("Click@%1").arg(dragged)}));
}

// The drag ends at 700, the page click downwards takes off 100 and gives 600, and End goes to
// 1000. The key adds a lone Scroll and the hover a lone MouseMove, matching the event tests above.
TEST_F(SliderEvents, PlayedActionsRaiseWhatAPersonsWould) {
    slider->userDrag(700);
    slider->userPageClick(false);
    slider->userKey(Qt::Key_End);
    slider->userHover();
    EXPECT_EQ(events, QStringList({"MouseMove@700", "Scroll@700", "Click@700", "MouseMove@600",
                                   "Scroll@600", "Click@600", "Scroll@1000", "MouseMove@1000"}));
}

// A MouseMove comes before the Scroll at each position, and the single Click belongs to the
// release.
TEST_F(SliderEvents, ADragThroughSeveralPositionsMovesAtEachAndClicksOnceAtTheEnd) {
    slider->userDrag(QList<int>{300, 450, 800});
    EXPECT_EQ(events, QStringList({"MouseMove@300", "Scroll@300", "MouseMove@450", "Scroll@450",
                                   "MouseMove@800", "Scroll@800", "Click@800"}));
}

// Click follows the change of state, whoever makes it, so setValue raises it too. Setting the
// state the box already has raises nothing. Handlers that write the state onwards depend on both
// halves of this rule.
TEST(CheckBox, ClickRunsOnEveryChangeOfStateOnly) {
    ui::Form form("test");
    auto* box = new ui::CheckBox("box", &form, "Engaged");
    int clicks = 0;
    QObject::connect(box, &ui::CheckBox::Click, box, [&] { ++clicks; });
    box->setValue(false); // already unchecked
    EXPECT_EQ(clicks, 0);
    box->setValue(true);
    box->setValue(true);
    EXPECT_EQ(clicks, 1);
    box->click(); // the user
    EXPECT_EQ(clicks, 2);
    EXPECT_FALSE(box->Value());
}

// Unlike a check box, a combo box raises Click for a pick only. Adding items, setting the text and
// clearing the list leave the count alone.
TEST(ComboBox, PicksRaiseClickAndCodeDoesNot) {
    ui::Form form("test");
    auto* combo = new ui::ComboBox("combo", &form);
    int clicks = 0;
    QObject::connect(combo, &ui::ComboBox::Click, combo, [&] { ++clicks; });
    combo->AddItem("0");
    combo->AddItem("1");
    combo->setText("0");
    EXPECT_EQ(clicks, 0);
    combo->pick(1);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(combo->Text(), "1");
    combo->Clear();
    EXPECT_EQ(combo->ListCount(), 0);
    EXPECT_EQ(combo->Text(), "");
    EXPECT_EQ(clicks, 1);
}

// The same Down key is sent before and after unlocking, so the second press shows that the lock,
// and not a lack of focus, held back the first. Once unlocked it moves from item 0 to item 1 and
// raises Click.
TEST(ComboBox, ALockedBoxTakesNoTypingAndNoKeyPick) {
    ui::Form form("test");
    auto* combo = new ui::ComboBox("combo", &form);
    combo->AddItem("ZERO_CROSSING");
    combo->AddItem("LOGIC_LEVEL");
    combo->setText("ZERO_CROSSING");
    combo->setLocked(true);
    form.show();
    int clicks = 0;
    QObject::connect(combo, &ui::ComboBox::Click, combo, [&] { ++clicks; });
    combo->setFocus();
    QTest::keyClicks(combo, "xyz");
    QTest::keyClick(combo, Qt::Key_Down);
    EXPECT_EQ(combo->Text(), "ZERO_CROSSING");
    EXPECT_EQ(clicks, 0);
    combo->setLocked(false);
    QTest::keyClick(combo, Qt::Key_Down);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(combo->Text(), "LOGIC_LEVEL");
}

TEST(TextBox, ALockedBoxKeepsItsText) {
    ui::Form form("test");
    auto* box = new ui::TextBox("box", &form);
    box->setText("100");
    box->setLocked(true);
    form.show();
    box->setFocus();
    QTest::keyClicks(box, "55");
    EXPECT_EQ(box->Text(), "100");
    box->setLocked(false);
    // The typing has to replace the selected 100; without the selection it would be added to it.
    box->selectAll();
    QTest::keyClicks(box, "55");
    EXPECT_EQ(box->Text(), "55");
}

// Positions must not be rounded to pixels on the way back. At 96 dots per inch a pixel is 15
// twips, so 3460 falls between two pixels and would change if it were worked out from the widget's
// geometry.
TEST(Geometry, TwipsReadBackExactlyAsGiven) {
    ui::Form form("test");
    form.setClientSize(4875, 4860);
    auto* label = ui::place(new ui::Label("label", &form), 240, 1000 * 3 + 460, 1665, 15);
    EXPECT_EQ(label->Top(), 3460);
    EXPECT_EQ(label->Height(), 15);
    label->setTop(1000 * 2 + 720);
    EXPECT_EQ(label->Top(), 2720);
    EXPECT_EQ(label->Left(), 240);
    form.setHeight(form.Height() + 3000);
    EXPECT_EQ(form.Height(), 7860);
    EXPECT_EQ(form.Width(), 4875);
    // The widget itself still sits on a whole pixel, the converted value of the same twips.
    EXPECT_EQ(label->geometry().top(), ui::twipsToPixelsY(2720));
}

TEST(Style, AFramesFontStaysOnTheFrame) {
    ui::Form form("test");
    auto* frame = new ui::Frame("frame", &form, "Motor 0");
    auto* label = new ui::Label("label", frame, "Velocity Limit:");
    frame->setFont(ui::msSansSerif(9.75, true));
    EXPECT_TRUE(frame->font().bold());
    EXPECT_DOUBLE_EQ(frame->font().pointSizeF(), 9.75);
    EXPECT_FALSE(label->font().bold());
    EXPECT_DOUBLE_EQ(label->font().pointSizeF(), 8.25);
}

// Visible and Enabled report the control's own setting, whereas Qt's isEnabled also takes the
// parents into account. That is why the two disagree while the frame is disabled.
TEST(Visibility, OwnSettingsAreKeptApartFromTheFrames) {
    ui::Form form("test");
    auto* frame = new ui::Frame("frame", &form, "Motor 0");
    auto* slider = new ui::Slider("slider", frame);
    frame->setVisible(false);
    frame->setEnabled(false);
    EXPECT_TRUE(slider->Visible());
    EXPECT_TRUE(slider->Enabled());
    EXPECT_FALSE(slider->isEnabled());
    slider->setEnabled(false);
    EXPECT_FALSE(slider->Enabled());
}

} // namespace

namespace {

TEST(CommandButton, ACaptionTooWideWrapsAtItsBlanksAndReadsBackWhole) {
    ui::Form form("test");
    auto* wide = ui::place(new ui::CommandButton("reset", &form, "Reset Total Count and Time"), 0,
                           0, 1935, 735);
    auto* roomy = ui::place(new ui::CommandButton("zero", &form, "Zero Gyro"), 0, 0, 3000, 375);
    EXPECT_EQ(wide->Caption(), "Reset Total Count and Time");
    EXPECT_TRUE(wide->text().contains('\n'));
    // Each line break stands in place of a blank, so putting the blanks back must give the caption
    // without loss.
    EXPECT_EQ(wide->text().split('\n').join(' '), "Reset Total Count and Time");
    EXPECT_EQ(roomy->text(), "Zero Gyro");
}

} // namespace

namespace {

// The pixels of the slider's tick row that stand out from its background, for a palette.
int visibleTickPixels(const QPalette& colours) {
    ui::Form form("test");
    form.setClientSize(5400, 900);
    auto* slider = ui::place(new ui::Slider("slider", &form), 120, 120, 5055, 495);
    // Positions 0 to 10 at an interval of 1 give eleven ticks, the least number of pixels the test
    // below asks for.
    slider->setRange(0, 10);
    slider->setTickInterval(1);
    form.setPalette(colours);
    slider->setPalette(colours);
    const QImage picture = slider->grab().toImage();
    const QColor paper = colours.color(QPalette::Window);
    int visible = 0;
    // The ticks hang from the bottom edge.
    for (int y = picture.height() - 4; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QColor pixel = picture.pixelColor(x, y);
            // Counts one for a pixel that is at least 40 lightness steps, out of 255, away from
            // the background. The absolute difference lets the same count serve light ticks on
            // dark and dark ticks on light.
            visible += std::abs(pixel.lightness() - paper.lightness()) >= 40;
        }
    return visible;
}

TEST(SliderTicks, AreSeenOnADarkPaletteAsOnALightOne) {
    // The window is dark grey (lightness 48) and the text colours are light (224). Ticks drawn in
    // a fixed dark colour would stay under the threshold and fail the test.
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    dark.setColor(QPalette::WindowText, QColor(0xe0, 0xe0, 0xe0));
    dark.setColor(QPalette::Button, QColor(0x40, 0x40, 0x40));
    dark.setColor(QPalette::ButtonText, QColor(0xe0, 0xe0, 0xe0));
    dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::Text, QColor(0xe0, 0xe0, 0xe0));
    // Eleven ticks, each a few pixels tall.
    EXPECT_GE(visibleTickPixels(dark), 11);
}

} // namespace
