#include "toolkit/Style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

// The designers' font at 8.25 pt on a 96 dpi screen.
constexpr double DesignedPointSize = 8.25;
constexpr double DesignedAverageWidth = 5;
constexpr double DesignedHeight = 13;

// The average width of a character of running text: the lower-case letters and the space,
// weighted by how often they occur (the classic definition of a font's average width).
double averageWidth(const QFontMetricsF& metrics) {
    static constexpr int weights[27] = {64, 14, 27, 35, 100, 20, 14, 42, 63, 3, 6,  35, 20, 56,
                                        56, 17, 4,  49, 56,  71, 31, 10, 18, 3, 18, 2,  166};
    double sum = 0;
    for (int i = 0; i < 26; ++i)
        sum += weights[i] * metrics.horizontalAdvance(QChar(u'a' + i));
    sum += weights[26] * metrics.horizontalAdvance(QChar(u' '));
    return sum / 1000;
}

bool isSansSerifText(const QString& family) {
    if (QFontDatabase::isFixedPitch(family) || QFontDatabase::isPrivateFamily(family))
        return false;
    for (const char* other : {"Mono", "Math", "Symbol", "Emoji", "Dingbat"})
        if (family.contains(QLatin1String(other), Qt::CaseInsensitive))
            return false;
    return !family.contains(QLatin1String("Serif")) || family.contains(QLatin1String("Sans"));
}

} // namespace

QString substituteFamily() {
    QString best = QStringLiteral("Sans Serif");
    double bestDistance = 0;
    for (const QString& family : QFontDatabase::families()) {
        if (!isSansSerifText(family))
            continue;
        QFont font(family);
        font.setPointSizeF(DesignedPointSize);
        const QFontMetricsF metrics(font);
        const double distance =
            std::abs(averageWidth(metrics) - DesignedAverageWidth) / DesignedAverageWidth +
            std::abs(metrics.height() - DesignedHeight) / DesignedHeight;
        if (best == QLatin1String("Sans Serif") || distance < bestDistance) {
            best = family;
            bestDistance = distance;
        }
    }
    return best;
}

QFont msSansSerif(double pointSize, bool bold) {
    static const QString family = QFontDatabase::hasFamily(QStringLiteral("MS Sans Serif"))
                                      ? QStringLiteral("MS Sans Serif")
                                      : substituteFamily();
    QFont font(family);
    font.setPointSizeF(pointSize);
    font.setBold(bold);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QFont fittedFont(const QFont& font, const QString& caption, int width, QPaintDevice* device) {
    const auto needed = [&](const QFont& f) {
        return QFontMetricsF(f, device).size(0, caption).width();
    };
    if (caption.isEmpty() || width <= 0 || needed(font) <= width)
        return font;
    QFont condensed = font;
    int stretch = std::clamp(static_cast<int>(100 * width / needed(font)), 50, 99);
    condensed.setStretch(stretch);
    while (stretch > 50 && needed(condensed) > width)
        condensed.setStretch(--stretch);
    return condensed;
}

QFont defaultFont() {
    return msSansSerif(8.25);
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
