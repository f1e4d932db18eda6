#include "toolkit/Style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHash>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include <cmath>

namespace ui {

QFont msSansSerif(double pointSize, bool bold) {
    // The designers' font is narrow; where the system lacks it, a face of the same widths
    // keeps captions inside the controls laid out for it.
    static const QString family = [] {
        for (const char* name :
             {"MS Sans Serif", "Arial", "Liberation Sans", "Nimbus Sans", "Helvetica"})
            if (QFontDatabase::hasFamily(QLatin1String(name)))
                return QString::fromLatin1(name);
        return QStringLiteral("MS Sans Serif");
    }();
    QFont font(family);
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    font.setStyleHint(QFont::SansSerif);
    return font;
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
        if ((element != PE_PanelLineEdit && element != PE_FrameGroupBox) || !frame ||
            !keepsPicture(*frame, *painter)) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        const PanelKey key = keyOf(element, *frame, widget, painter->device()->devicePixelRatio());
        auto found = pictures_.constFind(key);
        if (found == pictures_.cend()) {
            if (pictures_.size() >= MostPictures)
                pictures_.clear();
            found = pictures_.insert(key, drawn(element, *frame, widget, key.pixelRatio));
        }
        painter->drawPixmap(frame->rect.topLeft(), *found);
    }

private:
    static constexpr int LargestPicture = 2048;
    static constexpr qsizetype MostPictures = 256;

    // A picture drawn once and copied later looks the same only where the painter copies it
    // pixel for pixel: at whole pixels, unscaled, opaque, over what is below.
    static bool keepsPicture(const QStyleOptionFrame& frame, const QPainter& painter) {
        const QTransform& transform = painter.transform();
        return !frame.rect.isEmpty() && frame.rect.width() <= LargestPicture &&
               frame.rect.height() <= LargestPicture && painter.opacity() == 1 &&
               painter.compositionMode() == QPainter::CompositionMode_SourceOver &&
               transform.type() <= QTransform::TxTranslate &&
               transform.dx() == std::floor(transform.dx()) &&
               transform.dy() == std::floor(transform.dy());
    }

    static PanelKey keyOf(PrimitiveElement element, const QStyleOptionFrame& frame,
                          const QWidget* widget, qreal pixelRatio) {
        const auto* box = qobject_cast<const QGroupBox*>(widget);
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

    QPixmap drawn(PrimitiveElement element, const QStyleOptionFrame& frame, const QWidget* widget,
                  qreal pixelRatio) const {
        QPixmap picture(frame.rect.size() * pixelRatio);
        picture.setDevicePixelRatio(pixelRatio);
        picture.fill(Qt::transparent);
        QStyleOptionFrame atOrigin = frame;
        atOrigin.rect.moveTo(0, 0);
        QPainter painter(&picture);
        QProxyStyle::drawPrimitive(element, &atOrigin, &painter, widget);
        return picture;
    }

    mutable QHash<PanelKey, QPixmap> pictures_;
};

} // namespace

QStyle* panelStyle() {
    // One for the application, made from the application's own style, and gone with it.
    static QPointer<QStyle> style;
    if (!style) {
        style = new PanelStyle(QStyleFactory::create(QApplication::style()->name()));
        style->setParent(qApp);
    }
    return style;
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

void setBackColor(QWidget* widget, SystemColor color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Base, systemColor(color));
    palette.setColor(QPalette::Window, systemColor(color));
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

void setForeColor(QWidget* widget, SystemColor color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Text, systemColor(color));
    palette.setColor(QPalette::WindowText, systemColor(color));
    widget->setPalette(palette);
}

} // namespace ui
