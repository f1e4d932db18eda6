/*
 * Turns loosely typed QVariant values into the types that device members use, and gives no value
 * where one doesn't fit. The numeric conversions all go through asDouble(), which accepts stored
 * numbers but neither text nor Booleans, so the text 5 is not a number here. convertTo() picks the
 * conversion by type and turns a failure into an invalid QVariant.
 */
#include "contract/Convert.h"

#include "contract/NumberText.h"

#include <cmath>
#include <limits>

namespace kavlet {

namespace {

// Goes by the stored type, not the value: a double of 3.0 is not whole here.
bool isWhole(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

bool isNumber(const QVariant& value) {
    return isWhole(value) || value.typeId() == QMetaType::Double ||
           value.typeId() == QMetaType::Float;
}

} // namespace

std::optional<double> asDouble(const QVariant& value) {
    if (!isNumber(value))
        return std::nullopt;
    const double number = value.toDouble();
    // NaN and the infinities are refused here, which keeps them out of the conversions built on
    // this one.
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

std::optional<int> asInt32(const QVariant& value) {
    // Halves go to the even side: 2.5 becomes 2 and 3.5 becomes 4.
    const auto number = asDouble(value);
    if (!number)
        return std::nullopt;
    // R(x): the nearest integer, a half going to the even neighbour (the default rounding mode).
    const double rounded = std::nearbyint(*number);
    // Checked before the cast, which is undefined for a double outside the range of int. As
    // rounding comes first, 2147483647.4 still fits while 2147483647.5 becomes 2147483648 and is
    // refused.
    if (rounded < std::numeric_limits<int>::min() || rounded > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(rounded);
}

std::optional<bool> asBool(const QVariant& value) {
    // Booleans need their own branch because asDouble() refuses them.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (const auto number = asDouble(value))
        return *number != 0;
    return std::nullopt;
}

std::optional<QString> asText(const QVariant& value) {
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    // Whole numbers are written directly, since a detour through double would lose digits of large
    // 64-bit values.
    if (isWhole(value))
        return value.toString(); // plain decimal, as toText(int) writes it
    if (const auto number = asDouble(value))
        return toText(*number);
    return std::nullopt;
}

QVariant convertTo(ValueType type, const QVariant& value) {
    switch (type) {
    case ValueType::Int32:
        // The condition asks whether there is a result, not whether it is nonzero, so a 0 is
        // returned as a valid value; the same goes for false below.
        if (const auto v = asInt32(value))
            return *v;
        break;
    case ValueType::Double:
        if (const auto v = asDouble(value))
            return *v;
        break;
    case ValueType::Bool:
        if (const auto v = asBool(value))
            return *v;
        break;
    case ValueType::Text:
        if (const auto v = asText(value))
            return *v;
        break;
    case ValueType::Void:
    case ValueType::Samples:
        // These two types are passed on as they came, without any check.
        return value;
    }
    // A caller can tell a failed conversion by isValid() being false.
    return {};
}

QVariant zeroOf(ValueType type) {
    switch (type) {
    case ValueType::Int32:
        return 0;
    case ValueType::Double:
        return 0.0;
    case ValueType::Bool:
        return false;
    case ValueType::Text:
        return QString();
    case ValueType::Void:
    case ValueType::Samples:
        // There is no zero for these two, so the result is an invalid QVariant.
        break;
    }
    return {};
}

const char* typeName(ValueType type) {
    switch (type) {
    case ValueType::Int32:
        return "a 32-bit integer";
    case ValueType::Double:
        return "a number";
    case ValueType::Bool:
        return "a Boolean";
    case ValueType::Text:
        return "text";
    case ValueType::Samples:
        return "an array of samples";
    case ValueType::Void:
        break;
    }
    return "nothing";
}

} // namespace kavlet
