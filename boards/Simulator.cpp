/*
 * Turns a device class's ProgID into a newly built simulated board through one static table.
 * createLink builds on makeBoard: it turns a lookup without a result into a DeviceError and shows
 * the new board to the observer before the caller takes ownership.
 */
#include "boards/Simulator.h"

#include "boards/SimulatedAdvancedServo.h"
#include "boards/SimulatedAnalog.h"
#include "boards/SimulatedFrequencyCounter.h"
#include "boards/SimulatedPHSensor.h"
#include "boards/SimulatedServo.h"
#include "boards/SimulatedSpatial.h"
#include "boards/SimulatedStepper.h"
#include "contract/Error.h"

namespace kavlet::sim {

namespace {

struct Entry {
    const char* progId;
    BoardFactory make;
};

// Every class the simulator has, one line each.
const Entry boards[] = {
    {"KavletCOM.KavletStepper", [] { return std::make_unique<SimulatedStepper>(); }},
    {"KavletCOM.KavletAnalog", [] { return std::make_unique<SimulatedAnalog>(); }},
    {"KavletCOM.KavletFrequencyCounter",
     [] { return std::make_unique<SimulatedFrequencyCounter>(); }},
    {"KavletCOM.KavletAdvancedServo", [] { return std::make_unique<SimulatedAdvancedServo>(); }},
    {"KavletCOM.KavletPHSensor", [] { return std::make_unique<SimulatedPHSensor>(); }},
    {"KavletCOM.KavletServo", [] { return std::make_unique<SimulatedServo>(); }},
    {"KavletCOM.KavletSpatial", [] { return std::make_unique<SimulatedSpatial>(); }},
};

} // namespace

std::unique_ptr<SimulatedBoard> Simulator::makeBoard(const QString& progId) {
    // The match is exact, letter case included, and each call builds a new board, so two links of
    // one class share no board.
    for (const Entry& entry : boards)
        if (progId == QLatin1String(entry.progId))
            return entry.make();
    return nullptr;
}

std::unique_ptr<DeviceLink> Simulator::createLink(const ClassInfo& cls,
                                                  const QString& controlName) {
    auto board = makeBoard(toQString(cls.progId));
    if (!board)
        throw DeviceError(toQString(cls.progId),
                          QStringLiteral("No simulated board of this class"));
    // An empty observer is skipped, since calling it would throw. The observer gets a raw pointer
    // and owns nothing; the board dies with the returned link.
    if (observer_)
        observer_(board.get(), controlName);
    return board;
}

} // namespace kavlet::sim
