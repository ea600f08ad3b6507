#include "core/api/json_fields.h"

#include <cstdint>
#include <limits>

namespace tovra::json_fields {

const Json *value(const Json &object, const char *key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

std::optional<QString> optionalText(const Json &object, const char *key)
{
    const Json *found = value(object, key);
    if (!found || !found->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(found->get<std::string>());
}

QString text(const Json &object, const char *key)
{
    return optionalText(object, key).value_or(QString());
}

std::optional<qint64> integer(const Json &object, const char *key)
{
    const Json *found = value(object, key);
    if (!found) {
        return std::nullopt;
    }
    if (found->is_number_unsigned()) {
        const auto number = found->get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<qint64>::max())) {
            return std::nullopt;
        }
        return qint64(number);
    }
    if (found->is_number_integer()) {
        return qint64(found->get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<bool> boolean(const Json &object, const char *key)
{
    const Json *found = value(object, key);
    if (!found || !found->is_boolean()) {
        return std::nullopt;
    }
    return found->get<bool>();
}

} // namespace tovra::json_fields
