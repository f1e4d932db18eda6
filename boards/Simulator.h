#pragma once

#include "boards/SimulatedBoard.h"
#include "contract/Backend.h"

#include <functional>
#include <memory>

namespace kavlet::sim {

using BoardFactory = std::function<std::unique_ptr<SimulatedBoard>()>;

// A simulated board of the right class behind every device object.
class Simulator : public Backend {
public:
    // Told of every board made, with its device object's control name (the bench server
    // lists them so), while the board lives.
    using BoardObserver = std::function<void(SimulatedBoard* board, const QString& controlName)>;

    explicit Simulator(BoardObserver observer = {})
        : observer_(std::move(observer)) {}

    std::unique_ptr<DeviceLink> createLink(const ClassInfo& cls,
                                           const QString& controlName) override;

    // The simulated board made for a ProgID, or nullptr for a class the simulator lacks.
    static std::unique_ptr<SimulatedBoard> makeBoard(const QString& progId);

private:
    BoardObserver observer_;
};

} // namespace kavlet::sim
