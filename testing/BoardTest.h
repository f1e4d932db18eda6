#pragma once

#include "boards/SimulatedBoard.h"

#include <QString>

#include <functional>

namespace kavlet::testing {

// The description of the DeviceError a call fails with, or "no failure".
QString failureOf(const std::function<void()>& call);

// Opens a simulated board, which attaches at the next turn of the event loop instead of half a
// second later, and lets that turn run.
void openBoard(sim::SimulatedBoard& board);

// A clock a test steps by hand, for a board's setClock.
class ManualClock {
public:
    void advance(double seconds) { now_ += seconds; }
    sim::SimulatedBoard::Clock clock() const {
        return [this] { return now_; };
    }

private:
    double now_ = 0;
};

} // namespace kavlet::testing
