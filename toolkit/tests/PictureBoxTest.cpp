#include "toolkit/PictureBox.h"
#include "toolkit/Form.h"
#include "toolkit/Geometry.h"
#include "toolkit/Style.h"

#include "contract/Error.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace {

class PictureBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        form.setClientSize(6000, 4500);
        box = ui::place(new ui::PictureBox("AccelGraph", &form), 120, 480, 5535, 3615);
    }
    void TearDown() override { ui::setDrawingHook({}); }

    // The canvas pixel under a point given in twips.
    QColor canvasAt(double x, double y) const {
        return box->canvas().pixelColor(static_cast<int>(x / ui::pixelsToTwipsX(1)),
                                        static_cast<int>(y / ui::pixelsToTwipsY(1)));
    }
    // What the screen shows of the box at that point, border included.
    QColor shownAt(const QImage& shot, double x, double y) const {
        const QPoint inside = box->contentsRect().topLeft();
        return shot.pixelColor(inside.x() + static_cast<int>(x / ui::pixelsToTwipsX(1)),
                               inside.y() + static_cast<int>(y / ui::pixelsToTwipsY(1)));
    }
    int countOf(const QColor& colour) const {
        const QImage& image = box->canvas();
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                count += image.pixelColor(x, y) == colour;
        return count;
    }

    ui::Form form{"test"};
    ui::PictureBox* box = nullptr;
    const QColor red{255, 0, 0};
};

TEST_F(PictureBoxTest, TheDrawingAreaIsTheBoxInsideItsBorder) {
    const double border = 2 * ui::pixelsToTwipsX(2);
    EXPECT_DOUBLE_EQ(box->ScaleWidth(), ui::pixelsToTwipsX(ui::twipsToPixelsX(5535)) - border);
    EXPECT_DOUBLE_EQ(box->ScaleHeight(),
                     ui::pixelsToTwipsY(ui::twipsToPixelsY(3615)) - 2 * ui::pixelsToTwipsY(2));
    EXPECT_EQ(box->DrawWidth(), 1);
    EXPECT_EQ(box->canvas().size(), box->contentsRect().size());
    EXPECT_EQ(countOf(ui::systemColor(ui::SystemColor::ButtonFace)),
              box->canvas().width() * box->canvas().height());
}

TEST_F(PictureBoxTest, WhatWasDrawnBeforeShowingSurvivesRepaints) {
    box->setDrawWidth(2);
    box->Line(300, 1500, 3000, 1500, ui::RGB(255, 0, 0));
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_EQ(shownAt(box->grab().toImage(), 1500, 1500), red);

    form.hide();
    form.show();
    box->repaint();
    EXPECT_EQ(shownAt(box->grab().toImage(), 1500, 1500), red);
    EXPECT_EQ(canvasAt(1500, 1500), red);
}

TEST_F(PictureBoxTest, AGrownBoxKeepsItsDrawing) {
    box->Circle(1000, 1000, 500, ui::RGB(255, 0, 0));
    const int drawn = countOf(red);
    ASSERT_GT(drawn, 0);
    box->setWidth(8000);
    EXPECT_EQ(countOf(red), drawn);
    EXPECT_EQ(box->canvas().size(), box->contentsRect().size());
}

TEST_F(PictureBoxTest, LinesKeepLandingOnTheCanvasWhenTheBoxGrowsOrIsRead) {
    box->setDrawWidth(2);
    box->Line(300, 300, 3000, 300, ui::RGB(255, 0, 0));
    const QImage before = box->canvas();
    box->Line(300, 1500, 3000, 1500, ui::RGB(255, 0, 0));
    box->setWidth(8000);
    box->Line(6000, 300, 7500, 300, ui::RGB(255, 0, 0));
    box->Circle(1500, 3000, 300, ui::RGB(255, 0, 0));
    box->Line(300, 2000, 3000, 2000, ui::RGB(255, 0, 0));
    for (const auto& [x, y] :
         {std::pair{1500, 300}, {1500, 1500}, {7000, 300}, {1500, 2700}, {1500, 2000}})
        EXPECT_EQ(canvasAt(x, y), red) << x << "," << y;
    EXPECT_NE(before.pixelColor(static_cast<int>(1500 / ui::pixelsToTwipsX(1)),
                                static_cast<int>(1500 / ui::pixelsToTwipsY(1))),
              red); // a copy keeps what was drawn when it was taken
}

// A shown box paints its drawings with the window's next frame; read, resized or repainted
// before that, it has them all, in the order drawn, at the size they were drawn for.
TEST_F(PictureBoxTest, AShownBoxHasItsDrawingsWhenReadOrResizedBeforeTheFrame) {
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    box->setDrawWidth(2);
    box->Line(300, 300, 3000, 300, ui::RGB(255, 0, 0));
    EXPECT_EQ(canvasAt(1500, 300), red);

    box->Line(300, 1500, 3000, 1500, ui::RGB(255, 0, 0));
    box->Line(300, 1500, 3000, 1500, ui::SystemColor::ButtonFace); // erased again at once
    box->Line(4000, 2000, 6500, 2000, ui::RGB(255, 0, 0));         // partly beyond the box
    box->setWidth(8000);
    EXPECT_NE(canvasAt(1500, 1500), red);
    EXPECT_EQ(canvasAt(5000, 2000), red);
    EXPECT_NE(canvasAt(6200, 2000), red) << "beyond the box when drawn, so never painted";

    // More strokes than wait for a frame, each erasing the last: only the last one is left.
    for (int i = 0; i < 600; ++i) {
        const float y = static_cast<float>(2500 + i);
        if (i > 0)
            box->Line(300, y - 1, 3000, y - 1, ui::SystemColor::ButtonFace);
        box->Line(300, y, 3000, y, ui::RGB(255, 0, 0));
    }
    box->repaint();
    EXPECT_EQ(shownAt(box->grab().toImage(), 1500, 3099), red);
    EXPECT_NE(canvasAt(1500, 2600), red);
}

// A shown box paints a frame's strokes together, leaving out those that a stroke of the same
// shape paints over later: its canvas must be what a hidden box, which paints each at once,
// has after the same drawing. Shapes come again, in other colours, among others that overlap.
TEST_F(PictureBoxTest, StrokesPaintedTogetherPaintWhatTheyPaintOneByOne) {
    ui::PictureBox* hidden = ui::place(new ui::PictureBox("hidden", &form), 120, 480, 5535, 3615);
    hidden->hide();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    std::mt19937 random(11);
    const float places[] = {1000, 1000.5f, 1500, 2000, 2500};
    const ui::DrawColor colours[] = {
        ui::RGB(255, 0, 0), ui::RGB(0, 0, 255), {}, ui::SystemColor::ButtonFace};
    // More strokes than wait for a frame at most, so a batch is painted on the way too.
    for (int i = 0; i < 300; ++i) {
        const float x = places[random() % 5], y = places[random() % 5];
        const float u = places[random() % 5], v = places[random() % 5];
        const ui::DrawColor& colour = colours[random() % 4];
        const int width = 1 + static_cast<int>(random() % 3);
        for (ui::PictureBox* b : {box, hidden}) {
            b->setDrawWidth(width);
            if (i % 3 == 0)
                b->Circle(x, y, u / 4, colour);
            else
                b->Line(x, y, u, v, colour);
        }
    }
    EXPECT_EQ(box->canvas(), hidden->canvas());
}

// A graph that draws rings and erases them by drawing them again, frame after frame: runs of
// rings round one centre whose radii creep (by less than a width, and now and then by more),
// small ones with no hole, centres on and off the pixel grid and cut by the canvas's edge,
// painted a frame at a time and one by one.
TEST_F(PictureBoxTest, RingsRoundOneCentrePaintedTogetherPaintWhatTheyPaintOneByOne) {
    // A hidden box paints each stroke at once; the shown one waits for its frame.
    ui::PictureBox* oneByOne =
        ui::place(new ui::PictureBox("oneByOne", &form), 120, 480, 5535, 3615);
    oneByOne->hide();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    std::mt19937 random(7);
    const QPointF centres[] = {{2767.5, 1807.5}, {2760, 1800}, {2771.3, 1795.9}, {300, 200}};
    const ui::DrawColor colours[] = {ui::RGB(255, 0, 0), ui::SystemColor::ButtonFace};
    for (const QPointF& centre : centres) {
        for (const int width : {1, 2, 3}) {
            float radius = 10;
            bool erasing = false;
            for (int i = 0; i < 300; ++i) {
                radius +=
                    static_cast<float>(random() % 5 == 0 ? 200 + random() % 400 : random() % 200) /
                    10;
                if (radius > 1400)
                    radius = 5;
                // Runs of drawings in colour and runs of erasures, a few rings each.
                if (random() % 6 == 0)
                    erasing = !erasing;
                const ui::DrawColor& colour = colours[erasing ? 1 : 0];
                for (ui::PictureBox* b : {box, oneByOne}) {
                    b->setDrawWidth(width);
                    b->Circle(static_cast<float>(centre.x()), static_cast<float>(centre.y()),
                              radius, colour);
                }
            }
        }
    }
    EXPECT_EQ(box->canvas(), oneByOne->canvas());
    EXPECT_GT(countOf(ui::systemColor(ui::SystemColor::ButtonFace)), 0);
}

TEST_F(PictureBoxTest, RedrawingInTheButtonFaceErasesExactly) {
    box->setDrawWidth(2);
    box->Line(2737.5f, 1778, 2637.5f, 1728);
    box->Circle(2737.5f, 1778, 1000, ui::RGB(0, 0, 255));
    ASSERT_GT(countOf(ui::systemColor(ui::SystemColor::ButtonText)), 0);
    box->Line(2737.5f, 1778, 2637.5f, 1728, ui::SystemColor::ButtonFace);
    box->Circle(2737.5f, 1778, 1000, ui::SystemColor::ButtonFace);
    EXPECT_EQ(countOf(ui::systemColor(ui::SystemColor::ButtonFace)),
              box->canvas().width() * box->canvas().height());
}

// A drawing takes its colour from the palettes as they are when it is drawn: the box's own for
// the foreground (by the box's state), the application's for the system colours.
TEST_F(PictureBoxTest, EachDrawingTakesTheColourThePalettesGiveThen) {
    const QPalette application = QApplication::palette();
    const QColor green(0, 160, 0), blue(0, 0, 200);
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"the box's foreground",
         [&] {
             QPalette colours = box->palette();
             colours.setColor(QPalette::WindowText, red);
             box->setPalette(colours);
         }},
        {"the application's button face",
         [&] {
             QPalette colours = QApplication::palette();
             colours.setColor(QPalette::Button, green);
             QApplication::setPalette(colours);
         }},
        {"the box disabled",
         [&] {
             QPalette colours = box->palette();
             colours.setColor(QPalette::Disabled, QPalette::WindowText, blue);
             box->setPalette(colours);
             box->setEnabled(false);
         }},
    };
    box->setDrawWidth(3);
    for (const auto& [change, make] : changes) {
        SCOPED_TRACE(change);
        box->Line(100, 300, 3000, 300);
        box->Line(100, 900, 3000, 900, ui::SystemColor::ButtonFace);
        const QColor foreground = canvasAt(1000, 300);
        const QColor buttonFace = canvasAt(1000, 900);
        make();
        box->Line(100, 600, 3000, 600);
        box->Line(100, 1200, 3000, 1200, ui::SystemColor::ButtonFace);
        EXPECT_EQ(canvasAt(1000, 300), foreground) << "what was drawn keeps its colour";
        EXPECT_EQ(canvasAt(1000, 600), box->palette().color(QPalette::WindowText));
        EXPECT_EQ(canvasAt(1000, 1200), QApplication::palette().color(QPalette::Button));
        EXPECT_EQ(canvasAt(1000, 900), buttonFace);
        QApplication::setPalette(application);
        box->setEnabled(true);
        box->setPalette(QPalette());
    }
}

// A pure colour that would hardly show on a dark button face is drawn lighter; the drawing
// reported is the colour the window asked for, and a light palette draws that exactly.
TEST_F(PictureBoxTest, APureColourThatHardlyShowsOnADarkPaletteIsDrawnLighter) {
    const QPalette application = QApplication::palette();
    const QColor blue(0, 0, 255);
    QStringList reported;
    ui::setDrawingHook([&reported](const ui::PictureBox&, const ui::DrawingOperation& operation) {
        if (operation.kind == ui::DrawingOperation::Kind::Circle)
            reported.append(operation.color.name());
    });
    box->setDrawWidth(2);
    box->Circle(2000, 1500, 1000, ui::RGB(0, 0, 255));
    EXPECT_GT(countOf(blue), 0) << "a light palette draws the colour itself";
    QApplication::setPalette(QPalette(QColor(53, 53, 53), QColor(53, 53, 53)));
    box->Circle(2000, 1500, 500, ui::RGB(0, 0, 255));
    const QColor lighter = ui::readableOn(blue, QColor(53, 53, 53));
    EXPECT_NE(lighter, blue);
    EXPECT_GT(countOf(lighter), 0);
    QApplication::setPalette(application);
    EXPECT_EQ(reported, QStringList({"#0000ff", "#0000ff"}));
}

TEST_F(PictureBoxTest, ACircleIsAClosedRingAsWideAsTheLine) {
    box->setDrawWidth(2);
    const double x = 2737.5, y = 1778, r = 1000;
    box->Circle(x, y, r, ui::RGB(255, 0, 0));
    const double cx = x / ui::pixelsToTwipsX(1), cy = y / ui::pixelsToTwipsY(1);
    const double rx = r / ui::pixelsToTwipsX(1), ry = r / ui::pixelsToTwipsY(1);
    const QImage& image = box->canvas();
    int painted = 0;
    for (int py = 0; py < image.height(); ++py) {
        for (int px = 0; px < image.width(); ++px) {
            if (image.pixelColor(px, py) != red)
                continue;
            ++painted;
            // Every painted pixel's centre is within half the line width of the outline.
            const double dx = (px + 0.5 - cx) / rx, dy = (py + 0.5 - cy) / ry;
            EXPECT_NEAR(std::hypot(dx, dy) * rx, rx, 1.0) << px << "," << py;
        }
    }
    EXPECT_GT(painted, 0);
    // No gap: every direction crosses the ring.
    for (int degree = 0; degree < 360; ++degree) {
        const double a = degree * M_PI / 180;
        bool crossed = false;
        for (double d = rx - 2; d <= rx + 2 && !crossed; d += 0.25)
            crossed = image.pixelColor(static_cast<int>(cx + d * std::cos(a)),
                                       static_cast<int>(cy + d * std::sin(a))) == red;
        EXPECT_TRUE(crossed) << degree;
    }
}

// A ring is every pixel whose centre lies between the outline's two edges, half the line width
// either side: centres on a row's middle, on its edge and off both, wholly on the canvas and cut
// by its edges, at widths 1 to 3.
TEST_F(PictureBoxTest, ARingIsThePixelsWithinHalfItsWidthOfTheOutline) {
    struct Case {
        QPointF centre; // pixels
        double radius;
        int width;
    };
    const Case cases[] = {{{182.5, 118.5}, 66.7, 2}, {{182.5, 118}, 66.7, 2},
                          {{100.2, 90.3}, 40, 1},    {{150, 120.5}, 25.5, 3},
                          {{60.5, 10.5}, 30, 2},     {{200.5, 230}, 30, 1},
                          {{120.5, 100.5}, 1, 3}};
    for (const Case& c : cases) {
        box->setDrawWidth(c.width);
        const float tx = static_cast<float>(ui::pixelsToTwipsX(1));
        const float ty = static_cast<float>(ui::pixelsToTwipsY(1));
        const auto radius = static_cast<float>(c.radius * tx);
        box->Circle(c.centre.x() * tx, c.centre.y() * ty, radius, ui::RGB(255, 0, 0));
        const QImage& image = box->canvas();
        const double half = c.width / 2.0;
        const double r = radius / tx; // the radius as the box took it
        int painted = 0;
        for (int py = 0; py < image.height(); ++py) {
            for (int px = 0; px < image.width(); ++px) {
                const double distance =
                    std::hypot(px + 0.5 - c.centre.x(), py + 0.5 - c.centre.y());
                const bool red = image.pixelColor(px, py) == QColor(255, 0, 0);
                painted += red;
                // Centres on an edge itself may go either way.
                if (std::abs(distance - r) < half - 1e-3) {
                    EXPECT_TRUE(red) << px << "," << py << " width " << c.width;
                } else if (std::abs(distance - r) > half + 1e-3) {
                    EXPECT_FALSE(red) << px << "," << py << " width " << c.width;
                }
            }
        }
        EXPECT_GT(painted, 0);
        box->Circle(c.centre.x() * tx, c.centre.y() * ty, radius, ui::SystemColor::ButtonFace);
        EXPECT_EQ(countOf(red), 0) << "erased by drawing it again";
    }
}

// A line is every pixel whose centre lies within half the line width of the segment, its ends
// round: a table of segments, steep, flat, short and a single point, at widths 1 to 3.
TEST_F(PictureBoxTest, ALineIsThePixelsWithinHalfItsWidthOfTheSegment) {
    struct Case {
        QPointF from, to; // pixels
        int width;
    };
    const Case cases[] = {{{20.5, 30.5}, {120.5, 30.5}, 2}, {{20, 30}, {120, 30}, 1},
                          {{40, 10}, {43, 140}, 2},         {{200, 150}, {130.3, 81.7}, 3},
                          {{60.2, 60.7}, {65.9, 58.1}, 2},  {{90.5, 90.5}, {90.5, 90.5}, 3},
                          {{10, 200}, {300, 170}, 1}};
    for (const Case& c : cases) {
        box->setDrawWidth(c.width);
        const float tx = static_cast<float>(ui::pixelsToTwipsX(1));
        const float ty = static_cast<float>(ui::pixelsToTwipsY(1));
        box->Line(c.from.x() * tx, c.from.y() * ty, c.to.x() * tx, c.to.y() * ty,
                  ui::RGB(255, 0, 0));
        const QImage& image = box->canvas();
        const QPointF d = c.to - c.from;
        const double length2 = QPointF::dotProduct(d, d);
        const double half = c.width / 2.0;
        int painted = 0;
        for (int py = 0; py < image.height(); ++py) {
            for (int px = 0; px < image.width(); ++px) {
                const QPointF p(px + 0.5, py + 0.5);
                const double t =
                    length2 > 0 ? std::clamp(QPointF::dotProduct(p - c.from, d) / length2, 0.0, 1.0)
                                : 0.0;
                const QPointF near = c.from + t * d - p;
                const double distance = std::hypot(near.x(), near.y());
                const bool red = image.pixelColor(px, py) == QColor(255, 0, 0);
                painted += red;
                // Centres on the edge itself may go either way.
                if (distance < half - 1e-3) {
                    EXPECT_TRUE(red) << px << "," << py << " width " << c.width;
                } else if (distance > half + 1e-3) {
                    EXPECT_FALSE(red) << px << "," << py << " width " << c.width;
                }
            }
        }
        EXPECT_GT(painted, 0);
        box->Line(c.from.x() * tx, c.from.y() * ty, c.to.x() * tx, c.to.y() * ty,
                  ui::SystemColor::ButtonFace);
        EXPECT_EQ(countOf(red), 0) << "erased by drawing it again";
    }
}

// Straight across, a line covers exactly as many pixels as it is wide, wherever it lies.
TEST_F(PictureBoxTest, AFlatLineIsAsManyPixelsAcrossAsItIsWide) {
    for (const int width : {1, 2, 3}) {
        for (const double y : {40.0, 40.25, 40.5, 40.75}) {
            box->setDrawWidth(width);
            const double ty = ui::pixelsToTwipsY(1);
            box->Line(300, static_cast<float>(y * ty), 3000, static_cast<float>(y * ty),
                      ui::RGB(255, 0, 0));
            const int column = static_cast<int>(1500 / ui::pixelsToTwipsX(1));
            int across = 0;
            for (int row = 0; row < box->canvas().height(); ++row)
                across += box->canvas().pixelColor(column, row) == red;
            EXPECT_EQ(across, width) << "at " << y;
            box->Line(300, static_cast<float>(y * ty), 3000, static_cast<float>(y * ty),
                      ui::SystemColor::ButtonFace);
        }
    }
}

TEST_F(PictureBoxTest, EveryOperationIsReportedInOrder) {
    QStringList seen;
    ui::setDrawingHook([&](const ui::PictureBox& from, const ui::DrawingOperation& op) {
        const QString name = from.objectName();
        switch (op.kind) {
        case ui::DrawingOperation::Kind::DrawWidth:
            seen << QString("%1 width %2").arg(name).arg(op.drawWidth);
            break;
        case ui::DrawingOperation::Kind::Line:
            seen << QString("%1 line %2,%3 %4,%5 %6")
                        .arg(name)
                        .arg(op.x1)
                        .arg(op.y1)
                        .arg(op.x2)
                        .arg(op.y2)
                        .arg(op.color.name());
            break;
        case ui::DrawingOperation::Kind::Circle:
            seen << QString("%1 circle %2,%3 r%4 %5")
                        .arg(name)
                        .arg(op.x1)
                        .arg(op.y1)
                        .arg(op.radius)
                        .arg(op.color.name());
            break;
        }
    });
    box->setDrawWidth(2);
    box->Line(2767.5f, 1800, 2667.5f, 1750);
    box->Line(2767.5f, 1800, 2667.5f, 1750, ui::SystemColor::ButtonFace);
    box->Circle(2767.5f, 1800, 200, ui::RGB(0, 255, 0));
    EXPECT_EQ(seen, QStringList({"AccelGraph width 2",
                                 "AccelGraph line 2767.5,1800 2667.5,1750 foreground",
                                 "AccelGraph line 2767.5,1800 2667.5,1750 buttonface",
                                 "AccelGraph circle 2767.5,1800 r200 #00ff00"}));
}

TEST_F(PictureBoxTest, ALineWidthBelowOneIsRefused) {
    int reported = 0;
    ui::setDrawingHook([&](const ui::PictureBox&, const ui::DrawingOperation&) { ++reported; });
    try {
        box->setDrawWidth(0);
        FAIL() << "a zero line width was taken";
    } catch (const kavlet::Error& failure) {
        EXPECT_EQ(failure.description(), "Invalid property value");
    }
    EXPECT_EQ(box->DrawWidth(), 1);
    EXPECT_EQ(reported, 0);
}

TEST_F(PictureBoxTest, RunawayNumbersAreReportedButNotPainted) {
    int reported = 0;
    ui::setDrawingHook([&](const ui::PictureBox&, const ui::DrawingOperation&) { ++reported; });
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    box->Line(100, 100, nan, 100, ui::RGB(255, 0, 0));
    box->Line(100, 100, 1e30f, -1e30f, ui::RGB(255, 0, 0));
    box->Circle(100, 100, inf, ui::RGB(255, 0, 0));
    EXPECT_EQ(reported, 3);
    EXPECT_EQ(countOf(red), 0);
}

} // namespace

// On a screen at 200 % the canvas has the screen's pixels, so a circle is drawn with twice the
// pixels across, its line two pixels wide, rather than drawn at 1x and blown up in steps.
// ctest runs this one at 200 % as well.
TEST_F(PictureBoxTest, OnAScaledScreenTheDrawingHasTheScreensPixels) {
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const double ratio = box->devicePixelRatioF();
    EXPECT_EQ(box->canvas().size(), box->contentsRect().size() * ratio);
    EXPECT_EQ(box->canvas().devicePixelRatio(), ratio);
    box->Circle(2000, 1500, 600, ui::RGB(255, 0, 0));
    box->Line(0, 0, 1500, 0, ui::RGB(255, 0, 0));
    const QImage& image = box->canvas();
    // Along the row through the centre, right of it: one ring, one logical pixel wide.
    const int row = static_cast<int>(1500 / ui::pixelsToTwipsY(1) * ratio);
    int across = 0;
    for (int x = static_cast<int>(2000 / ui::pixelsToTwipsX(1) * ratio); x < image.width(); ++x)
        across += image.pixelColor(x, row) == red;
    EXPECT_EQ(across, static_cast<int>(ratio));
    // The radius in screen pixels: the ring's outermost red pixel on that row.
    int outer = 0;
    for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, row) == red)
            outer = x;
    EXPECT_NEAR(outer - 2000 / ui::pixelsToTwipsX(1) * ratio, 600 / ui::pixelsToTwipsX(1) * ratio,
                ratio + 1);
    // And the screen shows it at its own pixels.
    const QImage shot = box->grab().toImage();
    EXPECT_EQ(shot.size(), box->size() * ratio);
}
