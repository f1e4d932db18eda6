/*
 * Gives each of the class's own members a dispatch id and describes in two constant tables how it
 * may be used and what its event carries. The ids run from 256 to 271 with gaps, which keeps them
 * clear of the common ids that start at 513.
 */
#pragma once

#include "contract/Members.h"

// Dispatch table of KavletAdvancedServo's own members.
namespace kavlet::AdvancedServoIds {
inline constexpr int Position = 256;
inline constexpr int VelocityLimit = 257;
inline constexpr int Acceleration = 258;
inline constexpr int Engaged = 259;
inline constexpr int MotorCount = 260;
inline constexpr int AccelerationMin = 264;
inline constexpr int PositionMin = 266;
inline constexpr int PositionMax = 267;
inline constexpr int VelocityMax = 269;
inline constexpr int ServoType = 271;

// Access says which direction a member allows: Engaged can be put but not read, MotorCount only
// read. Indexed members take a motor index.
inline constexpr kavlet::MemberInfo members[] = {
    {"Position", Position, Access::GetPut, ValueType::Double, Indexed},
    {"VelocityLimit", VelocityLimit, Access::Put, ValueType::Double, Indexed},
    {"Acceleration", Acceleration, Access::Put, ValueType::Double, Indexed},
    {"Engaged", Engaged, Access::Put, ValueType::Bool, Indexed},
    {"MotorCount", MotorCount, Access::Get, ValueType::Int32, NotIndexed},
    {"AccelerationMin", AccelerationMin, Access::Get, ValueType::Double, Indexed},
    {"PositionMin", PositionMin, Access::Get, ValueType::Double, Indexed},
    {"PositionMax", PositionMax, Access::Get, ValueType::Double, Indexed},
    {"VelocityMax", VelocityMax, Access::Get, ValueType::Double, Indexed},
    {"ServoType", ServoType, Access::Put, ValueType::Int32, Indexed},
};

// The 2 is the number of argument types listed and must change with them.
inline constexpr kavlet::EventInfo events[] = {
    {"OnPositionChange", {ValueType::Int32, ValueType::Double}, 2},
};
} // namespace kavlet::AdvancedServoIds
