#include "toolkit/Form.h"

#include "toolkit/Accessibility.h"
#include "toolkit/Geometry.h"
#include "toolkit/Runtime.h"
#include "toolkit/Style.h"

#include <QCloseEvent>

namespace ui {

Form::Form(const QString& caption) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(caption);
    setFont(defaultFont());
    followAccessibility();
}

void Form::setClientSize(double width, double height) {
    width_ = width;
    height_ = height;
    setFixedSize(twipsToPixelsX(width), twipsToPixelsY(height));
}

void Form::closeEvent(QCloseEvent* event) {
    runHandler([this] { Form_Unload(); });
    event->accept();
}

void Form::showEvent(QShowEvent* event) {
    nameControls(this);
    QWidget::showEvent(event);
}

} // namespace ui
