#pragma once

#include "boards/SimulatedBoard.h"

#include <QString>

#include <functional>

namespace kavlet::testing {

// The description of the DeviceError a call fails with, or "no failure".
QString failureOf(const std::function<void()>& call);

// Opens a simulated board and waits (three seconds at most) until it has attached.
void openBoard(sim::SimulatedBoard& board);

} // namespace kavlet::testing
