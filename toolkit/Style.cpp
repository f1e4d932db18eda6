/*
 * Chooses the toolkit's default font, draws text box panels and group box frames from kept
 * pictures, and turns system colours into palette entries. The proxy style from panelStyle sits
 * over a fresh copy of the application's style: a panel is drawn once into a pixmap, found again
 * by a key of what it was drawn from, and copied on later paints. Those caches are mutable members
 * filled from const methods without a lock, so they belong to the thread that paints. The colour
 * functions read the application's palette at each call, and readableOn lightens a colour that
 * would hardly show on a dark background.
 */
#include "toolkit/Style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QHash>
#include <QPaintEngine>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <optional>

namespace ui {

namespace {

// The designers' font at 8.25 pt on a 96 dpi screen.
constexpr double DesignedPointSize = 8.25;
constexpr double DesignedAverageWidth = 5;
constexpr double DesignedHeight = 13;

// The average width of a character of running text: the lower-case letters and the space,
// weighted by how often they occur (the classic definition of a font's average width).
double averageWidth(const QFontMetricsF& metrics) {
    // The entries are a to z in order, then the space. They add up to 1000, which is why the sum
    // is divided by 1000; a changed weight has to keep that total or the widths are no longer in
    // pixels.
    static constexpr int weights[27] = {64, 14, 27, 35, 100, 20, 14, 42, 63, 3, 6,  35, 20, 56,
                                        56, 17, 4,  49, 56,  71, 31, 10, 18, 3, 18, 2,  166};
    double sum = 0;
    for (int i = 0; i < 26; ++i)
        sum += weights[i] * metrics.horizontalAdvance(QChar(u'a' + i));
    sum += weights[26] * metrics.horizontalAdvance(QChar(u' '));
    return sum / 1000;
}

// Judges mostly by name. A family with "Serif" in its name passes if it also has "Sans", so "Noto
// Serif" is refused while "Microsoft Sans Serif" is taken, as is a name with neither word, such as
// "Arial".
bool isSansSerifText(const QString& family) {
    if (QFontDatabase::isFixedPitch(family) || QFontDatabase::isPrivateFamily(family))
        return false;
    for (const char* other : {"Mono", "Math", "Symbol", "Emoji", "Dingbat"})
        if (family.contains(QLatin1String(other), Qt::CaseInsensitive))
            return false;
    return !family.contains(QLatin1String("Serif")) || family.contains(QLatin1String("Sans"));
}

} // namespace

// Tries the installed families and keeps the one whose metrics at the designed size are nearest.
// Stays at the generic "Sans Serif" when no family qualifies.
QString substituteFamily() {
    QString best = QStringLiteral("Sans Serif");
    double bestDistance = 0;
    for (const QString& family : QFontDatabase::families()) {
        if (!isSansSerifText(family))
            continue;
        QFont font(family);
        font.setPointSizeF(DesignedPointSize);
        const QFontMetricsF metrics(font);
        // Relative errors, so that width and height count alike: an average width of 5.5 and a
        // height of 14 give 0.5/5 + 1/13, about 0.18. On a tie the family listed first stays.
        const double distance =
            std::abs(averageWidth(metrics) - DesignedAverageWidth) / DesignedAverageWidth +
            std::abs(metrics.height() - DesignedHeight) / DesignedHeight;
        // The generic name doubles as the mark that nothing was found yet, so the first candidate
        // is taken whatever its distance; bestDistance means nothing before that.
        if (best == QLatin1String("Sans Serif") || distance < bestDistance) {
            best = family;
            bestDistance = distance;
        }
    }
    return best;
}

QFont msSansSerif(double pointSize, bool bold) {
    // Worked out at the first call and kept for the whole run, since the search measures every
    // suitable family. Fonts need the application object, so the first call has to come after it
    // is made.
    static const QString family = QFontDatabase::hasFamily(QStringLiteral("MS Sans Serif"))
                                      ? QStringLiteral("MS Sans Serif")
                                      : substituteFamily();
    QFont font(family);
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// Narrows the font just enough for the caption to fit the width, measured for the device it will
// be drawn on. The stretch stops at 50 percent, so a very long caption can still come out wider
// than asked.
QFont fittedFont(const QFont& font, const QString& caption, int width, QPaintDevice* device) {
    const auto needed = [&](const QFont& f) {
        return QFontMetricsF(f, device).size(0, caption).width();
    };
    if (caption.isEmpty() || width <= 0 || needed(font) <= width)
        return font;
    QFont condensed = font;
    // The first guess assumes that width grows in step with the stretch: a caption needing 100 in
    // a width of 80 starts at 80. Real glyph widths are not quite proportional, so the loop below
    // takes off one percent at a time until it fits.
    int stretch = std::clamp(static_cast<int>(100 * width / needed(font)), 50, 99);
    condensed.setStretch(stretch);
    while (stretch > 50 && needed(condensed) > width)
        condensed.setStretch(--stretch);
    return condensed;
}

QFont defaultFont() {
    return msSansSerif(8.25);
}

namespace {

// Everything the base style draws a text box's panel or a frame's outline from.
struct PanelKey {
    int element, width, height, state, direction, lineWidth, midLineWidth, features, shape;
    int fontHeight, titled;
    qint64 palette;
    qreal pixelRatio;
    bool operator==(const PanelKey&) const = default;
};

// Hashes a part of the fields only. That is enough, because equal keys still hash alike and
// operator== tells apart those that differ in the rest, such as the direction or the pixel ratio.
size_t qHash(const PanelKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.element, key.width, key.height, key.state, key.palette,
                      key.fontHeight, key.titled);
}

class PanelStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
        // Other elements, and panels that a copy would not reproduce exactly, go straight to the
        // base style.
        if ((element != PE_PanelLineEdit && element != PE_FrameGroupBox) || !frame ||
            !keepsPicture(*frame, *painter)) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        drawPicture(
            *painter, frame->rect.topLeft(),
            pictureOf(element, *frame, widget, painter->device()->devicePixelRatio()).picture);
    }

    // The part of a text box's panel that hides what is below it, in the box's coordinates. Empty
    // when the panel is one that would not be kept as a picture for its size or ratio. The scan of
    // the pixels is done once per picture and its result stored beside it, relative to the
    // picture's corner.
    QRect opaquePart(const QStyleOptionFrame& panel, const QWidget* box) const {
        const qreal ratio = box->devicePixelRatioF();
        if (panel.rect.isEmpty() || panel.rect.width() > LargestPicture ||
            panel.rect.height() > LargestPicture || ratio != std::floor(ratio))
            return {};
        Panel& kept = pictureOf(PE_PanelLineEdit, panel, box, ratio);
        if (!kept.opaque)
            kept.opaque = opaqueInside(kept.picture);
        return kept.opaque->translated(panel.rect.topLeft());
    }

    // A frame's caption and outline are placed by laying out its caption, on every paint and
    // several times in one; the places are kept once found.
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override {
        const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
        // Without a widget there is no font or address for the key, so the base style answers
        // directly.
        if (control != CC_GroupBox || !box || !widget)
            return QProxyStyle::subControlRect(control, option, sub, widget);
        const GroupBoxKey key{widget,
                              static_cast<int>(sub),
                              box->rect,
                              box->text,
                              static_cast<int>(box->textAlignment),
                              static_cast<int>(box->features),
                              static_cast<int>(box->subControls),
                              box->lineWidth,
                              box->midLineWidth,
                              box->direction,
                              widget->font(),
                              box->fontMetrics.height()};
        for (const auto& [known, place] : places_)
            if (known == key)
                return place;
        // Emptying the whole list keeps the linear search above short and also drops entries for
        // old sizes and captions. The places still in use are worked out again when next asked
        // for.
        if (places_.size() >= MostPlaces)
            places_.clear();
        places_.append({key, QProxyStyle::subControlRect(control, option, sub, widget)});
        return places_.last().second;
    }

private:
    static constexpr int LargestPicture = 2048;
    static constexpr qsizetype MostPictures = 256;

    // A picture drawn once and copied later looks the same only where the painter copies it
    // pixel for pixel: at whole pixels, unscaled or at a whole pixel ratio, opaque, over what
    // is below.
    static bool keepsPicture(const QStyleOptionFrame& frame, const QPainter& painter) {
        // With a ratio of 1.25, or a translation of 10.5, the copy would be resampled and its
        // edges blurred; such panels are drawn afresh.
        const QTransform& transform = painter.transform();
        const qreal ratio = painter.device()->devicePixelRatio();
        return !frame.rect.isEmpty() && frame.rect.width() <= LargestPicture &&
               ratio == std::floor(ratio) && frame.rect.height() <= LargestPicture &&
               painter.opacity() == 1 &&
               painter.compositionMode() == QPainter::CompositionMode_SourceOver &&
               transform.type() <= QTransform::TxTranslate &&
               transform.dx() == std::floor(transform.dx()) &&
               transform.dy() == std::floor(transform.dy());
    }

    static PanelKey keyOf(PrimitiveElement element, const QStyleOptionFrame& frame,
                          const QWidget* widget, qreal pixelRatio) {
        const auto* box = qobject_cast<const QGroupBox*>(widget);
        // The frame option carries neither title nor checkbox, so they are read from the widget: 0
        // is no group box, 1 a plain one without title, 2 one with a title, 3 checkable without
        // title, 4 both.
        const int titled =
            box ? (box->title().isEmpty() ? 1 : 2) + (box->isCheckable() ? 2 : 0) : 0;
        return {element,
                frame.rect.width(),
                frame.rect.height(),
                static_cast<int>(frame.state),
                frame.direction,
                frame.lineWidth,
                frame.midLineWidth,
                static_cast<int>(frame.features),
                static_cast<int>(frame.frameShape),
                frame.fontMetrics.height(),
                titled,
                frame.palette.cacheKey(),
                pixelRatio};
    }

    // A panel's picture, and the part of it that is opaque once that was asked.
    struct Panel {
        QPixmap picture;
        std::optional<QRect> opaque;
    };

    // Finds the picture or draws it. The reference points into the hash, so it holds only until
    // the next call, which may insert or clear.
    Panel& pictureOf(PrimitiveElement element, const QStyleOptionFrame& frame,
                     const QWidget* widget, qreal pixelRatio) const {
        const PanelKey key = keyOf(element, frame, widget, pixelRatio);
        auto found = pictures_.find(key);
        if (found == pictures_.end()) {
            if (pictures_.size() >= MostPictures)
                pictures_.clear();
            found = pictures_.insert(key, {drawn(element, frame, widget, pixelRatio), {}});
        }
        return *found;
    }

    // The picture's largest part, the same number of pixels in from each side, whose every
    // pixel is opaque; empty when there is none.
    static QRect opaqueInside(const QPixmap& picture) {
        // A known 32-bit format lets the rows below be read as QRgb values.
        const QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
        const qreal ratio = picture.devicePixelRatio();
        const QRect whole(QPoint(0, 0), picture.deviceIndependentSize().toSize());
        for (int inset = 0; 2 * inset < std::min(whole.width(), whole.height()); ++inset) {
            const QRect part = whole.adjusted(inset, inset, -inset, -inset);
            // From logical units to the picture's own pixels: at ratio 2, a 100 by 20 panel with
            // inset 1 gives the part 98 by 18 at (1, 1), and the pixels 196 by 36 at (2, 2).
            // Callers admit whole ratios only, so nothing is rounded.
            const QRect pixels(part.topLeft() * ratio, part.size() * ratio);
            bool opaque = true;
            for (int y = pixels.top(); opaque && y <= pixels.bottom(); ++y) {
                const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
                opaque = std::all_of(row + pixels.left(), row + pixels.right() + 1,
                                     [](QRgb pixel) { return qAlpha(pixel) == 255; });
            }
            if (opaque)
                return part;
        }
        return {};
    }

    QPixmap drawn(PrimitiveElement element, const QStyleOptionFrame& frame, const QWidget* widget,
                  qreal pixelRatio) const {
        QPixmap picture(frame.rect.size() * pixelRatio);
        picture.setDevicePixelRatio(pixelRatio);
        // Whatever the style leaves unpainted, such as the outside of rounded corners, must stay
        // transparent to let the background show through the copy.
        picture.fill(Qt::transparent);
        QStyleOptionFrame atOrigin = frame;
        // The key holds the size but not the position, so one picture serves equal panels
        // anywhere.
        atOrigin.rect.moveTo(0, 0);
        QPainter painter(&picture);
        // The qualified call goes to the base style. Through the override, this painter would
        // itself qualify for a kept picture and the drawing would never end.
        QProxyStyle::drawPrimitive(element, &atOrigin, &painter, widget);
        return picture;
    }

    // Over a repaint of several rectangles (a frame repainted for the text boxes in it), Qt
    // would blend the picture span by span, handing the spans to other threads; each
    // rectangle alone is a plain copy. The pixels are the same.
    static void drawPicture(QPainter& painter, QPoint at, const QPixmap& picture) {
        const QRegion repainted = painter.paintEngine()->systemClip();
        // A clip set by the caller would be replaced and then switched off below, so with one the
        // picture is drawn in a single call.
        if (painter.hasClipping() || repainted.rectCount() <= 1) {
            painter.drawPixmap(at, picture);
            return;
        }
        // The system clip is in device pixels, while setClipRect takes the painter's logical
        // coordinates. A region's rectangles do not overlap, so no half-transparent pixel is
        // blended twice.
        const QTransform toLogical = painter.deviceTransform().inverted();
        const QRect area(at, picture.deviceIndependentSize().toSize());
        for (const QRect& part : repainted) {
            const QRect logical = toLogical.mapRect(part) & area;
            if (logical.isEmpty())
                continue;
            painter.setClipRect(logical);
            painter.drawPixmap(at, picture);
        }
        painter.setClipping(false);
    }

    static constexpr qsizetype MostPlaces = 64;

    // Everything the base style places a frame's caption and outline from.
    struct GroupBoxKey {
        // Compared by address; nothing is read through it from the key.
        const QWidget* widget;
        int sub;
        QRect rect;
        QString text;
        int alignment, features, subControls, lineWidth, midLineWidth, direction;
        QFont font;
        int fontHeight;
        bool operator==(const GroupBoxKey&) const = default;
    };

    mutable QHash<PanelKey, Panel> pictures_;
    mutable QList<std::pair<GroupBoxKey, QRect>> places_;
};

} // namespace

QStyle* panelStyle() {
    // One for the application, made from the application's own style, and gone with it.
    static QPointer<QStyle> style;
    if (!style) {
        // The proxy takes ownership of the style it is given, so it gets a new instance by name
        // rather than the one the application is using.
        style = new PanelStyle(QStyleFactory::create(QApplication::style()->name()));
        style->setParent(qApp);
    }
    return style;
}

// Empty for a box that uses another style, so a caller then has to assume that the background
// shows through.
QRect opaquePanelPart(const QStyleOptionFrame& panel, const QWidget* box) {
    const auto* style = dynamic_cast<const PanelStyle*>(box->style());
    return style ? style->opaquePart(panel, box) : QRect();
}

QColor systemColor(SystemColor color) {
    const QPalette palette = QApplication::palette();
    switch (color) {
    case SystemColor::ButtonFace:
        return palette.color(QPalette::Button);
    case SystemColor::ButtonText:
        return palette.color(QPalette::ButtonText);
    case SystemColor::MenuText:
    case SystemColor::WindowText:
        break;
    }
    return palette.color(QPalette::WindowText);
}

// Sets both roles because text fields fill from Base and plain widgets from Window. The colour is
// resolved now and stored in the widget's palette, so a change of colour scheme needs another
// call.
void setBackColor(QWidget* widget, SystemColor color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Base, systemColor(color));
    palette.setColor(QPalette::Window, systemColor(color));
    widget->setPalette(palette);
    // A plain child widget does not paint its Window colour unless this is on.
    widget->setAutoFillBackground(true);
}

void setForeColor(QWidget* widget, SystemColor color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Text, systemColor(color));
    palette.setColor(QPalette::WindowText, systemColor(color));
    widget->setPalette(palette);
}

bool isDarkPalette(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() <
           palette.color(QPalette::WindowText).lightness();
}

namespace {

// The relative luminance and contrast of the web's accessibility guidelines.
double luminance(const QColor& color) {
    // Undoes the sRGB gamma curve, since luminance adds up in linear light only. The three factors
    // add up to 1, so black gives 0 and white 1.
    const auto linear = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) +
           0.0722 * linear(color.blueF());
}

// The order of the colours does not matter. The result runs from 1 for equal luminance to 1.05 /
// 0.05 = 21 for black and white.
double contrast(const QColor& a, const QColor& b) {
    const double first = luminance(a);
    const double second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

constexpr double GraphicsContrast = 3;

} // namespace

// Raises the HSL lightness in steps of 0.02, keeping hue and saturation, until the contrast is
// enough or white is reached. Pure blue on black starts at a contrast of about 2.4 and lightness
// 0.5; after five steps, at 0.6, it passes 3. On a background of lightness 128 or more the colour
// comes back as given.
QColor readableOn(const QColor& color, const QColor& background) {
    if (background.lightness() >= 128 || contrast(color, background) >= GraphicsContrast)
        return color;
    float hue = 0;
    float saturation = 0;
    float lightness = 0;
    color.getHslF(&hue, &saturation, &lightness);
    QColor lighter = color;
    while (lightness < 1 && contrast(lighter, background) < GraphicsContrast) {
        lightness = std::min(1.0f, lightness + 0.02f);
        // Going through rgb() rounds to the 8-bit values that will be drawn, so the contrast is
        // tested on those; it also makes the result opaque.
        lighter = QColor(QColor::fromHslF(hue, saturation, lightness).rgb());
    }
    return lighter;
}

} // namespace ui
