#include "toolkit/Geometry.h"

#include "toolkit/Accessibility.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cmath>

namespace ui {

namespace {

constexpr double TwipsPerInch = 1440.0;

double dpiX() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen, 96 DPI makes a pixel 15 twips.
    return screen ? screen->logicalDotsPerInchX() : 96.0;
}

double dpiY() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInchY() : 96.0;
}

} // namespace

int twipsToPixelsX(double twips) {
    // Rounds to the nearest pixel, so a way back can differ: at 96 DPI, 100 twips give 7 pixels,
    // which are 105 twips.
    return static_cast<int>(std::lround(twips * dpiX() / TwipsPerInch));
}
int twipsToPixelsY(double twips) {
    return static_cast<int>(std::lround(twips * dpiY() / TwipsPerInch));
}
double pixelsToTwipsX(int pixels) {
    return pixels * TwipsPerInch / dpiX();
}
double pixelsToTwipsY(int pixels) {
    return pixels * TwipsPerInch / dpiY();
}

void Placed::Move(double left, double top, double width, double height) {
    twips_ = QRectF(left, top, width, height);
    widget()->setGeometry(twipsToPixelsX(left), twipsToPixelsY(top), twipsToPixelsX(width),
                          twipsToPixelsY(height));
    // A control moved while the window shows may now be beside another label.
    if (widget()->window()->isVisible())
        nameControlsSoon(widget()->window());
}

// Qt marks what was set on the control itself apart from what its parents pass down.
bool Placed::Visible() const {
    // A control not yet shown counts as visible unless it was hidden explicitly.
    return !(widget()->testAttribute(Qt::WA_WState_ExplicitShowHide) &&
             widget()->testAttribute(Qt::WA_WState_Hidden));
}

bool Placed::Enabled() const {
    return !widget()->testAttribute(Qt::WA_ForceDisabled);
}

} // namespace ui
