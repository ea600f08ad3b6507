/*
 * Converts loosely typed JSON values to text, integers and doubles according to the JSON type
 * found. The lenient and the strict integer readers share the same range-checked helpers and
 * differ in what they do with a failure: the first gives 0, the second gives none. Lookups by key
 * go through field(), whose null pointer the pointer-taking readers accept as a missing value.
 */
#include "core/vpn/backend/vpn_reply_fields.h"

#include <cmath>
#include <limits>

namespace tovra::vpn_reply {

namespace {

// 2^63: every double below it (and at least -2^63) fits into qint64.
constexpr double kInt64Bound = 9223372036854775808.0;

// Base 10 only: "42" gives 42, while "0x10" and "12.5" give none.
std::optional<qint64> decimalInteger(const QString &trimmed)
{
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok, 10);
    if (!ok) {
        return std::nullopt;
    }
    return value;
}

std::optional<qint64> truncated(double value)
{
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    const double whole = std::trunc(value);
    // The upper bound is excluded and the lower one allowed, as -2^63 fits and 2^63 does not;
    // casting a value out of range would be undefined.
    if (whole >= kInt64Bound || whole < -kInt64Bound) {
        return std::nullopt;
    }
    return static_cast<qint64>(whole);
}

std::optional<qint64> fromInteger(const Json &value)
{
    // The JSON parser stores non-negative integers as unsigned, so 2^63 can arrive here and would
    // turn negative if cast.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > std::uint64_t(std::numeric_limits<qint64>::max())) {
            return std::nullopt;
        }
        return qint64(unsignedValue);
    }
    return value.get<std::int64_t>();
}

} // namespace

const Json *field(const Json &object, const char *key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    // Points into `object`, so it is valid only while that lives unchanged. A key holding JSON
    // null gives a non-null pointer.
    return it == object.end() ? nullptr : &*it;
}

QString textOf(const Json *value)
{
    if (!value || !value->is_string()) {
        return {};
    }
    return QString::fromStdString(value->get<std::string>()).trimmed();
}

QString text(const Json &object, const char *key)
{
    return textOf(field(object, key));
}

qint64 integerOf(const Json *value)
{
    if (!value) {
        return 0;
    }
    if (value->is_number_integer()) {
        return fromInteger(*value).value_or(0);
    }
    if (value->is_number_float()) {
        return truncated(value->get<double>()).value_or(0);
    }
    if (value->is_string()) {
        // Text is not truncated as numbers are: the number 12.5 gives 12, the string "12.5" gives
        // 0.
        return decimalInteger(textOf(value)).value_or(0);
    }
    return 0;
}

qint64 integer(const Json &object, const char *key)
{
    return integerOf(field(object, key));
}

std::optional<qint64> strictIntegerOf(const Json &value)
{
    if (value.is_number_integer()) {
        return fromInteger(value);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 3.0 passes as 3, but 3.5 gives none, where integerOf() would give 3.
        if (!std::isfinite(number) || std::trunc(number) != number) {
            return std::nullopt;
        }
        return truncated(number);
    }
    if (value.is_string()) {
        return decimalInteger(textOf(&value));
    }
    return std::nullopt;
}

std::optional<double> finiteNumberOf(const Json *value)
{
    if (!value) {
        return std::nullopt;
    }
    double number = 0;
    if (value->is_number()) {
        number = value->get<double>();
    } else if (value->is_string()) {
        bool ok = false;
        number = textOf(value).toDouble(&ok);
        if (!ok) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(number)) {
        return std::nullopt;
    }
    return number;
}

} // namespace tovra::vpn_reply
