/*
 * Gives the class's own members their dispatch ids and a constant table of access, value type and
 * indexing. The channel count is the one member without an index.
 */
#pragma once

#include "contract/Members.h"

// Dispatch table of KavletAnalog's own members.
namespace kavlet::AnalogIds {
inline constexpr int ChannelCount = 256;
inline constexpr int Voltage = 257;
inline constexpr int VoltageMax = 258;
inline constexpr int VoltageMin = 259;
inline constexpr int ChannelEnabled = 260;

inline constexpr kavlet::MemberInfo members[] = {
    {"ChannelCount", ChannelCount, Access::Get, ValueType::Int32, NotIndexed},
    {"Voltage", Voltage, Access::GetPut, ValueType::Double, Indexed},
    {"VoltageMax", VoltageMax, Access::Get, ValueType::Double, Indexed},
    {"VoltageMin", VoltageMin, Access::Get, ValueType::Double, Indexed},
    {"ChannelEnabled", ChannelEnabled, Access::GetPut, ValueType::Bool, Indexed},
};

// No events of its own: code that walks this empty span finds nothing.
inline constexpr std::span<const kavlet::EventInfo> events{};
} // namespace kavlet::AnalogIds
