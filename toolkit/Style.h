#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

class QStyle;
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

// The style of text boxes and frames: the application's own, with the panels it draws the same
// way on every paint (a text box's border, a frame's outline) kept as pictures once drawn. A
// frame of data then repaints its text boxes by copying pictures, without stroking rounded
// rectangles and loading the frame's image resource every time.
QStyle* panelStyle();

void setBackColor(QWidget* widget, SystemColor color);
void setForeColor(QWidget* widget, SystemColor color);

} // namespace ui
