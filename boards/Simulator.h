#pragma once

#include "boards/SimulatedBoard.h"
#include "contract/Backend.h"

#include <functional>
#include <memory>

namespace kavlet::sim {

using BoardFactory = std::function<std::unique_ptr<SimulatedBoard>()>;

// The default backend: a simulated board of the right class behind every device object.
class Simulator : public Backend {
public:
    std::unique_ptr<DeviceLink> createLink(const ClassInfo& cls,
                                           const QString& controlName) override;

    // The simulated board made for a ProgID, or nullptr for a class the simulator lacks.
    static std::unique_ptr<SimulatedBoard> makeBoard(const QString& progId);
};

} // namespace kavlet::sim
