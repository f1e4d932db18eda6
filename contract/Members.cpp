/*
 * Holds the members and events that device classes have in common, and looks entries up by id or
 * name. A search goes through the class's own table and then the common one, and hands back a
 * pointer into the table that matched.
 */
#include "contract/Members.h"

#include "contract/CommonIds.h"

namespace kavlet {

namespace {

constexpr MemberInfo common[] = {
    {"SerialNumber", CommonIds::SerialNumber, Access::Get, ValueType::Int32, NotIndexed},
    {"DeviceName", CommonIds::DeviceName, Access::Get, ValueType::Text, NotIndexed},
    {"IsAttached", CommonIds::IsAttached, Access::Get, ValueType::Bool, NotIndexed},
    {"DeviceVersion", CommonIds::DeviceVersion, Access::Get, ValueType::Int32, NotIndexed},
    {"Open", CommonIds::Open, Access::Method, ValueType::Void, NotIndexed},
    {"Close", CommonIds::Close, Access::Method, ValueType::Void, NotIndexed},
    {"SetOpenFlag", CommonIds::SetOpenFlag, Access::Method, ValueType::Bool, NotIndexed},
};

// The argument array has three slots and argCount says how many of them count: OnError uses two,
// and its third stays value-initialised to Void.
constexpr EventInfo commonEventTable[] = {
    {"OnAttach", {}, 0},
    {"OnDetach", {}, 0},
    {"OnError", {ValueType::Text, ValueType::Int32}, 2},
};

// The first match wins, so an own entry hides a common one with the same id or name. The result
// points at an element of the underlying array, so it outlives the temporary spans passed in. An
// empty own table is fine: &own[0] stands inside decltype and is not evaluated.
template <typename Table, typename Match>
auto findIn(const Table& own, const Table& shared, Match match) -> decltype(&own[0]) {
    for (const auto& entry : own)
        if (match(entry))
            return &entry;
    for (const auto& entry : shared)
        if (match(entry))
            return &entry;
    return nullptr;
}

} // namespace

std::span<const MemberInfo> commonMembers() {
    return common;
}
std::span<const EventInfo> commonEvents() {
    return commonEventTable;
}

const MemberInfo* findMember(const ClassInfo& cls, int dispid) {
    return findIn(cls.members, commonMembers(),
                  [dispid](const MemberInfo& m) { return m.dispid == dispid; });
}

const MemberInfo* findMember(const ClassInfo& cls, std::string_view name) {
    return findIn(cls.members, commonMembers(),
                  [name](const MemberInfo& m) { return m.name == name; });
}

const EventInfo* findEvent(const ClassInfo& cls, std::string_view name) {
    return findIn(cls.events, commonEvents(),
                  [name](const EventInfo& e) { return e.name == name; });
}

QString toQString(std::string_view text) {
    // A string_view need not end in a NUL, so the length is passed explicitly.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace kavlet
