/*
 * Helpers that window tests and the scenario runner share to find placed controls, drain Qt's
 * event queues and filter a log of calls.
 */
#include "testing/WindowTest.h"

namespace kavlet::testing {

ui::Placed& placedControl(QWidget* window, const QString& name) {
    // control() throws first when no widget has the name, so a null here means only that the
    // widget is no ui::Placed.
    auto* placed = dynamic_cast<ui::Placed*>(control<QWidget>(window, name));
    if (!placed)
        throw std::runtime_error("the control " + name.toStdString() + " is not placed on a form");
    return *placed;
}

void flushEvents() {
    // Handlers may post further events; a few rounds let chains of them finish.
    for (int round = 0; round < 10; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

std::vector<Call> callsTo(const std::vector<Call>& log, const QString& op, const QString& member) {
    std::vector<Call> found;
    for (const Call& call : log)
        if (call.op == op && call.member == member)
            found.push_back(call);
    return found;
}

} // namespace kavlet::testing
