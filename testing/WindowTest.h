#pragma once

#include "testing/ScriptedBackend.h"
#include "toolkit/Geometry.h"
#include "toolkit/Runtime.h"

#include <QCoreApplication>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace kavlet::testing {

// Lets every queued device event and posted window event run.
void flushEvents();

// The named control of a window; the test fails (and stops) when there is none.
template <typename T> T* control(QWidget* window, const QString& name) {
    T* found = window->findChild<T*>(name);
    if (!found)
        throw std::runtime_error("no control named " + name.toStdString());
    return found;
}

// The named control's place on its form (visibility, enabled state); the test fails (and
// stops) when there is none, or it is no placed control.
ui::Placed& placedControl(QWidget* window, const QString& name);

// The calls of a log that match an op and a member, in order.
std::vector<Call> callsTo(const std::vector<Call>& log, const QString& op, const QString& member);

// A window test: a scripted backend, message boxes answered and recorded.
template <typename Window> class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::setMessageHook([this](const QString&, const QString& text) { messages.append(text); });
    }
    void TearDown() override {
        window.reset();
        ui::setMessageHook({});
    }

    // Creates the window (its Load runs) and lets its first events run.
    void load() {
        window = std::make_unique<Window>();
        flushEvents();
    }

    ScriptedBoard& board(const QString& name) { return backend.board(name); }

    template <typename T> T* ctl(const QString& name) { return control<T>(window.get(), name); }
    ui::Placed& placed(const QString& name) { return placedControl(window.get(), name); }

    std::vector<Call> calls(const QString& op, const QString& member) const {
        return callsTo(backend.calls(), op, member);
    }

    ScriptedBackend backend;
    std::unique_ptr<Window> window;
    QStringList messages;
};

} // namespace kavlet::testing
