// A text box that shows its text plainly paints it itself (toolkit/Widgets, from the font's
// GlyphTable); what it paints must be what QLineEdit paints, pixel for pixel, in every state,
// and what it leaves to QLineEdit must still behave as QLineEdit does. The reference is a text
// box that QLineEdit paints alone.
#include "ScreenPixels.h"
#include "toolkit/Form.h"
#include "toolkit/Style.h"
#include "toolkit/Widgets.h"

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

using ui::testing::expectSamePixels;
using ui::testing::renderInScreenPixels;

class QtPaintedBox : public ui::TextBox {
public:
    using TextBox::TextBox;

protected:
    void paintEvent(QPaintEvent* event) override { QLineEdit::paintEvent(event); }
};

// The application's style, counting QLineEdit's own paints: each asks for the caret's width.
class CountingStyle : public QProxyStyle {
public:
    CountingStyle()
        : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}
    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        qtPaints += metric == PM_TextCursorWidth;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
    mutable int qtPaints = 0;
};

struct Case {
    const char* state;
    QString text;
    std::function<void(ui::TextBox&)> setUp;
    bool paintedByTheBox; // else by QLineEdit
};

const auto asIs = [](ui::TextBox&) {};

// The spatial window's numbers, kerned pairs, Latin-1, blanks at either end, an empty box, and
// what the box leaves to QLineEdit: texts beyond Latin-1, too long to fit, a caret, a selection,
// a placeholder, an input mask, another alignment.
const std::vector<Case> cases = {
    {"a number with a degree sign", QString::fromUtf8("-12.345\xc2\xb0"), asIs, true},
    {"kerned pairs", "AVATAR To Wa Ty", asIs, true},
    {"Latin-1",
     QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                       "e \xc2\xbd \xc2\xa9 \xc3\xa9t\xc3\xa9"),
     asIs, true},
    {"blanks at both ends", "  0.085  ", asIs, true},
    {"empty", "", asIs, true},
    {"punctuation", R"({}[]|\~`^!"#$%&')", asIs, true},
    {"more punctuation", "()*+,-./:;<=>?@_", asIs, true},
    {"locked", "357.46", [](ui::TextBox& box) { box.setLocked(true); }, true},
    {"disabled", "0.390", [](ui::TextBox& box) { box.setEnabled(false); }, true},
    {"locked and focused", "0.304",
     [](ui::TextBox& box) {
         box.setLocked(true);
         box.setFocus();
     },
     true},
    {"beyond Latin-1", QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac 1.5"), asIs, false},
    {"too long to fit", "a text far too long for the box, so QLineEdit scrolls it", asIs, false},
    {"focused, with its caret", "26.05", [](ui::TextBox& box) { box.setFocus(); }, false},
    {"a selection", "11.62", [](ui::TextBox& box) { box.setSelection(1, 3); }, false},
    {"a selection, focused", "11.62",
     [](ui::TextBox& box) {
         box.setFocus();
         box.setSelection(1, 3);
     },
     false},
    {"a locked box's selection", "11.62",
     [](ui::TextBox& box) {
         box.setLocked(true);
         box.setSelection(0, 2);
     },
     false},
    {"a placeholder", "", [](ui::TextBox& box) { box.setPlaceholderText("none"); }, false},
    {"an input mask", "12", [](ui::TextBox& box) { box.setInputMask("999"); }, false},
    {"right-aligned", "1.5", [](ui::TextBox& box) { box.setAlignment(Qt::AlignRight); }, false},
};

class TextBoxPaintTest : public ::testing::Test {
protected:
    void SetUp() override {
        form.setClientSize(5790, 3000);
        frame = ui::place(new ui::Frame("frame", &form, "Compass Data"), 120, 120, 5535, 2000);
        other = ui::place(new ui::TextBox("other", &form), 120, 2400, 1575, 285);
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        form.activateWindow();
        QCoreApplication::processEvents();
    }

    template <typename Box> Box* box(const char* name, double top, const QString& text) {
        auto* made = ui::place(new Box(name, frame), 360, top, 1695, 285);
        made->setStyle(&style);
        made->show();
        made->QLineEdit::setText(text);
        return made;
    }

    void expectPaintedAsQLineEdit(const Case& c) {
        SCOPED_TRACE(c.state);
        ui::TextBox* own = box<ui::TextBox>("own", 240, c.text);
        QtPaintedBox* reference = box<QtPaintedBox>("reference", 600, c.text);
        c.setUp(*own);
        QCoreApplication::processEvents();
        renderInScreenPixels(own); // the first paint is QLineEdit's
        style.qtPaints = 0;
        const QImage painted = renderInScreenPixels(own);
        EXPECT_EQ(style.qtPaints == 0, c.paintedByTheBox);
        other->setFocus();
        c.setUp(*reference);
        QCoreApplication::processEvents();
        expectSamePixels(painted, renderInScreenPixels(reference));
        delete own;
        delete reference;
        other->setFocus();
    }

    CountingStyle style;
    ui::Form form{"test"};
    ui::Frame* frame = nullptr;
    ui::TextBox* other = nullptr;
};

TEST_F(TextBoxPaintTest, TheBoxPaintsAsQLineEditInEveryState) {
    for (const Case& c : cases)
        expectPaintedAsQLineEdit(c);
}

// After QLineEdit scrolled a long text, the box paints a short one itself only once QLineEdit
// has put it back unscrolled: a click then lands on the same character in both, and typing,
// undo and redo go on as QLineEdit's.
TEST_F(TextBoxPaintTest, AfterTheBoxsOwnPaintsEditingIsQLineEdits) {
    ui::TextBox* own = box<ui::TextBox>("own", 240, "");
    QtPaintedBox* reference = box<QtPaintedBox>("reference", 600, "");
    for (QLineEdit* edit : {static_cast<QLineEdit*>(own), static_cast<QLineEdit*>(reference)}) {
        edit->setText("a text far too long for the box, so QLineEdit scrolls it to its end");
        renderInScreenPixels(edit);
        edit->setText("12.345");
        renderInScreenPixels(edit);
        edit->setText("67.890");
        renderInScreenPixels(edit);
    }
    style.qtPaints = 0;
    renderInScreenPixels(own);
    ASSERT_EQ(style.qtPaints, 0);
    for (const int x : {6, 20, 31, 60}) {
        SCOPED_TRACE(x);
        QTest::mouseClick(own, Qt::LeftButton, {}, QPoint(x, own->height() / 2));
        QTest::mouseClick(reference, Qt::LeftButton, {}, QPoint(x, reference->height() / 2));
        EXPECT_EQ(own->cursorPosition(), reference->cursorPosition());
    }
    // Each box in turn has the focus, its caret and its selection.
    QStringList texts[2];
    QImage painted[2];
    int i = 0;
    for (QLineEdit* edit : {static_cast<QLineEdit*>(own), static_cast<QLineEdit*>(reference)}) {
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_Home);
        QTest::keyClick(edit, Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyClicks(edit, "45");
        texts[i].append(edit->text());
        edit->undo();
        texts[i].append(edit->text());
        edit->redo();
        texts[i].append(edit->text());
        QTest::keyClick(edit, Qt::Key_Left, Qt::ShiftModifier);
        QCoreApplication::processEvents();
        painted[i++] = renderInScreenPixels(edit);
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[0].join(" "), "457.890 67.890 457.890");
    expectSamePixels(painted[0], painted[1]);
    other->setFocus();
    expectSamePixels(renderInScreenPixels(own), renderInScreenPixels(reference));
    style.qtPaints = 0;
    renderInScreenPixels(own);
    EXPECT_EQ(style.qtPaints, 0);
}

// A box given another font after its first paints places the glyphs of the new one.
TEST_F(TextBoxPaintTest, ABoxGivenAnotherFontPaintsItsGlyphs) {
    ui::TextBox* own = box<ui::TextBox>("own", 240, QString::fromUtf8("26.05\xc2\xb0"));
    QtPaintedBox* reference = box<QtPaintedBox>("reference", 600, own->text());
    renderInScreenPixels(own);
    renderInScreenPixels(own);
    for (QLineEdit* edit : {static_cast<QLineEdit*>(own), static_cast<QLineEdit*>(reference)})
        edit->setFont(ui::msSansSerif(9.75));
    renderInScreenPixels(own);
    style.qtPaints = 0;
    const QImage painted = renderInScreenPixels(own);
    EXPECT_EQ(style.qtPaints, 0);
    expectSamePixels(painted, renderInScreenPixels(reference));
}

// A text the window's frame brings to a box that shows it plainly is painted by the box before
// QLineEdit holds it (QLineEdit would lay it out only to be painted over); the box then looks
// as QLineEdit holding it looks, and QLineEdit takes it before the box handles anything else.
TEST_F(TextBoxPaintTest, ATextTheFrameBringsIsPaintedFirstAndTakenByQLineEditBeforeAnEvent) {
    ui::TextBox* own = box<ui::TextBox>("own", 240, "0.000");
    QtPaintedBox* reference = box<QtPaintedBox>("reference", 600, "0.000");
    QCoreApplication::processEvents();
    for (const QString& text : {QString::fromUtf8("12.345\xc2\xb0"), QString("-1.5")}) {
        SCOPED_TRACE(text.toStdString());
        own->setText(text);
        reference->setText(text);
        EXPECT_EQ(own->Text(), text);
        ASSERT_TRUE(QTest::qWaitFor([&] { return reference->QLineEdit::text() == text; }));
        QTest::qWait(ui::FramePace::FrameMs);
        EXPECT_EQ(own->Text(), text);
        EXPECT_NE(own->QLineEdit::text(), text);
        style.qtPaints = 0;
        expectSamePixels(renderInScreenPixels(own), renderInScreenPixels(reference));
        EXPECT_EQ(style.qtPaints, 1); // the reference's
        QEvent other(QEvent::ToolTipChange);
        QCoreApplication::sendEvent(own, &other);
        EXPECT_EQ(own->QLineEdit::text(), text);
        EXPECT_EQ(own->Text(), text);
    }
}

// A screen reader that starts after the window reads what each box shows: the boxes' texts
// that only their own paints held are handed to QLineEdit as accessibility turns on.
TEST_F(TextBoxPaintTest, WhenAccessibilityTurnsOnEachBoxHandsOverTheTextItShows) {
    ui::TextBox* own = box<ui::TextBox>("own", 240, "0.000");
    QtPaintedBox* reference = box<QtPaintedBox>("reference", 600, "0.000");
    QCoreApplication::processEvents();
    const QString text = QString::fromUtf8("12.345\xc2\xb0");
    own->setText(text);
    reference->setText(text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reference->QLineEdit::text() == text; }));
    QTest::qWait(ui::FramePace::FrameMs);
    renderInScreenPixels(own);
    ASSERT_NE(own->QLineEdit::text(), text); // only painted, as the case above shows
    QAccessible::setActive(true);
    EXPECT_EQ(own->QLineEdit::text(), text);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(own)->text(QAccessible::Value), text);
    QAccessible::setActive(false);
}

} // namespace
