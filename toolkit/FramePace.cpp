#include "toolkit/FramePace.h"

#include <algorithm>
#include <utility>

namespace ui {

FramePace::FramePace() {
    nextFrame_.setSingleShot(true);
    nextFrame_.setTimerType(Qt::PreciseTimer); // a coarse timer may come early, too soon
    QObject::connect(&nextFrame_, &QTimer::timeout, [this] { showFrame(); });
}

void FramePace::showAtFrame(QWidget* control, std::function<void()> show) {
    if (!control->isVisible()) {
        show();
        return;
    }
    const bool held = std::any_of(held_.cbegin(), held_.cend(),
                                  [control](const Held& h) { return h.control == control; });
    if (!held)
        held_.append({control, std::move(show)});
    if (nextFrame_.isActive())
        return;
    // The frame comes when the handler that made the change is done, but not before a
    // frame's time has passed since the last one.
    const qint64 since = sinceFrame_.isValid() ? sinceFrame_.elapsed() : FrameMs;
    nextFrame_.start(static_cast<int>(std::max<qint64>(0, FrameMs - since)));
}

void FramePace::showFrame() {
    sinceFrame_.start();
    for (const Held& h : std::exchange(held_, {}))
        if (h.control)
            h.show();
}

} // namespace ui
