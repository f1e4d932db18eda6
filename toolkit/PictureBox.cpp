#include "toolkit/PictureBox.h"

#include "contract/Error.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPen>
#include <qdrawutil.h>

#include <algorithm>
#include <cmath>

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

// Paints the outline of an ellipse `width` pixels wide, row by row: every pixel whose centre
// lies within half the width of the outline. Qt's path stroker would take tens of
// microseconds for one circle; a data event draws four. The same call paints the same pixels,
// so a ring drawn again in the background colour is gone.
// Whole pixels below and above a coordinate; the coordinates here are far within int's range.
int floorToInt(double v) {
    const int truncated = static_cast<int>(v);
    return truncated - (v < truncated);
}
int ceilToInt(double v) {
    return -floorToInt(-v);
}

void paintRing(QImage& canvas, QPointF centre, QPointF radii, int width, QRgb colour) {
    const double half = width / 2.0;
    const double outerX = radii.x() + half;
    const double outerY = radii.y() + half;
    const double innerX = radii.x() - half;
    const double innerY = radii.y() - half;
    const bool hollow = innerX > 0 && innerY > 0;
    const double perOuterY2 = 1 / (outerY * outerY);
    const double perInnerY2 = hollow ? 1 / (innerY * innerY) : 0;
    const int top = std::max(0, floorToInt(centre.y() - outerY));
    const int bottom = std::min(canvas.height() - 1, ceilToInt(centre.y() + outerY));
    const int right = canvas.width() - 1;
    uchar* const bits = canvas.bits();
    const qsizetype stride = canvas.bytesPerLine();
    const auto fill = [&](QRgb* row, double from, double to) {
        // Pixels whose centres x + 0.5 lie in [from, to].
        const int first = std::max(0, ceilToInt(from - 0.5));
        const int last = std::min(right, floorToInt(to - 0.5));
        if (first <= last)
            std::fill(row + first, row + last + 1, colour);
    };
    for (int y = top; y <= bottom; ++y) {
        const double dy = y + 0.5 - centre.y();
        const double dy2 = dy * dy;
        const double outside = 1 - dy2 * perOuterY2;
        if (outside < 0)
            continue;
        const double outer = outerX * std::sqrt(outside);
        auto* row = reinterpret_cast<QRgb*>(bits + y * stride);
        const double inside = 1 - dy2 * perInnerY2;
        if (!hollow || inside <= 0) {
            fill(row, centre.x() - outer, centre.x() + outer);
            continue;
        }
        const double inner = innerX * std::sqrt(inside);
        fill(row, centre.x() - outer, centre.x() - inner);
        fill(row, centre.x() + inner, centre.x() + outer);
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

QPen PictureBox::penFor(const DrawColor& color) const {
    QPen pen(color.resolved(palette().color(QPalette::WindowText)));
    pen.setWidth(drawWidth_);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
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
    // Aliased, so that drawing the same line again in the background colour erases it.
    fitCanvas();
    QPainter painter(&canvas_);
    painter.setPen(penFor(color));
    painter.drawLine(from, to);
    update();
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
    fitCanvas();
    // The ring is painted pixel by pixel on the canvas, at the screen's resolution.
    const double ratio = canvas_.devicePixelRatio();
    paintRing(canvas_, centre * ratio, radii * ratio,
              static_cast<int>(std::lround(drawWidth_ * ratio)),
              color.resolved(palette().color(QPalette::WindowText)).rgb());
    update();
}

void PictureBox::report(const DrawingOperation& operation) const {
    if (drawingHook)
        drawingHook(*this, operation);
}

void PictureBox::paintEvent(QPaintEvent*) {
    fitCanvas();
    QPainter painter(this);
    qDrawWinPanel(&painter, rect(), palette(), true);
    painter.drawImage(contentsRect().topLeft(), canvas_);
}

void PictureBox::fitCanvas() const {
    // A new size keeps what was drawn where it was; new room starts in the background colour.
    // The canvas has the screen's pixels, so a scaled screen shows the drawing sharp.
    const double ratio = devicePixelRatioF();
    const QSize size = contentsRect().size() * ratio;
    if ((size == canvas_.size() && ratio == canvas_.devicePixelRatio()) || size.isEmpty())
        return;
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
