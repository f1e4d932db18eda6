#pragma once

#include "contract/Members.h"

#include <QString>
#include <QVariant>

#include <optional>

namespace kavlet {

// Converts a value that came back from a link to a member's type, as the windows convert what
// a get returns: a number to a 32-bit integer by R(x) (a half to the even neighbour), to text
// by the default number-to-text conversion, to a Boolean by whether it is zero. A value that
// cannot be converted (a text where a number belongs, a number beyond 32 bits, NaN) gives
// nullopt.
std::optional<int> asInt32(const QVariant& value);
std::optional<double> asDouble(const QVariant& value);
std::optional<bool> asBool(const QVariant& value);
std::optional<QString> asText(const QVariant& value);

// The same, as a QVariant of the member's own type; invalid when it cannot be converted.
QVariant convertTo(ValueType type, const QVariant& value);

// The zero of a type: 0, 0.0, false, "".
QVariant zeroOf(ValueType type);

const char* typeName(ValueType type);

} // namespace kavlet
