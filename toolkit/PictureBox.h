#pragma once

#include "toolkit/Geometry.h"
#include "toolkit/Style.h"

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace ui {

// The colour of one drawing operation: the picture box's foreground when none is given, a
// system colour (resolved when drawn, so it follows the colour scheme), or a pure RGB colour
// (drawn lighter where it would hardly show on a dark background: readableOn).
class DrawColor {
public:
    DrawColor() = default;
    DrawColor(SystemColor system)
        : system_(system) {}
    static DrawColor rgb(int red, int green, int blue);

    bool isForeground() const { return !system_ && !rgb_; }
    bool isRgb() const { return rgb_.has_value(); }
    QColor resolved(const QColor& foreground) const;
    // "foreground", "buttonface" or "#rrggbb".
    QString name() const;

private:
    std::optional<SystemColor> system_;
    std::optional<QRgb> rgb_;
};

// A pure colour from its red, green and blue components (0..255 each).
DrawColor RGB(int red, int green, int blue);

class PictureBox;

// One drawing operation, in the units it was asked in: the line width in pixels, points and
// radii in twips.
struct DrawingOperation {
    enum class Kind { DrawWidth, Line, Circle };
    Kind kind = Kind::Line;
    int drawWidth = 0;    // DrawWidth
    float x1 = 0, y1 = 0; // Line: from; Circle: the centre
    float x2 = 0, y2 = 0; // Line: to
    float radius = 0;     // Circle
    DrawColor color;      // Line, Circle
};

// The scenario runner records every drawing operation: while a hook is set, each picture box
// reports its operations to it as well as drawing them.
using DrawingHook = std::function<void(const PictureBox& box, const DrawingOperation& operation)>;
void setDrawingHook(DrawingHook hook);

// A picture box that keeps what was drawn on a canvas of its own, so a repaint shows it
// again. Coordinates are twips with the origin at the top left of the drawing area inside
// the border, y growing downward; the canvas starts in the background colour (the system
// button face) and lines without a colour take the foreground (the system button text).
class PictureBox : public Control<QWidget> {
    Q_OBJECT
public:
    PictureBox(const QString& name, QWidget* parent);

    // Line width of lines and circles, in pixels (1 or more).
    int DrawWidth() const { return drawWidth_; }
    void setDrawWidth(int pixels);

    // The drawing area inside the border, in twips.
    double ScaleWidth() const;
    double ScaleHeight() const;

    void Line(float x1, float y1, float x2, float y2, const DrawColor& color = {});
    void Circle(float x, float y, float radius, const DrawColor& color = {});

    // What was drawn so far, pixel by pixel.
    const QImage& canvas() const {
        fitCanvas();
        paintStrokes();
        return canvas_;
    }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void report(const DrawingOperation& operation) const;
    QPointF toPixels(float x, float y) const;
    // Canvas pixels were drawn, within the contents: the box repaints them with its window's
    // next frame.
    void changed(const QRectF& pixels, const QRect& contents);

    // The canvas follows the box's size when it is next used, also while the box is hidden.
    void fitCanvas() const { fitCanvasTo(contentsRect().size(), devicePixelRatioF()); }
    void fitCanvasTo(QSize contents, double ratio) const;

    // Shapes are painted on the canvas at the screen's resolution, pixel by pixel: its pixel
    // ratio, the line width in its pixels and the colour's pixel value.
    struct CanvasPen {
        double ratio;
        int width;
        QRgb colour;
    };
    CanvasPen canvasPen(const DrawColor& color, QSize contents);

    // What a drawing asks of the box that takes working out, kept until the box's next event
    // (a change of its size, margins, palette, enabled or active state comes with one): the
    // contents, for the size they were worked out at, and the foreground its palette gave.
    QRect drawingContents();
    QRgb colourOf(const DrawColor& color);
    std::optional<std::pair<QSize, QRect>> contents_;
    std::optional<QRgb> foreground_;

    // A line or ring in canvas pixels (a ring: centre and radii), waiting to be painted. The
    // canvas is painted with the window's next frame, or before it is read, resized or shown,
    // a frame's strokes in one go: the canvas is then in the processor's cache for all but the
    // first, rather than for none, each event's few strokes coming long after the last.
    struct Stroke {
        enum class Kind { Line, Ring } kind;
        QPointF a, b;
        int width;
        QRgb colour;
    };
    static constexpr size_t MostStrokes = 256;
    void stroke(const Stroke& stroke);
    void paintStrokes() const;
    // Rings of one colour, in any order: circles of one centre and width whose outlines
    // overlap are painted together, every other ring alone.
    static void paintRings(QImage& canvas, std::vector<const Stroke*>& rings);

    mutable QImage canvas_;
    mutable std::vector<Stroke> strokes_; // in the order drawn
    QRect changed_;                       // in the box, not yet repainted
    int drawWidth_ = 1;
};

} // namespace ui
