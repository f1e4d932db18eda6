/*
 * Turns a horizontal Qt slider's input into MouseMove, Scroll and Click signals. The base class
 * announces an action, which sets a flag, and then changes the value; sliderChange raises Scroll
 * only when both have happened, so a value set by the program raises none. The input handlers let
 * the base class work first and then drop a flag left unused, which would otherwise make a later
 * setValue look like user input. On dark palettes the painting code draws the ticks itself. The
 * methods at the end play user input by setting the value and raising the signals directly.
 */
#include "toolkit/Slider.h"

#include "toolkit/Style.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStylePainter>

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
    // Cleared before Scroll goes out, so a handler that sets the value again does not raise a
    // second one.
    actionPending_ = false;
    if (inMouseMove_)
        scrollDue_ = true;
    else
        Q_EMIT Scroll();
}

void Slider::paintEvent(QPaintEvent* event) {
    // The style draws the ticks a shade darker than the window: on a dark palette, dark on
    // dark. There they take a colour between the window's and its text's instead.
    const QPalette& colours = palette();
    if (colours.color(QPalette::Window).lightness() >=
            colours.color(QPalette::WindowText).lightness() ||
        tickPosition() == QSlider::NoTicks) {
        QSlider::paintEvent(event);
        return;
    }
    QStyleOptionSlider option;
    initStyleOption(&option);
    // Tick marks are left out here, or the style would draw its own dark ones as well.
    option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
    QStylePainter painter(this);
    painter.drawComplexControl(QStyle::CC_Slider, option);
    const QColor window = colours.color(QPalette::Window);
    const QColor text = colours.color(QPalette::WindowText);
    // Three parts window to two parts text in each channel: 30 and 255 give (90 + 510) / 5 = 120.
    const QColor tick((window.red() * 3 + text.red() * 2) / 5,
                      (window.green() * 3 + text.green() * 2) / 5,
                      (window.blue() * 3 + text.blue() * 2) / 5);
    paintTicks(painter, option, tick);
}

// Where the style puts them: one every tick interval (or small step, or page step when the
// small steps would crowd), from the minimum to the maximum, below or above the groove.
void Slider::paintTicks(QPainter& painter, const QStyleOptionSlider& option, const QColor& colour) {
    const int length = style()->pixelMetric(QStyle::PM_SliderLength, &option, this);
    const int tickSize = style()->pixelMetric(QStyle::PM_SliderTickmarkOffset, &option, this);
    const int available = style()->pixelMetric(QStyle::PM_SliderSpaceAvailable, &option, this);
    int interval = option.tickInterval;
    if (interval <= 0) {
        interval = option.singleStep;
        if (QStyle::sliderPositionFromValue(option.minimum, option.maximum, interval, available) -
                QStyle::sliderPositionFromValue(option.minimum, option.maximum, 0, available) <
            3)
            interval = option.pageStep;
    }
    // An interval of 0 would keep the loop below from ever advancing.
    if (interval <= 0)
        interval = 1;
    painter.setPen(colour);
    const QRect area = option.rect;
    // Running to one past the maximum gives it a tick when the interval just misses it: 0 to 9 by
    // 5 visits 0, 5 and 10, and 10 is drawn at 9. With interval 1 that extra round would only
    // repeat the last tick. 64 bits keep maximum + 1 from overflowing.
    for (qint64 v = option.minimum; v <= qint64(option.maximum) + 1; v += interval) {
        if (v == qint64(option.maximum) + 1 && interval == 1)
            break;
        const int value = static_cast<int>(std::min<qint64>(v, option.maximum));
        // The tick marks the middle of the handle, which travels the width less its own length:
        // width 200, length 10 and value 5 of 0 to 10 give 95 + 5 = 100.
        const int position =
            QStyle::sliderPositionFromValue(option.minimum, option.maximum, value,
                                            area.width() - length, option.upsideDown) +
            length / 2;
        const int extra = value == option.minimum || value == option.maximum ? 1 : 2;
        if (option.tickPosition & QSlider::TicksAbove)
            painter.drawLine(position, area.top() + extra, position, area.top() + tickSize);
        if (option.tickPosition & QSlider::TicksBelow)
            painter.drawLine(position, area.bottom() - extra, position, area.bottom() - tickSize);
    }
}

void Slider::mousePressEvent(QMouseEvent* event) {
    // Pressing another button while the left one is down withdraws the coming Click.
    pressed_ = event->button() == Qt::LeftButton;
    QSlider::mousePressEvent(event);
    // A page step at the end of the range sets the flag without changing the value.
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
        // Cleared first, so a move handled inside a Scroll handler does not find it still set.
        scrollDue_ = false;
        Q_EMIT Scroll();
    }
}

void Slider::mouseReleaseEvent(QMouseEvent* event) {
    QSlider::mouseReleaseEvent(event);
    actionPending_ = false;
    // The pointer may have moved since the press: a drag ends in a Click too.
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

// Scroll is raised for each position, even one that leaves the value as it was; an empty list
// gives only the Click.
void Slider::userDrag(const QList<int>& positions) {
    for (const int position : positions) {
        setValue(position);
        Q_EMIT MouseMove();
        Q_EMIT Scroll();
    }
    Q_EMIT Click();
}

void Slider::moveBy(qint64 delta) {
    // Summed in 64 bits, then clamped: 95 + 10 with a maximum of 100 gives 100.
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
        // Other keys leave without a Scroll.
        return;
    }
    Q_EMIT Scroll();
}

void Slider::userHover() {
    Q_EMIT MouseMove();
}

} // namespace ui
