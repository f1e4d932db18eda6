#include "toolkit/FramePace.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "toolkit/Widgets.h"

#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

// A shown window whose controls code changes over and over, the event loop running between
// the changes as it does between a board's events. Each control has a twin of the same size
// that is set once, to compare what the screen shows.
class FramePaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        form.setClientSize(7000, 4000);
        box = ui::place(new ui::TextBox("box", &form), 120, 120, 1575, 285);
        boxTwin = ui::place(new ui::TextBox("boxTwin", &form), 120, 600, 1575, 285);
        label = ui::place(new ui::Label("label", &form), 120, 1080, 1575, 255);
        labelTwin = ui::place(new ui::Label("labelTwin", &form), 120, 1560, 1575, 255);
        picture = ui::place(new ui::PictureBox("picture", &form), 2400, 120, 3000, 3000);
        // No focus frame or cursor tells the twins apart.
        box->setFocusPolicy(Qt::NoFocus);
        boxTwin->setFocusPolicy(Qt::NoFocus);
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    }

    // What the window's screen (its backing store) shows of a control now.
    QImage onScreen(const QWidget* control) const {
        const QPoint at = control->mapTo(&form, QPoint(0, 0));
        return form.screen()
            ->grabWindow(form.winId(), at.x(), at.y(), control->width(), control->height())
            .toImage();
    }

    // Runs the event loop until `shown` holds, for at most five seconds.
    static bool waitUntil(const std::function<bool()>& shown) {
        return QTest::qWaitFor(shown, 5000);
    }

    ui::Form form{"test"};
    ui::TextBox* box = nullptr;
    ui::TextBox* boxTwin = nullptr;
    ui::Label* label = nullptr;
    ui::Label* labelTwin = nullptr;
    ui::PictureBox* picture = nullptr;
};

TEST_F(FramePaceTest, TextsReadBackAtOnceAndTheScreenShowsTheLastOne) {
    boxTwin->setText("-12.345");
    labelTwin->setCaption("Last: 99");
    ASSERT_TRUE(waitUntil([&] {
        return onScreen(boxTwin) != onScreen(box) && onScreen(labelTwin) != onScreen(label);
    })) << "the twins must look different from the empty controls";

    for (int i = 0; i < 100; ++i) {
        const QString text = i == 99 ? "-12.345" : QString::number(i * 0.001, 'f', 3);
        box->setText(text);
        label->setCaption(QString("Last: %1").arg(i));
        EXPECT_EQ(box->Text(), text);
        EXPECT_EQ(label->Caption(), QString("Last: %1").arg(i));
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(waitUntil([&] { return onScreen(box) == onScreen(boxTwin); }));
    EXPECT_TRUE(waitUntil([&] { return onScreen(label) == onScreen(labelTwin); }));
    // A picture of the window, taken after the frame, shows the same.
    EXPECT_EQ(box->grab().toImage(), boxTwin->grab().toImage());
    EXPECT_EQ(label->grab().toImage(), labelTwin->grab().toImage());
}

TEST_F(FramePaceTest, ThePictureBoxShowsItsLastDrawing) {
    // A hand sweeping round, each position erased in the background colour before the next,
    // and rings growing: every pixel drawn or erased must reach the screen.
    picture->setDrawWidth(2);
    float x = 1500, y = 0;
    for (int i = 0; i < 60; ++i) {
        picture->Line(1500, 1500, x, y, ui::SystemColor::ButtonFace);
        x = static_cast<float>(1500 + 1400 * std::sin(i * 0.3));
        y = static_cast<float>(1500 - 1400 * std::cos(i * 0.3));
        picture->Line(1500, 1500, x, y);
        picture->Circle(1500, 1500, static_cast<float>(i * 20), ui::RGB(255, 0, 0));
        QCoreApplication::processEvents();
    }
    const QRect inside = picture->contentsRect();
    const auto shownCanvas = [&] {
        return onScreen(picture).copy(inside).convertToFormat(QImage::Format_RGB32) ==
               picture->canvas().convertToFormat(QImage::Format_RGB32);
    };
    EXPECT_TRUE(waitUntil(shownCanvas));
}

// A box takes its waiting text before the frame when another event comes to it first; a text
// set after that still reaches the screen with the frame.
TEST_F(FramePaceTest, ATextSetAfterTheBoxTookTheLastEarlyShowsToo) {
    box->setText("early");
    QEvent other(QEvent::ToolTipChange);
    QCoreApplication::sendEvent(box, &other);
    EXPECT_EQ(box->QLineEdit::text(), "early");
    box->setText("late");
    EXPECT_EQ(box->Text(), "late");
    boxTwin->setText("late");
    EXPECT_TRUE(waitUntil([&] { return box->QLineEdit::text() == "late"; }));
    EXPECT_TRUE(waitUntil([&] { return onScreen(box) == onScreen(boxTwin); }));
}

TEST_F(FramePaceTest, AKeyRightAfterAChangeFromCodeEditsTheNewText) {
    box->setText("first");
    ASSERT_TRUE(waitUntil([&] {
        boxTwin->setText("first");
        return onScreen(box) == onScreen(boxTwin);
    }));
    box->setText("second");
    QTest::keyClick(box, Qt::Key_End);
    QTest::keyClicks(box, "x");
    EXPECT_EQ(box->Text(), "secondx");
    boxTwin->setText("secondx");
    EXPECT_TRUE(waitUntil([&] { return onScreen(box) == onScreen(boxTwin); }));
    EXPECT_EQ(box->Text(), "secondx");
}

// Counts the paints of the widgets it watches.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

// Text boxes in frames, each just touching the label before it, as the spatial window has
// them: a frame repaints only parts of its neighbours (the frame under the boxes, the edge of
// each label), or the boxes' contents alone, over what the last frame left on the screen; the
// screen must show what a whole repaint of the window shows. With the labels changing too,
// and a box repainted whole, repaints reach the boxes' edges in the same frames.
class FramePaceRepaint : public ::testing::TestWithParam<bool> {};

TEST_P(FramePaceRepaint, PartsRepaintedForAFrameShowWhatAWholeRepaintShows) {
    const bool neighboursChange = GetParam();
    ui::Form form("test");
    form.setClientSize(5790, 3000);
    auto* frame = ui::place(new ui::Frame("Frame1", &form, "Compass Data"), 120, 120, 5535, 1455);
    std::vector<ui::TextBox*> boxes;
    std::vector<ui::Label*> labels;
    PaintCounter boxPaints;
    for (int row = 0; row < 3; ++row) {
        const double top = 240 + 360 * row;
        labels.push_back(
            ui::place(new ui::Label(QString("Label%1").arg(row), frame, "X:"), 120, top, 255, 255));
        labels.push_back(ui::place(new ui::Label(QString("Name%1").arg(row), frame, "Pitch Angle:"),
                                   2520, top, 855, 255));
        boxes.push_back(
            ui::place(new ui::TextBox(QString("left%1").arg(row), frame), 360, top, 1695, 285));
        boxes.push_back(
            ui::place(new ui::TextBox(QString("right%1").arg(row), frame), 3600, top, 1815, 285));
    }
    for (ui::TextBox* box : boxes) {
        box->setFocusPolicy(Qt::NoFocus);
        box->installEventFilter(&boxPaints);
    }
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const auto onScreen = [&] {
        return form.screen()
            ->grabWindow(form.winId(), 0, 0, form.width(), form.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    };
    const auto repaintedWhole = [&] {
        return form.grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    int paintsBefore = 0;
    for (int i = 0; i < 40; ++i) {
        for (size_t b = 0; b < boxes.size(); ++b)
            boxes[b]->setText(QString::number((i + 1) * (b + 1) * -1.001, 'f', 3) + QChar(0xB0));
        if (neighboursChange) {
            for (ui::Label* label : labels)
                label->setCaption(i % 2 ? "X:" : "Y:");
            boxes[i % boxes.size()]->update();
        }
        paintsBefore = boxPaints.paints;
        QTest::qWait(10);
    }
    // The last texts' frame comes with nothing else painted meanwhile (a picture of the window
    // paints the boxes too).
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return boxPaints.paints >= paintsBefore + static_cast<int>(boxes.size()); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return onScreen() == repaintedWhole(); }, 5000));
    form.repaint();
    EXPECT_EQ(onScreen(), repaintedWhole()) << "the comparison itself must hold after a repaint";
}

INSTANTIATE_TEST_SUITE_P(Neighbours, FramePaceRepaint, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& neighbours) {
                             return neighbours.param ? "ChangingToo" : "Still";
                         });

} // namespace
