/*
 * Ties a window's size, closing and showing to the toolkit's twips, handler guard, control names
 * and frame pace.
 */
#include "toolkit/Form.h"

#include "toolkit/Accessibility.h"
#include "toolkit/Geometry.h"
#include "toolkit/Runtime.h"
#include "toolkit/Style.h"

#include <QCloseEvent>

#include <utility>

namespace ui {

Form::Form(const QString& caption) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(caption);
    setFont(defaultFont());
    followAccessibility();
}

void Form::setClientSize(double width, double height) {
    // Kept unrounded for Width() and Height(); at 96 DPI, 1440 twips become 96 pixels.
    width_ = width;
    height_ = height;
    setFixedSize(twipsToPixelsX(width), twipsToPixelsY(height));
}

void Form::closeEvent(QCloseEvent* event) {
    // The handler gets no event, so it cannot refuse the close.
    runHandler([this] { Form_Unload(); });
    event->accept();
}

void showAtFrame(QWidget* control, std::function<void()> show) {
    if (auto* form = qobject_cast<Form*>(control->window()))
        form->framePace().showAtFrame(control, std::move(show));
    else
        show();
}

void Form::showEvent(QShowEvent* event) {
    // Placed::Move asks for names only in a visible window, so controls placed earlier get theirs
    // here.
    nameControls(this);
    QWidget::showEvent(event);
}

} // namespace ui
