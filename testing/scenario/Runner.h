#pragma once

#include "testing/scenario/RemotePlay.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace kavlet::scenario {

// A scenario the runner cannot follow; names the step (0 for the set-up).
class ScenarioError : public std::runtime_error {
public:
    ScenarioError(int step, const QString& message)
        : std::runtime_error(message.toStdString())
        , step(step) {}
    int step;
};

// Plays a scenario against a program's window and returns the dump; with a broker, through
// the remote backend.
QJsonObject runScenario(const QString& program, const QJsonObject& scenario,
                        const std::optional<RemoteBoards>& remote = std::nullopt);

} // namespace kavlet::scenario
