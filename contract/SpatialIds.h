/*
 * Constant tables for the spatial sensor's members and its one event, from which
 * KavletSpatial::info() builds its ClassInfo.
 */
#pragma once

#include "contract/Members.h"

// Dispatch table of KavletSpatial's own members.
namespace kavlet::SpatialIds {
// Ids must be unique within a class and against the common ids, but not across classes: 256 is
// also PHSensitivity, Position and ActualPosition in other tables.
inline constexpr int AccelAxes = 256;
inline constexpr int GyroAxes = 257;
inline constexpr int CompassAxes = 258;
inline constexpr int AxisAcceleration = 259;
inline constexpr int AxisMagneticField = 265;
inline constexpr int RezeroGyro = 272;

inline constexpr kavlet::MemberInfo members[] = {
    {"AccelAxes", AccelAxes, Access::Get, ValueType::Int32, NotIndexed},
    {"GyroAxes", GyroAxes, Access::Get, ValueType::Int32, NotIndexed},
    {"CompassAxes", CompassAxes, Access::Get, ValueType::Int32, NotIndexed},
    {"AxisAcceleration", AxisAcceleration, Access::Get, ValueType::Double, Indexed},
    {"AxisMagneticField", AxisMagneticField, Access::Get, ValueType::Double, Indexed},
    {"RezeroGyro", RezeroGyro, Access::Method, ValueType::Void, NotIndexed},
};

inline constexpr kavlet::EventInfo events[] = {
    {"OnSamplesReady", {ValueType::Samples, ValueType::Int32}, 2},
};
} // namespace kavlet::SpatialIds
