#include "toolkit/Style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QWidget>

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
