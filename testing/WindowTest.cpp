#include "testing/WindowTest.h"

namespace kavlet::testing {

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
