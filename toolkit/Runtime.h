#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace ui {

// A modal message box with the text, an OK button only and the program's name as caption.
void MsgBox(const QString& text);

// Tests and the scenario runner answer message boxes themselves: while a hook is set, a
// message box calls it instead of opening.
using MessageHook = std::function<void(const QString& caption, const QString& text)>;
void setMessageHook(MessageHook hook);

// The default error report: runs a handler; a failure that it does not trap stops it and
// shows its description in a message box, and the program goes on. While that box is open,
// further failures are counted in it ("and 12 more") instead of opening boxes of their own.
void runHandler(const std::function<void()>& handler) noexcept;

// Connects a control's or device object's event to a window's handler through the guard.
template <typename Sender, typename SignalClass, typename... SignalArgs, typename Receiver,
          typename HandlerClass, typename... HandlerArgs>
QMetaObject::Connection connectHandler(Sender* sender, void (SignalClass::*signal)(SignalArgs...),
                                       Receiver* receiver,
                                       void (HandlerClass::*handler)(HandlerArgs...)) {
    static_assert(sizeof...(SignalArgs) == sizeof...(HandlerArgs));
    return QObject::connect(sender, signal, receiver, [receiver, handler](SignalArgs... args) {
        runHandler([&] { (receiver->*handler)(args...); });
    });
}

// Blocks the window's thread for that many milliseconds.
void Sleep(int milliseconds);

// Lets the toolkit handle every pending window and device event.
void DoEvents();

// The next number of the random generator, uniform in [0, 1). It is never seeded, so every
// run draws the same sequence.
float Rnd();
// Values that Rnd returns first, in order, before its own sequence (for the scenario runner).
void setRandomOverride(const QList<double>& values);

// Ends the program: the event loop stops with the exit status (not 0 for an end that an error
// caused), and a runner sees programEnded().
void End(int exitStatus = 0);
bool programEnded();

} // namespace ui
