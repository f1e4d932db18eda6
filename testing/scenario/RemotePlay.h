#pragma once

#include "boardhost/BoardHost.h"
#include "contract/Backend.h"
#include "remote/MqttClient.h"
#include "remote/RemoteBackend.h"
#include "testing/ScriptedBackend.h"

#include <QString>

#include <memory>
#include <vector>

namespace kavlet::scenario {

// Where a scenario's scripted boards go when it is played through the remote backend: a
// board host of the runner's own serves them on this broker (with the host's login), and the
// window reaches them as a program started with --boards does (with the program's login).
struct RemoteBoards {
    remote::BrokerOptions host;
    remote::BrokerOptions viewer;
};

// The scripted boards of a run, served by a board host in the runner and reached by the
// window's device objects through the remote backend. The calls are logged where the window
// makes them, as the scripted boards log them when they are the window's own; the reads that
// the host makes to fill its programs' copies are no calls of the window's.
class RemotePlay {
public:
    struct Board {
        QString controlName;
        const ClassInfo* cls;
    };
    RemotePlay(const RemoteBoards& broker, testing::ScriptedBackend& boards,
               const std::vector<Board>& served);
    ~RemotePlay();

    // Both ends connected and the window's copies up to date, within the time; why not.
    QString connect(int timeoutMs);
    // After a step: everything the boards did and the window answered has crossed, and the
    // handlers it caused have run. Empty when done, else why not.
    QString settle(int timeoutMs);

private:
    class LoggingBackend;
    bool synced() const;
    std::vector<quint64> revisions() const;

    testing::ScriptedBackend& boards_;
    std::vector<Board> served_;
    std::vector<std::unique_ptr<DeviceLink>> hostLinks_;
    boardhost::BoardHost host_;
    remote::RemoteBackend remote_;
    std::unique_ptr<LoggingBackend> logging_;
};

} // namespace kavlet::scenario
