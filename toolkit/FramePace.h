#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace ui {

// A window's pace of showing changes. A board can change a control a thousand times a
// second, far faster than anyone can read; laying out and painting every change would take
// most of a core. So what code changes in a control shows with the window's next frame,
// together with every other change made meanwhile, and frames come at most FramesPerSecond
// a second. What a control holds changes at once; only what it shows waits.
class FramePace {
public:
    static constexpr int FramesPerSecond = 20;
    static constexpr int FrameMs = 1000 / FramesPerSecond;

    FramePace();
    FramePace(const FramePace&) = delete;
    FramePace& operator=(const FramePace&) = delete;

    // `show` puts the latest change of `control` on the screen. It runs with the next frame,
    // once however often the control changes before it; at once for a control not on the
    // screen.
    void showAtFrame(QWidget* control, std::function<void()> show);

private:
    void showFrame();

    struct Held {
        QPointer<QWidget> control;
        std::function<void()> show;
    };
    QList<Held> held_;
    QElapsedTimer sinceFrame_;
    QTimer nextFrame_;
};

// The same for a control of a ui::Form, at its window's pace; a control of another window
// shows its change at once. Defined with Form (Form.cpp), which owns the paces: this header
// needs nothing of it.
void showAtFrame(QWidget* control, std::function<void()> show);

} // namespace ui
