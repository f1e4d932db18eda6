/*
 * Drives the toolkit's controls as code and as a person would, and checks which signals they
 * raise, what they read back and what they draw. The slider cases share a fixture that turns
 * Click, Scroll and MouseMove into lines of text with the value at that moment, so a whole gesture
 * can be compared as one list, order included. Cases that need a control outside that fixture
 * build their own form, which owns the controls as its children. Drawing is judged from grabbed
 * pictures, either against plain Qt widgets put through the same changes or by measuring pixels
 * against the palette. Colour contrast is computed here, apart from the code under test.
 */
#include "toolkit/Widgets.h"
#include "toolkit/Form.h"
#include "toolkit/Geometry.h"
#include "toolkit/Slider.h"
#include "toolkit/Style.h"

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// Each case starts from a shown slider at 500 in 0 to 1000, with steps of 1 and 100; the values
// expected in the cases are worked out from these numbers.
class SliderEvents : public ::testing::Test {
protected:
    // The signals are connected last, so nothing raised while the slider is configured or shown
    // can reach the list. If the window is not exposed, the fatal assertion ends the set-up and
    // the test body does not run.
    void SetUp() override {
        form.setClientSize(6000, 2000);
        slider = ui::place(new ui::Slider("slider", &form), 120, 120, 5055, 495);
        // The range comes before the value, because a value is kept within the range in force.
        slider->setRange(0, 1000);
        slider->setValue(500);
        slider->setLargeChange(100);
        slider->setSmallChange(1);
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        connect(&ui::Slider::Click, "Click");
        connect(&ui::Slider::Scroll, "Scroll");
        connect(&ui::Slider::MouseMove, "MouseMove");
    }

    // The value is read when the signal arrives, not when it is connected, so an entry such as
    // Scroll@501 also proves that the slider had already taken the new value. The name is kept as
    // a bare pointer and must outlive the connection, as a string literal does.
    void connect(void (ui::Slider::*signal)(), const char* name) {
        QObject::connect(slider, signal, slider, [this, name] {
            events.append(QString("%1@%2").arg(name).arg(slider->Value()));
        });
    }

    // Asks the slider's own style where it puts a part, in the slider's coordinates, so the cases
    // hold no pixel positions that depend on the style. The option is filled by hand from the
    // slider's present state; a field that affects the layout and is left out here would give a
    // rectangle other than the drawn one.
    QRect part(QStyle::SubControl control) const {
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
    // The handle moves with the value, so this point must be taken before a gesture begins, not
    // after it.
    QPoint thumb() const { return part(QStyle::SC_SliderHandle).center(); }

    ui::Form form{"test"};
    ui::Slider* slider = nullptr;
    QStringList events;
};

// The value of 10 lies below the new minimum, so setMin has to move it to 20. Even this change,
// made by the slider itself, must stay silent because code caused it.
TEST_F(SliderEvents, ValuesSetFromCodeRaiseNothing) {
    slider->setValue(10);
    slider->setMin(20);
    slider->setMax(900);
    slider->setLargeChange(7);
    EXPECT_TRUE(events.isEmpty()) << events.join(' ').toStdString();
    EXPECT_EQ(slider->Value(), 20); // kept within the new range
}

// From 500 the small step gives 501, the large step 601, and Home the minimum, 0. The exact list
// also shows that no key adds a Click or a MouseMove.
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
    // Without this an empty list would pass the loop below unchecked. The number of moves is left
    // open; what counts is that each is a MouseMove and the value stays 500.
    ASSERT_GE(events.size(), 1);
    for (const QString& event : events)
        EXPECT_EQ(event, "MouseMove@500");
}

TEST_F(SliderEvents, ATrackClickPagesThenClicks) {
    const QRect groove = part(QStyle::SC_SliderGroove);
    // Two pixels inside the groove's right end is far from the handle, which stands at the middle,
    // so the press pages up by 100 instead of taking hold of the handle.
    const QPoint nearRightEnd(groove.right() - 2, groove.center().y());
    QTest::mousePress(slider, Qt::LeftButton, {}, nearRightEnd);
    QTest::mouseRelease(slider, Qt::LeftButton, {}, nearRightEnd);
    ASSERT_FALSE(events.isEmpty());
    // Only the page to 600 and the closing Click are fixed; whatever else the press and the
    // release raise between them is left open.
    EXPECT_TRUE(events.contains("Scroll@600")) << events.join(' ').toStdString();
    EXPECT_EQ(events.last(), "Click@600");
}

TEST_F(SliderEvents, ADragScrollsWhileMovingAndClicksAtTheEnd) {
    const QPoint start = thumb();
    QTest::mousePress(slider, Qt::LeftButton, {}, start);
    // A move names no button as its cause but lists the left one as held, which is what makes it a
    // drag and not a hover. Sending it directly has it handled before the release below.
    QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(60, 0)),
                     slider->mapToGlobal(QPointF(start + QPoint(60, 0))), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(slider, &move);
    QTest::mouseRelease(slider, Qt::LeftButton, {}, start + QPoint(60, 0));
    // How far 60 pixels carry the value depends on the style's groove and handle, so the result is
    // read back and only its direction is checked. The list then requires that same value in all
    // three events, MouseMove included.
    const int dragged = slider->Value();
    EXPECT_GT(dragged, 500);
    EXPECT_EQ(events,
              QStringList({QString("MouseMove@%1").arg(dragged), QString("Scroll@%1").arg(dragged),
                           QString("Click@%1").arg(dragged)}));
}

// A drag to 700, a page back of 100 to 600, End to 1000 and a hover there. The drag and the page
// click each raise MouseMove, Scroll and Click in that order, the key raises Scroll alone and the
// hover MouseMove alone.
TEST_F(SliderEvents, PlayedActionsRaiseWhatAPersonsWould) {
    slider->userDrag(700);
    slider->userPageClick(false);
    slider->userKey(Qt::Key_End);
    slider->userHover();
    EXPECT_EQ(events, QStringList({"MouseMove@700", "Scroll@700", "Click@700", "MouseMove@600",
                                   "Scroll@600", "Click@600", "Scroll@1000", "MouseMove@1000"}));
}

// The button stays down between the positions, so each one adds a MouseMove and a Scroll, and the
// single Click waits for the release after 800.
TEST_F(SliderEvents, ADragThroughSeveralPositionsMovesAtEachAndClicksOnceAtTheEnd) {
    slider->userDrag(QList<int>{300, 450, 800});
    EXPECT_EQ(events, QStringList({"MouseMove@300", "Scroll@300", "MouseMove@450", "Scroll@450",
                                   "MouseMove@800", "Scroll@800", "Click@800"}));
}

// Unlike the slider and the combo box, a check box raises Click for a value set from code too,
// provided the state really changes: the first true counts, the repeated one does not.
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
    // Toggles the box from checked to unchecked, hence the second Click and the false value below.
    box->click(); // the user
    EXPECT_EQ(clicks, 2);
    EXPECT_FALSE(box->Value());
}

// Choosing "0" by its text counts as code and stays silent, while pick takes an index, here 1, and
// acts as the user. Clear empties the text along with the list, yet the count stays at 1.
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
    // The same key now moves from the first entry to the second and raises Click, which shows that
    // the lock, and not a missing focus, stopped it before.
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
    // With everything selected the typing replaces the old text; otherwise the digits would be
    // added to the 100 instead of leaving 55 alone.
    box->selectAll();
    QTest::keyClicks(box, "55");
    EXPECT_EQ(box->Text(), "55");
}

TEST(Geometry, TwipsReadBackExactlyAsGiven) {
    ui::Form form("test");
    form.setClientSize(4875, 4860);
    // The top is 3460 twips, which is no multiple of 15. At 15 twips to a pixel it would fall
    // between two pixels, so it can read back exactly only if the control keeps the twips it was
    // given and does not work them out from its pixel geometry.
    auto* label = ui::place(new ui::Label("label", &form), 240, 1000 * 3 + 460, 1665, 15);
    EXPECT_EQ(label->Top(), 3460);
    EXPECT_EQ(label->Height(), 15);
    label->setTop(1000 * 2 + 720);
    EXPECT_EQ(label->Top(), 2720);
    EXPECT_EQ(label->Left(), 240);
    form.setHeight(form.Height() + 3000);
    EXPECT_EQ(form.Height(), 7860);
    EXPECT_EQ(form.Width(), 4875);
    // The widget's place in pixels must follow the kept twips through the toolkit's own
    // conversion.
    EXPECT_EQ(label->geometry().top(), ui::twipsToPixelsY(2720));
}

// Qt hands a parent's font down to children that have set none of their own. The label exists
// before the frame's font changes, so it would turn bold and 9.75 points if the frame let its font
// through.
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

// The largest difference of a colour channel between two pictures of the same size.
int largestDifference(const QImage& a, const QImage& b) {
    // No channel can differ by more than 255, so 256 fails whatever limit the caller allows. It
    // also keeps the loop from reading beyond the smaller picture.
    if (a.size() != b.size())
        return 256;
    // Both are brought to one format, so that the way a picture stores its alpha does not count as
    // a difference.
    const QImage left = a.convertToFormat(QImage::Format_ARGB32);
    const QImage right = b.convertToFormat(QImage::Format_ARGB32);
    int largest = 0;
    for (int y = 0; y < left.height(); ++y)
        for (int x = 0; x < left.width(); ++x) {
            const QRgb p = left.pixel(x, y);
            const QRgb q = right.pixel(x, y);
            largest =
                std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return largest;
}

// Text boxes and frames keep pictures of their panels; each state that changes a panel must
// show as the application's own style draws it, beside a twin that has that style, and a
// picture kept for one state must not show in another. Frames may differ by one level of a
// channel where their outline is blended twice.
TEST(Style, TextBoxesAndFramesLookAsTheApplicationsStyleDrawsThem) {
    ui::Form form("test");
    form.setClientSize(9000, 4000);
    auto* box = ui::place(new ui::TextBox("box", &form), 120, 120, 1575, 285);
    auto* frame = ui::place(new ui::Frame("frame", &form, "Gyro Data"), 120, 600, 2175, 1455);
    auto* boxTwin = new QLineEdit(&form);
    auto* frameTwin = new QGroupBox("Gyro Data", &form);
    boxTwin->setFont(ui::defaultFont());
    frameTwin->setFont(ui::defaultFont());
    // The twins copy the geometry in pixels, after the toolkit has converted its twips, and stand
    // 3000 / 15 = 200 pixels to the right. It must run again after each change of size, or the
    // pictures would differ in size.
    const auto fit = [&] {
        boxTwin->setGeometry(box->geometry().translated(3000 / 15, 0));
        frameTwin->setGeometry(frame->geometry().translated(3000 / 15, 0));
    };
    fit();
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    box->clearFocus(); // the window gave it the focus, its twin has none

    struct Step {
        const char* state;
        std::function<void()> change;
    };
    const QPalette yellow = [&] {
        QPalette palette = form.palette();
        palette.setColor(QPalette::Base, Qt::yellow);
        palette.setColor(QPalette::Window, Qt::yellow);
        return palette;
    }();
    // The steps build on each other: each starts from what the one before left behind, so their
    // order matters. Text, colours and width stay set to the end, which lets a picture kept from
    // an earlier state show up as a difference.
    for (const Step& step : {
             Step{"as made", [] {}},
             Step{"with text",
                  [&] {
                      box->setText("12.345");
                      boxTwin->setText("12.345");
                      // The box shows its text with the window's next frame.
                      EXPECT_TRUE(
                          QTest::qWaitFor([&] { return box->QLineEdit::text() == "12.345"; }));
                  }},
             Step{"focused", [] {}},
             Step{"unfocused",
                  [&] {
                      // The focused step leaves the focus on the twin; both are cleared so that
                      // neither draws a focus outline.
                      box->clearFocus();
                      boxTwin->clearFocus();
                  }},
             Step{"disabled",
                  [&] {
                      box->setEnabled(false);
                      boxTwin->setEnabled(false);
                      frame->setEnabled(false);
                      frameTwin->setEnabled(false);
                  }},
             Step{"enabled",
                  [&] {
                      box->setEnabled(true);
                      boxTwin->setEnabled(true);
                      frame->setEnabled(true);
                      frameTwin->setEnabled(true);
                  }},
             Step{"in other colours",
                  [&] {
                      box->setPalette(yellow);
                      boxTwin->setPalette(yellow);
                      frame->setPalette(yellow);
                      frameTwin->setPalette(yellow);
                  }},
             Step{"wider",
                  [&] {
                      // A new size needs a new panel picture; a kept one, stretched or cut, would
                      // not match the twin that fit widens as well.
                      box->setWidth(2500);
                      frame->setWidth(2800);
                      fit();
                  }},
             Step{"captioned anew",
                  [&] {
                      frame->setCaption("Compass Data");
                      frameTwin->setTitle("Compass Data");
                  }},
         }) {
        step.change();
        if (std::string(step.state) == "focused") {
            // One control has the focus at a time: the box, then its twin.
            box->setFocus();
            // The picture must be taken before the twin gets the focus, because that takes it away
            // from the box. This step leaves the frames out, since nothing about them changes.
            const QImage focused = box->grab().toImage();
            boxTwin->setFocus();
            EXPECT_EQ(largestDifference(focused, boxTwin->grab().toImage()), 0) << step.state;
            continue;
        }
        EXPECT_EQ(largestDifference(box->grab().toImage(), boxTwin->grab().toImage()), 0)
            << step.state;
        EXPECT_LE(largestDifference(frame->grab().toImage(), frameTwin->grab().toImage()), 1)
            << step.state;
    }
}

// Visible and Enabled report what was set on the control itself, while Qt's isEnabled also takes
// in its parents. That is why the slider in a disabled frame reads as enabled by one and disabled
// by the other.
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
    // The line break lives only in the text Qt draws; Caption must still return the string as it
    // was given. Turning breaks back into blanks restores the caption, so a break replaces a blank
    // and does not come on top of it.
    EXPECT_TRUE(wide->text().contains('\n'));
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
    // Positions 0 to 10 at an interval of 1 make eleven ticks, the number the caller relies on.
    slider->setRange(0, 10);
    slider->setTickInterval(1);
    // The form gets the same palette, so that whatever shows behind the slider has the Window
    // colour the pixels are measured against.
    form.setPalette(colours);
    slider->setPalette(colours);
    const QImage picture = slider->grab().toImage();
    const QColor paper = colours.color(QPalette::Window);
    int visible = 0;
    // The ticks hang from the bottom edge.
    for (int y = picture.height() - 4; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QColor pixel = picture.pixelColor(x, y);
            // Lightness runs from 0 to 255. On a window of 0x30, which is 48, a pixel counts from
            // 88 upwards or from 8 downwards, so a tick in a near shade of the background does not
            // count.
            visible += std::abs(pixel.lightness() - paper.lightness()) >= 40;
        }
    return visible;
}

// The greys put the text at lightness 224 against a window at 48, a difference of 176, so ticks
// drawn in the text's colour pass the limit of 40 with ease.
TEST(SliderTicks, AreSeenOnADarkPaletteAsOnALightOne) {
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

// The web's accessibility guidelines' contrast, written out here on its own.
double contrastOf(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        // Turns a stored channel, 0 to 1, into an amount of light. For the dark grey, 53 / 255 =
        // 0.208 becomes about 0.036.
        const auto linear = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    // The lighter colour is always the numerator, so the order of the arguments does not matter.
    // The 0.05 keeps black from dividing by zero and limits the result to between 1 and 21.
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Against the dark grey, blue reaches about 1.4 to 1 and black 1.7, both below the wanted 3, while
// green reaches about 8.9. Yellow on the light grey has only about 1.06 and must still come back
// unchanged, because the background decides first.
TEST(DrawingColours, OnADarkBackgroundAColourThatHardlyShowsIsLightenedInItsHue) {
    const QColor dark(53, 53, 53), light(240, 240, 240);
    const struct {
        QColor colour;
        QColor background;
        bool changed;
    } cases[] = {
        {QColor(0, 0, 255), dark, true},  // the blue of tiltview's circle
        {QColor(0, 0, 0), dark, true},    // no hue at all
        {QColor(255, 0, 0), dark, false}, // stands out already (3.07 to 1)
        {QColor(0, 255, 0), dark, false},
        {QColor(0, 0, 255), light, false}, // a light background keeps every colour
        {QColor(255, 255, 0), light, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.colour.name().toStdString() + " on " + c.background.name().toStdString());
        const QColor shown = ui::readableOn(c.colour, c.background);
        EXPECT_EQ(shown != c.colour, c.changed);
        if (!c.changed)
            continue;
        EXPECT_GE(contrastOf(shown, c.background), 3.0);
        EXPECT_GT(shown.lightness(), c.colour.lightness());
        // Black has no hue and Qt reports -1 for it, so here the check demands that it is
        // lightened to a grey and not given a tint.
        EXPECT_EQ(shown.hslHue(), c.colour.hslHue());
        // No lighter than it must be: a step back would not stand out.
        EXPECT_LT(contrastOf(shown.darker(110), c.background), 3.0);
    }
}

// In a dark palette the style's outline of a check box's square is a shade of the window; the
// box outlines it in the text's colour, the disabled text's when it is disabled. A light
// palette keeps the style's own.
TEST(CheckBoxes, AreOutlinedInTheTextsColourOnADarkPaletteEnabledOrNot) {
    // Qt works out the remaining colours from these two. The disabled text is then set to a grey
    // of its own, so that the disabled case can tell it from the enabled text.
    QPalette dark(QColor(53, 53, 53), QColor(53, 53, 53));
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(127, 127, 127));
    const QPalette light = QApplication::palette();
    for (const bool enabled : {true, false}) {
        for (const bool isDark : {true, false}) {
            const QPalette& colours = isDark ? dark : light;
            // A new form for each of the four combinations, so nothing drawn or kept for one can
            // show in the next.
            ui::Form form("test");
            form.setClientSize(3000, 1000);
            auto* box =
                ui::place(new ui::CheckBox("input0Chk", &form, "Input 0"), 120, 120, 1500, 255);
            box->setPalette(colours);
            box->setEnabled(enabled);
            QStyleOptionButton option;
            option.initFrom(box);
            const QRect square =
                box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            const QImage picture = box->grab().toImage();
            const QColor text = colours.color(enabled ? QPalette::Active : QPalette::Disabled,
                                              QPalette::WindowText);
            // Halfway down the square's left side the pixel belongs to the outline, clear of the
            // corners and of the caption.
            const QColor edge = picture.pixelColor(square.left(), square.center().y());
            SCOPED_TRACE(std::string(enabled ? "enabled" : "disabled") +
                         (isDark ? ", dark" : ", light"));
            // One check serves both palettes: on the dark one the edge must equal the text's
            // colour, on the light one it must differ from it.
            EXPECT_EQ(edge == text, isDark) << edge.name().toStdString();
        }
    }
}

} // namespace
