/*
 * Constant tables for the stepper: ids, then a row per member, then a row per event.
 * KavletStepper's methods send the ids directly, while the rows serve lookups through findMember
 * and findEvent.
 */
#pragma once

#include "contract/Members.h"

// Dispatch table of KavletStepper's own members.
namespace kavlet::StepperIds {
// The numbers have gaps (260 is followed by 262, 270 by 272), so an id cannot be worked out from a
// row's position.
inline constexpr int ActualPosition = 256;
inline constexpr int TargetPosition = 257;
inline constexpr int Acceleration = 258;
inline constexpr int VelocityLimit = 259;
inline constexpr int CurrentLimit = 260;
inline constexpr int MotorCount = 262;
inline constexpr int AccelerationMin = 267;
inline constexpr int AccelerationMax = 268;
inline constexpr int VelocityMin = 269;
inline constexpr int VelocityMax = 270;
inline constexpr int Engaged = 272;
inline constexpr int Stopped = 273;
inline constexpr int CurrentMin = 274;
inline constexpr int CurrentMax = 275;

// Each constant above has one row here, and a new member needs both, since findMember cannot find
// an id without a row. MotorCount is the one NotIndexed row, matching its method, which takes no
// motor.
inline constexpr kavlet::MemberInfo members[] = {
    {"ActualPosition", ActualPosition, Access::Put, ValueType::Int32, Indexed},
    {"TargetPosition", TargetPosition, Access::Put, ValueType::Int32, Indexed},
    {"Acceleration", Acceleration, Access::Put, ValueType::Double, Indexed},
    {"VelocityLimit", VelocityLimit, Access::Put, ValueType::Double, Indexed},
    {"CurrentLimit", CurrentLimit, Access::Put, ValueType::Double, Indexed},
    {"MotorCount", MotorCount, Access::Get, ValueType::Int32, NotIndexed},
    {"AccelerationMin", AccelerationMin, Access::Get, ValueType::Double, Indexed},
    {"AccelerationMax", AccelerationMax, Access::Get, ValueType::Double, Indexed},
    {"VelocityMin", VelocityMin, Access::Get, ValueType::Double, Indexed},
    {"VelocityMax", VelocityMax, Access::Get, ValueType::Double, Indexed},
    {"Engaged", Engaged, Access::Put, ValueType::Bool, Indexed},
    {"Stopped", Stopped, Access::Get, ValueType::Bool, Indexed},
    {"CurrentMin", CurrentMin, Access::Get, ValueType::Double, Indexed},
    {"CurrentMax", CurrentMax, Access::Get, ValueType::Double, Indexed},
};

// Argument order and types must agree with what dispatchEvent reads: OnCurrentChange has Int32
// then Double, read there with intArg and doubleArg.
inline constexpr kavlet::EventInfo events[] = {
    {"OnInputChange", {ValueType::Int32, ValueType::Bool}, 2},
    {"OnPositionChange", {ValueType::Int32, ValueType::Int32}, 2},
    {"OnCurrentChange", {ValueType::Int32, ValueType::Double}, 2},
    {"OnVelocityChange", {ValueType::Int32, ValueType::Double}, 2},
};
} // namespace kavlet::StepperIds
