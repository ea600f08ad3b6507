/*
 * Reads single members out of a JSON answer, with member() doing the lookup so that a missing key
 * and a non-object parent take the same path. The readers then accept only the types they can use
 * and fall back to a neutral value; requiredMap throws instead. instant() builds on text(), so
 * blank and non-string timestamps end as none, and isoUtc writes the form that instant() parses.
 */
#include "features/subscription/data/subscription_json_fields.h"

#include "features/subscription/data/subscription_data_errors.h"

#include <cmath>
#include <limits>

namespace tovra::subscription_fields {

namespace {

// The pointer borrows from `object` and is valid only while that object lives unchanged.
const Json *member(const Json &object, const char *key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Clamps before the cast, because converting an out-of-range floating value to int is undefined:
// 3000000000 gives 2147483647. NaN must not get here, as it fails both comparisons.
int saturated(long double value)
{
    constexpr int low = std::numeric_limits<int>::min();
    constexpr int high = std::numeric_limits<int>::max();
    if (value <= low) {
        return low;
    }
    if (value >= high) {
        return high;
    }
    return int(value);
}

} // namespace

QString text(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_string()) {
        return {};
    }
    return QString::fromStdString(value->get<std::string>()).trimmed();
}

int integer(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value) {
        return 0;
    }
    // Tested before is_number_integer(), which is also true for unsigned values; reading 2^63 or
    // more as int64_t would turn it negative.
    if (value->is_number_unsigned()) {
        return saturated((long double)value->get<std::uint64_t>());
    }
    if (value->is_number_integer()) {
        return saturated((long double)value->get<std::int64_t>());
    }
    if (value->is_number_float()) {
        const double number = value->get<double>();
        return std::isfinite(number) ? saturated(std::trunc((long double)number)) : 0;
    }
    if (value->is_string()) {
        bool ok = false;
        const qlonglong parsed = QString::fromStdString(value->get<std::string>()).trimmed().toLongLong(&ok);
        return ok ? saturated((long double)parsed) : 0;
    }
    return 0;
}

bool flag(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<QDateTime> instant(const Json &object, const char *key)
{
    const QString value = text(object, key);
    if (value.isEmpty()) {
        return std::nullopt;
    }
    const QDateTime parsed = QDateTime::fromString(value, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    return parsed.toUTC();
}

Json requiredMap(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_object()) {
        throw SubscriptionFormatException(std::string("Missing object field: ") + key);
    }
    return *value;
}

QString isoUtc(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace tovra::subscription_fields
