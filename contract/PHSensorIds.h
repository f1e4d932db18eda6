/*
 * Constant tables that give the pH sensor's members their names, ids, access and types, and
 * describe its one event, for KavletPHSensor::info() to publish.
 */
#pragma once

#include "contract/Members.h"

// Dispatch table of KavletPHSensor's own members.
namespace kavlet::PHSensorIds {
inline constexpr int PHSensitivity = 256;
inline constexpr int Potential = 258;

inline constexpr kavlet::MemberInfo members[] = {
    {"PHSensitivity", PHSensitivity, Access::Put, ValueType::Double, NotIndexed},
    {"Potential", Potential, Access::Get, ValueType::Double, NotIndexed},
};

inline constexpr kavlet::EventInfo events[] = {
    {"OnPHChange", {ValueType::Double}, 1},
};
} // namespace kavlet::PHSensorIds
