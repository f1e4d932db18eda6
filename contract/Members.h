#pragma once

#include <QString>

#include <array>
#include <span>
#include <string_view>

namespace kavlet {

enum class ValueType { Void, Int32, Double, Bool, Text, Samples };

enum class Access { Get, Put, GetPut, Method };

// One member of a class's dispatch table. For a method, `type` is its one argument's type
// (Void when it takes none).
struct MemberInfo {
    std::string_view name;
    int dispid;
    Access access;
    ValueType type;
    bool indexed;

    bool readable() const { return access == Access::Get || access == Access::GetPut; }
    bool writable() const { return access == Access::Put || access == Access::GetPut; }
    bool isMethod() const { return access == Access::Method; }
};

struct EventInfo {
    std::string_view name;
    std::array<ValueType, 3> args;
    int argCount;
};

inline constexpr bool Indexed = true;
inline constexpr bool NotIndexed = false;

// A class of the device library: its identity, its own members and its own events.
// The common members and events of every device class are in commonMembers()/commonEvents().
struct ClassInfo {
    std::string_view className;
    std::string_view progId;
    std::span<const MemberInfo> members;
    std::span<const EventInfo> events;
};

std::span<const MemberInfo> commonMembers();
std::span<const EventInfo> commonEvents();

// Lookups over a class's own table and then the common one; nullptr when there is none.
const MemberInfo* findMember(const ClassInfo& cls, int dispid);
const MemberInfo* findMember(const ClassInfo& cls, std::string_view name);
const EventInfo* findEvent(const ClassInfo& cls, std::string_view name);

QString toQString(std::string_view text);

} // namespace kavlet
