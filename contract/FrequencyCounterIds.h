/*
 * Describes the counter's own members and its event as compile-time tables, which give each
 * dispatch id a name, an access kind, a value type and whether it takes an index. The rows reuse
 * the constants, so an id's number is written in one place.
 */
#pragma once

#include "contract/Members.h"

// Dispatch table of KavletFrequencyCounter's own members.
namespace kavlet::FrequencyCounterIds {
inline constexpr int ChannelCount = 256;
inline constexpr int Frequency = 257;
inline constexpr int Timeout = 258;
inline constexpr int ChannelEnabled = 259;
inline constexpr int FilterType = 260;
inline constexpr int ResetTotals = 261;
inline constexpr int TotalTime = 262;
inline constexpr int TotalCount = 263;

inline constexpr kavlet::MemberInfo members[] = {
    {"ChannelCount", ChannelCount, Access::Get, ValueType::Int32, NotIndexed},
    {"Frequency", Frequency, Access::Get, ValueType::Double, Indexed},
    {"Timeout", Timeout, Access::GetPut, ValueType::Int32, Indexed},
    {"ChannelEnabled", ChannelEnabled, Access::GetPut, ValueType::Bool, Indexed},
    {"FilterType", FilterType, Access::GetPut, ValueType::Int32, Indexed},
    {"ResetTotals", ResetTotals, Access::Method, ValueType::Int32, NotIndexed},
    {"TotalTime", TotalTime, Access::Get, ValueType::Int32, Indexed},
    {"TotalCount", TotalCount, Access::Get, ValueType::Int32, Indexed},
};

// The last number of a row equals the number of argument types listed before it; change both
// together.
inline constexpr kavlet::EventInfo events[] = {
    {"OnCount", {ValueType::Int32, ValueType::Int32, ValueType::Int32}, 3},
};
} // namespace kavlet::FrequencyCounterIds
