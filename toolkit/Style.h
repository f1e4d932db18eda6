#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

class QPalette;
class QStyle;
class QStyleOptionFrame;
class QWidget;

namespace ui {

// The designers' font; where the system lacks it, the installed face whose metrics are
// nearest to it (see substituteFamily).
QFont msSansSerif(double pointSize, bool bold = false);

// The face that stands in for the designers' font: of the installed proportional sans-serif
// faces, the one whose average character width and line height at 8.25 pt are nearest to the
// designers' font's, 5 by 13 pixels on a 96 dpi screen.
QString substituteFamily();

// The font to draw a one-line caption with in `width` pixels of `device`: the font itself
// when the caption fits, else the font condensed just enough to fit (a face wider than the
// designers' would cut it off).
QFont fittedFont(const QFont& font, const QString& caption, int width, QPaintDevice* device);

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

// The part of a text box's panel that panelStyle() paints opaque, every pixel of it, for the
// box as `panel` describes it; empty when the box has another style or that is not known.
QRect opaquePanelPart(const QStyleOptionFrame& panel, const QWidget* box);

void setBackColor(QWidget* widget, SystemColor color);
void setForeColor(QWidget* widget, SystemColor color);

// A dark palette: light text on a dark window.
bool isDarkPalette(const QPalette& palette);
// A drawing colour as it shows on a dark background: lighter, in the same hue, until it stands
// out from it as much as graphics should (a contrast of 3 to 1); unchanged on a light one, or
// where it stands out already.
QColor readableOn(const QColor& color, const QColor& background);

} // namespace ui
