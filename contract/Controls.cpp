/*
 * Lists the descriptions of the seven device classes and finds one by its ProgID. The search walks
 * the same list, so a class added there can be found at once.
 */
#include "contract/Controls.h"

#include "contract/KavletAdvancedServo.h"
#include "contract/KavletAnalog.h"
#include "contract/KavletFrequencyCounter.h"
#include "contract/KavletPHSensor.h"
#include "contract/KavletServo.h"
#include "contract/KavletSpatial.h"
#include "contract/KavletStepper.h"

#include <array>

namespace kavlet {

std::span<const ClassInfo* const> deviceClasses() {
    // Static, because the returned span only points into this array and must stay valid after the
    // call.
    static const std::array<const ClassInfo*, 7> classes{
        &KavletStepper::info(), &KavletSpatial::info(),       &KavletFrequencyCounter::info(),
        &KavletAnalog::info(),  &KavletAdvancedServo::info(), &KavletPHSensor::info(),
        &KavletServo::info(),
    };
    return classes;
}

const ClassInfo* classByProgId(const QString& progId) {
    for (const ClassInfo* cls : deviceClasses())
        if (toQString(cls->progId) == progId)
            return cls;
    return nullptr;
}

} // namespace kavlet
