#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

class QWidget;

namespace ui {

// The designers' font; Qt substitutes the nearest font the system has.
QFont msSansSerif(double pointSize, bool bold = false);

// What every control starts with. Each control sets it itself, so a frame's own font (a
// bold caption) does not spread to the controls inside it.
QFont defaultFont();

// System colours that follow the user's colour scheme.
enum class SystemColor { ButtonFace, ButtonText, MenuText, WindowText };
QColor systemColor(SystemColor color);

void setBackColor(QWidget* widget, SystemColor color);
void setForeColor(QWidget* widget, SystemColor color);

} // namespace ui
