/*
 * Constant tables describing the servo's two write-only, per-motor members.
 */
#pragma once

#include "contract/Members.h"

// Dispatch table of KavletServo's own members.
namespace kavlet::ServoIds {
inline constexpr int Position = 256;
inline constexpr int ServoType = 266;

inline constexpr kavlet::MemberInfo members[] = {
    {"Position", Position, Access::Put, ValueType::Double, Indexed},
    {"ServoType", ServoType, Access::Put, ValueType::Int32, Indexed},
};

// An empty span, since C++ has no zero-length arrays; it still fits the events field of ClassInfo.
inline constexpr std::span<const kavlet::EventInfo> events{};
} // namespace kavlet::ServoIds
