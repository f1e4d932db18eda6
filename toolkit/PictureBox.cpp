#include "toolkit/PictureBox.h"

#include "contract/Error.h"
#include "toolkit/FramePace.h"

#include <QCoreApplication>
#include <QPaintEvent>
#include <QPainter>
#include <qdrawutil.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

namespace ui {

namespace {

// The sunken 3D border of a picture box, in pixels on each side.
constexpr int BorderPixels = 2;

// Beyond this many pixels from the canvas a point is no drawing any more but a runaway
// number; the painter is not asked to rasterise it.
constexpr double FarPixels = 1e6;

DrawingHook drawingHook;

bool drawable(double pixels) {
    return std::isfinite(pixels) && std::abs(pixels) < FarPixels;
}

// Whole pixels below and above a coordinate; the coordinates here are far within int's range.
int floorToInt(double v) {
    const int truncated = static_cast<int>(v);
    return truncated - (v < truncated);
}
int ceilToInt(double v) {
    return -floorToInt(-v);
}

// Drawing goes straight into the canvas's pixels: Qt's path stroker would take tens of
// microseconds for one wide line or circle, and a data event draws several. The same call
// paints the same pixels, so a shape drawn again in the background colour is gone.
class CanvasPixels {
public:
    CanvasPixels(QImage& canvas, QRgb colour)
        : bits_(canvas.bits())
        , stride_(canvas.bytesPerLine())
        , right_(canvas.width() - 1)
        , bottom_(canvas.height() - 1)
        , colour_(colour) {}

    // Rows that may hold pixels of a shape reaching from `top` to `bottom`.
    int firstRow(double top) const { return std::max(0, floorToInt(top)); }
    int lastRow(double bottom) const { return std::min(bottom_, ceilToInt(bottom)); }

    // The pixels of row y whose centres x + 0.5 lie in [from, to].
    void fill(int y, double from, double to) const {
        fillIndices(y, ceilToInt(from - 0.5), floorToInt(to - 0.5));
    }
    // The same for [from, to): touching shapes then share no pixel, and a line `width` pixels
    // wide covers exactly `width` pixels across.
    void fillHalfOpen(int y, double from, double to) const {
        fillIndices(y, ceilToInt(from - 0.5), ceilToInt(to - 0.5) - 1);
    }

private:
    void fillIndices(int y, int first, int last) const {
        first = std::max(0, first);
        last = std::min(right_, last);
        if (first > last)
            return;
        auto* row = reinterpret_cast<QRgb*>(bits_ + y * stride_);
        std::fill(row + first, row + last + 1, colour_);
    }

    uchar* bits_;
    qsizetype stride_;
    int right_, bottom_;
    QRgb colour_;
};

// Paints the outline of an ellipse `width` pixels wide, row by row: every pixel whose centre
// lies within half the width of the outline.
void paintRing(QImage& canvas, QPointF centre, QPointF radii, int width, QRgb colour) {
    const CanvasPixels pixels(canvas, colour);
    const double half = width / 2.0;
    const double outerX = radii.x() + half;
    const double outerY = radii.y() + half;
    const double innerX = radii.x() - half;
    const double innerY = radii.y() - half;
    const bool hollow = innerX > 0 && innerY > 0;
    const double perOuterY2 = 1 / (outerY * outerY);
    const double perInnerY2 = hollow ? 1 / (innerY * innerY) : 0;
    const auto paintRow = [&](int y, int alsoY) {
        const double dy = y + 0.5 - centre.y();
        const double dy2 = dy * dy;
        const double outside = 1 - dy2 * perOuterY2;
        if (outside < 0)
            return;
        const double outer = outerX * std::sqrt(outside);
        const double inside = 1 - dy2 * perInnerY2;
        for (const int row : {y, alsoY}) {
            if (!hollow || inside <= 0) {
                pixels.fill(row, centre.x() - outer, centre.x() + outer);
            } else {
                const double inner = innerX * std::sqrt(inside);
                pixels.fill(row, centre.x() - outer, centre.x() - inner);
                pixels.fill(row, centre.x() + inner, centre.x() + outer);
            }
            if (alsoY == y)
                break;
        }
    };
    const int first = pixels.firstRow(centre.y() - outerY);
    const int bottom = pixels.lastRow(centre.y() + outerY);
    // About a centre on a pixel row's middle or edge the rows below mirror those above, to the
    // bit (y + 0.5 - centre is exact there), so a ring wholly on the canvas works out each pair
    // once. The last row it reaches lies beyond the outline.
    const double twice = 2 * centre.y();
    if (twice == std::floor(twice) && first == floorToInt(centre.y() - outerY) &&
        bottom == ceilToInt(centre.y() + outerY)) {
        const int pairs = static_cast<int>(twice) - 1; // y + its mirror row
        for (int y = first; 2 * y <= pairs; ++y)
            paintRow(y, pairs - y);
        return;
    }
    for (int y = first; y <= bottom; ++y)
        paintRow(y, y);
}

// Paints circles of one centre, width and colour whose outlines overlap, each inside the next
// (sorted by radius, each less than a width beyond the last), as the one shape they make. In a
// row, every circle from the smallest that reaches it out paints one span or two each side,
// and these overlap: the row is the smallest's inner edge to the largest's outer edge, worked
// out as those circles work them out, so it has exactly the pixels they paint one by one.
void paintNestedRings(QImage& canvas, QPointF centre, const std::vector<double>& radii, int width,
                      QRgb colour) {
    const CanvasPixels pixels(canvas, colour);
    const double half = width / 2.0;
    struct Edges {
        double outer, inner, perOuter2, perInner2;
        bool hollow;
    };
    std::vector<Edges> edges;
    edges.reserve(radii.size());
    for (const double r : radii) {
        const double outer = r + half, inner = r - half;
        const bool hollow = inner > 0;
        edges.push_back(
            {outer, inner, 1 / (outer * outer), hollow ? 1 / (inner * inner) : 0, hollow});
    }
    const Edges& largest = edges.back();
    const int bottom = pixels.lastRow(centre.y() + largest.outer);
    for (int y = pixels.firstRow(centre.y() - largest.outer); y <= bottom; ++y) {
        const double dy = y + 0.5 - centre.y();
        const double dy2 = dy * dy;
        const double outside = 1 - dy2 * largest.perOuter2;
        if (outside < 0)
            continue;
        const double outer = largest.outer * std::sqrt(outside);
        // The smallest circle that reaches the row: the larger all do.
        const Edges* smallest = &edges.front();
        while (1 - dy2 * smallest->perOuter2 < 0)
            ++smallest;
        const double inside = 1 - dy2 * smallest->perInner2;
        if (!smallest->hollow || inside <= 0) {
            pixels.fill(y, centre.x() - outer, centre.x() + outer);
            continue;
        }
        const double inner = smallest->inner * std::sqrt(inside);
        pixels.fill(y, centre.x() - outer, centre.x() - inner);
        pixels.fill(y, centre.x() + inner, centre.x() + outer);
    }
}

// Widens [from, to) to cover what a disc of radius `half` around `centre` covers of the row
// through rowY.
void addDisc(double rowY, QPointF centre, double half, double& from, double& to) {
    const double dy = rowY - centre.y();
    const double room = half * half - dy * dy;
    if (room <= 0) // a row that only touches the disc is the band's to take or leave
        return;
    const double dx = std::sqrt(room);
    from = std::min(from, centre.x() - dx);
    to = std::max(to, centre.x() + dx);
}

// Paints a line `width` pixels wide with round ends, row by row: every pixel whose centre lies
// within half the width of the segment from `a` to `b`. Its cut through a row is one span:
// the band along the segment and the two end discs together make a convex shape. Centres on
// the band's edge count on its left and upper side only, so a flat or upright line covers
// exactly `width` pixels across.
void paintLine(QImage& canvas, QPointF a, QPointF b, int width, QRgb colour) {
    if (b.x() < a.x() || (b.x() == a.x() && b.y() < a.y()))
        std::swap(a, b); // the same pixels whichever way the line was drawn
    const CanvasPixels pixels(canvas, colour);
    const double half = width / 2.0;
    const QPointF d = b - a;
    const double length = std::hypot(d.x(), d.y());
    const QPointF u = length > 0 ? d / length : QPointF();
    const int bottom = pixels.lastRow(std::max(a.y(), b.y()) + half);
    for (int y = pixels.firstRow(std::min(a.y(), b.y()) - half); y <= bottom; ++y) {
        const double rowY = y + 0.5;
        double from = std::numeric_limits<double>::infinity();
        double to = -from;
        addDisc(rowY, a, half, from, to);
        addDisc(rowY, b, half, from, to);
        if (length > 0) {
            // The band: min <= slope * (x - a.x) + offset <= max across it and along it; where
            // the row runs parallel to a side, min < offset <= max.
            const double ry = rowY - a.y();
            double low = -std::numeric_limits<double>::infinity();
            double high = -low;
            const auto within = [&](double slope, double offset, double min, double max) {
                if (slope == 0) {
                    if (offset <= min || offset > max)
                        high = low - 1;
                    return;
                }
                double x1 = (min - offset) / slope, x2 = (max - offset) / slope;
                if (x1 > x2)
                    std::swap(x1, x2);
                low = std::max(low, a.x() + x1);
                high = std::min(high, a.x() + x2);
            };
            within(u.y(), -ry * u.x(), -half, half); // across
            within(u.x(), ry * u.y(), 0, length);    // along
            if (low <= high) {
                from = std::min(from, low);
                to = std::max(to, high);
            }
        }
        if (from < to)
            pixels.fillHalfOpen(y, from, to);
    }
}

} // namespace

DrawColor DrawColor::rgb(int red, int green, int blue) {
    DrawColor color;
    color.rgb_ = qRgb(red, green, blue);
    return color;
}

DrawColor RGB(int red, int green, int blue) {
    return DrawColor::rgb(red, green, blue);
}

QColor DrawColor::resolved(const QColor& foreground) const {
    if (system_)
        return systemColor(*system_);
    if (rgb_)
        return QColor(*rgb_);
    return foreground;
}

QString DrawColor::name() const {
    if (system_ && *system_ == SystemColor::ButtonFace)
        return QStringLiteral("buttonface");
    if (isForeground())
        return QStringLiteral("foreground");
    return resolved({}).name(QColor::HexRgb);
}

void setDrawingHook(DrawingHook hook) {
    drawingHook = std::move(hook);
}

PictureBox::PictureBox(const QString& name, QWidget* parent)
    : Control(parent) {
    setObjectName(name);
    setContentsMargins(BorderPixels, BorderPixels, BorderPixels, BorderPixels);
    setBackColor(this, SystemColor::ButtonFace);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, systemColor(SystemColor::ButtonText));
    setPalette(colours);
    // The canvas covers everything inside the border; Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PictureBox::setDrawWidth(int pixels) {
    if (pixels < 1)
        throw kavlet::Error(QCoreApplication::applicationName(),
                            QStringLiteral("Invalid property value"), 380);
    drawWidth_ = pixels;
    DrawingOperation operation;
    operation.kind = DrawingOperation::Kind::DrawWidth;
    operation.drawWidth = pixels;
    report(operation);
}

double PictureBox::ScaleWidth() const {
    return pixelsToTwipsX(contentsRect().width());
}
double PictureBox::ScaleHeight() const {
    return pixelsToTwipsY(contentsRect().height());
}

QPointF PictureBox::toPixels(float x, float y) const {
    return {x / pixelsToTwipsX(1), y / pixelsToTwipsY(1)};
}

void PictureBox::Line(float x1, float y1, float x2, float y2, const DrawColor& color) {
    DrawingOperation operation;
    operation.kind = DrawingOperation::Kind::Line;
    operation.x1 = x1;
    operation.y1 = y1;
    operation.x2 = x2;
    operation.y2 = y2;
    operation.color = color;
    report(operation);

    const QPointF from = toPixels(x1, y1);
    const QPointF to = toPixels(x2, y2);
    if (!drawable(from.x()) || !drawable(from.y()) || !drawable(to.x()) || !drawable(to.y()))
        return;
    const QRect area = drawingContents();
    const CanvasPen pen = canvasPen(color, area.size());
    stroke({Stroke::Kind::Line, from * pen.ratio, to * pen.ratio, pen.width, pen.colour});
    changed(QRectF(from, to).normalized(), area);
}

void PictureBox::Circle(float x, float y, float radius, const DrawColor& color) {
    DrawingOperation operation;
    operation.kind = DrawingOperation::Kind::Circle;
    operation.x1 = x;
    operation.y1 = y;
    operation.radius = radius;
    operation.color = color;
    report(operation);

    const QPointF centre = toPixels(x, y);
    const QPointF radii = toPixels(std::abs(radius), std::abs(radius));
    if (!drawable(centre.x()) || !drawable(centre.y()) || !drawable(radii.x()) ||
        !drawable(radii.y()))
        return;
    const QRect area = drawingContents();
    const CanvasPen pen = canvasPen(color, area.size());
    stroke({Stroke::Kind::Ring, centre * pen.ratio, radii * pen.ratio, pen.width, pen.colour});
    changed(QRectF(centre - radii, centre + radii), area);
}

PictureBox::CanvasPen PictureBox::canvasPen(const DrawColor& color, QSize contents) {
    // Asking the screen for its pixel ratio costs more than drawing a short line: a drawing
    // keeps the canvas's, which follows the screen's when the box is painted or read.
    fitCanvasTo(contents, canvas_.isNull() ? devicePixelRatioF() : canvas_.devicePixelRatio());
    const double ratio = canvas_.devicePixelRatio();
    return {ratio, static_cast<int>(std::lround(drawWidth_ * ratio)), colourOf(color)};
}

QRect PictureBox::drawingContents() {
    if (!contents_ || contents_->first != size())
        contents_ = {size(), contentsRect()};
    return contents_->second;
}

QRgb PictureBox::colourOf(const DrawColor& color) {
    if (color.isRgb())
        return readableOn(color.resolved({}), systemColor(SystemColor::ButtonFace)).rgb();
    if (!color.isForeground())
        return color.resolved({}).rgb();
    if (!foreground_)
        foreground_ = palette().color(QPalette::WindowText).rgb();
    return *foreground_;
}

bool PictureBox::event(QEvent* event) {
    if (event->type() != QEvent::Paint) {
        contents_.reset();
        foreground_.reset();
    }
    return Control::event(event);
}

void PictureBox::changed(const QRectF& pixels, const QRect& contents) {
    // The line's width and a pixel's rounding either side.
    const double margin = drawWidth_ + 1;
    const QRect area = pixels.adjusted(-margin, -margin, margin, margin)
                           .toAlignedRect()
                           .translated(contents.topLeft()) &
                       contents;
    // Pixels already waiting for the frame have their repaint on its way.
    const bool waiting = !changed_.isEmpty();
    changed_ |= area;
    if (!waiting)
        showAtFrame(this, [this] {
            paintStrokes();
            update(std::exchange(changed_, {}));
        });
}

void PictureBox::stroke(const Stroke& stroke) {
    strokes_.push_back(stroke);
    if (strokes_.size() >= MostStrokes)
        paintStrokes();
}

void PictureBox::paintStrokes() const {
    // A stroke of the same shape later on paints every pixel of an earlier one again (a
    // shape's pixels depend on its place and width alone), so the earlier one is left out: a
    // drawing erased by drawing it again, or drawn again unchanged, is painted once.
    // Exactly: QPointF's == is fuzzy. Sorted by shape, then by order, each stroke but the last
    // of its shape is overdrawn.
    const auto shapeOf = [this](size_t i) {
        const Stroke& s = strokes_[i];
        return std::tuple(s.kind, s.a.x(), s.a.y(), s.b.x(), s.b.y(), s.width);
    };
    std::vector<size_t> byShape(strokes_.size());
    std::iota(byShape.begin(), byShape.end(), size_t{0});
    std::sort(byShape.begin(), byShape.end(), [&](size_t x, size_t y) {
        return std::pair(shapeOf(x), x) < std::pair(shapeOf(y), y);
    });
    std::vector<bool> overdrawn(strokes_.size());
    for (size_t k = 0; k + 1 < byShape.size(); ++k)
        overdrawn[byShape[k]] = shapeOf(byShape[k]) == shapeOf(byShape[k + 1]);
    // Strokes of one colour in a row (of those painted) paint the same pixels in any order:
    // their circles round one centre that overlap, one inside the next, are painted together.
    std::vector<const Stroke*> rings;
    for (size_t i = 0; i < strokes_.size(); ++i) {
        const Stroke& s = strokes_[i];
        if (overdrawn[i])
            continue;
        if (!rings.empty() && rings.front()->colour != s.colour) {
            paintRings(canvas_, rings);
            rings.clear();
        }
        if (s.kind == Stroke::Kind::Line)
            paintLine(canvas_, s.a, s.b, s.width, s.colour);
        else
            rings.push_back(&s);
    }
    paintRings(canvas_, rings);
    strokes_.clear();
}

void PictureBox::paintRings(QImage& canvas, std::vector<const Stroke*>& rings) {
    // A gap this much below a width leaves no doubt that the outlines overlap, whatever the
    // rounding of their edges.
    constexpr double Overlap = 1e-3;
    const auto circle = [](const Stroke* s) { return s->b.x() == s->b.y(); };
    std::sort(rings.begin(), rings.end(), [&](const auto* x, const auto* y) {
        return std::tuple(!circle(x), x->a.x(), x->a.y(), x->width, x->b.x(), x->b.y()) <
               std::tuple(!circle(y), y->a.x(), y->a.y(), y->width, y->b.x(), y->b.y());
    });
    std::vector<double> radii;
    for (size_t i = 0; i < rings.size();) {
        const Stroke& first = *rings[i];
        size_t end = i + 1;
        if (circle(&first)) {
            radii.assign(1, first.b.x());
            for (; end < rings.size(); ++end) {
                const Stroke& s = *rings[end];
                if (!circle(&s) || s.a.x() != first.a.x() || s.a.y() != first.a.y() ||
                    s.width != first.width || s.b.x() - radii.back() > s.width - Overlap)
                    break;
                radii.push_back(s.b.x());
            }
        }
        if (end - i == 1)
            paintRing(canvas, first.a, first.b, first.width, first.colour);
        else
            paintNestedRings(canvas, first.a, radii, first.width, first.colour);
        i = end;
    }
}

void PictureBox::report(const DrawingOperation& operation) const {
    if (drawingHook)
        drawingHook(*this, operation);
}

void PictureBox::paintEvent(QPaintEvent* event) {
    fitCanvas();
    paintStrokes();
    QPainter painter(this);
    // A drawing repaints the canvas only; the border, when it is uncovered or resized.
    if (!contentsRect().contains(event->rect()))
        qDrawWinPanel(&painter, rect(), palette(), true);
    painter.drawImage(contentsRect().topLeft(), canvas_);
}

void PictureBox::fitCanvasTo(QSize contents, double ratio) const {
    // A new size keeps what was drawn where it was; new room starts in the background colour.
    // The canvas has the screen's pixels, so a scaled screen shows the drawing sharp.
    const QSize size = contents * ratio;
    if ((size == canvas_.size() && ratio == canvas_.devicePixelRatio()) || size.isEmpty())
        return;
    paintStrokes(); // at the size and ratio they were drawn for
    QImage resized(size, QImage::Format_RGB32);
    resized.setDevicePixelRatio(ratio);
    resized.fill(palette().color(QPalette::Window));
    if (!canvas_.isNull()) {
        QPainter painter(&resized);
        painter.drawImage(0, 0, canvas_);
    }
    canvas_ = std::move(resized);
}

} // namespace ui
