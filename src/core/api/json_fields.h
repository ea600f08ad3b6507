#pragma once

// Typed fields of a JSON object (a backend reply, a manifest, a stored
// configuration). A missing field, JSON null and a value that is not an object's
// field all read as absent. The plain readers take a value of another type as
// absent too; the checked ones (with `wrongType`) call wrongType(key, expected),
// which must throw the caller's own error with its own message.

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace tovra::json_fields {

using Json = nlohmann::ordered_json;

// The field's value; nullptr when `object` is not an object, or the field is missing or null.
const Json *value(const Json &object, const char *key);

std::optional<QString> optionalText(const Json &object, const char *key);
// The text, or "" when there is none.
QString text(const Json &object, const char *key);
// Exact integers only: 5.0 and true are not integers; neither is anything past qint64.
std::optional<qint64> integer(const Json &object, const char *key);
std::optional<bool> boolean(const Json &object, const char *key);

// A text that is not blank, trimmed; missing(key) when there is none.
template<typename Missing>
QString requiredText(const Json &object, const char *key, Missing &&missing)
{
    const QString trimmed = text(object, key).trimmed();
    if (trimmed.isEmpty()) {
        std::forward<Missing>(missing)(key);
    }
    return trimmed;
}

template<typename WrongType>
std::optional<QString> optionalText(const Json &object, const char *key, WrongType &&wrongType)
{
    const Json *found = value(object, key);
    if (found && !found->is_string()) {
        std::forward<WrongType>(wrongType)(key, "a text");
    }
    return optionalText(object, key);
}

template<typename WrongType>
std::optional<bool> boolean(const Json &object, const char *key, WrongType &&wrongType)
{
    const Json *found = value(object, key);
    if (found && !found->is_boolean()) {
        std::forward<WrongType>(wrongType)(key, "a boolean");
    }
    return boolean(object, key);
}

} // namespace tovra::json_fields
