#include "toolkit/Slider.h"

#include "toolkit/Style.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>

namespace ui {

Slider::Slider(const QString& name, QWidget* parent)
    : Control(Qt::Horizontal, parent) {
    setObjectName(name);
    setFont(defaultFont());
    setTickPosition(QSlider::TicksBelow);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractSlider::actionTriggered, this, [this] { actionPending_ = true; });
}

void Slider::sliderChange(SliderChange change) {
    QSlider::sliderChange(change);
    if (change != SliderValueChange || !actionPending_)
        return;
    actionPending_ = false;
    if (inMouseMove_)
        scrollDue_ = true;
    else
        Q_EMIT Scroll();
}

void Slider::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    QSlider::mousePressEvent(event);
    actionPending_ = false;
}

void Slider::mouseMoveEvent(QMouseEvent* event) {
    // MouseMove comes first and sees the value the move gave, then Scroll.
    inMouseMove_ = true;
    QSlider::mouseMoveEvent(event);
    inMouseMove_ = false;
    actionPending_ = false;
    Q_EMIT MouseMove();
    if (scrollDue_) {
        scrollDue_ = false;
        Q_EMIT Scroll();
    }
}

void Slider::mouseReleaseEvent(QMouseEvent* event) {
    QSlider::mouseReleaseEvent(event);
    actionPending_ = false;
    if (pressed_ && event->button() == Qt::LeftButton) {
        pressed_ = false;
        Q_EMIT Click();
    }
}

void Slider::keyPressEvent(QKeyEvent* event) {
    QSlider::keyPressEvent(event);
    actionPending_ = false;
}

void Slider::wheelEvent(QWheelEvent* event) {
    QSlider::wheelEvent(event);
    actionPending_ = false;
}

void Slider::timerEvent(QTimerEvent* event) {
    // Holding the button on the track repeats the page step.
    QSlider::timerEvent(event);
    actionPending_ = false;
}

void Slider::userDrag(const QList<int>& positions) {
    for (const int position : positions) {
        setValue(position);
        Q_EMIT MouseMove();
        Q_EMIT Scroll();
    }
    Q_EMIT Click();
}

void Slider::moveBy(qint64 delta) {
    setValue(static_cast<int>(std::clamp<qint64>(value() + delta, minimum(), maximum())));
}

void Slider::userPageClick(bool towardMax) {
    moveBy(towardMax ? pageStep() : -qint64(pageStep()));
    Q_EMIT MouseMove();
    Q_EMIT Scroll();
    Q_EMIT Click();
}

void Slider::userKey(Qt::Key key) {
    switch (key) {
    case Qt::Key_Left:
        moveBy(-qint64(singleStep()));
        break;
    case Qt::Key_Right:
        moveBy(singleStep());
        break;
    case Qt::Key_PageUp:
        moveBy(pageStep());
        break;
    case Qt::Key_PageDown:
        moveBy(-qint64(pageStep()));
        break;
    case Qt::Key_Home:
        setValue(minimum());
        break;
    case Qt::Key_End:
        setValue(maximum());
        break;
    default:
        return;
    }
    Q_EMIT Scroll();
}

void Slider::userHover() {
    Q_EMIT MouseMove();
}

} // namespace ui
