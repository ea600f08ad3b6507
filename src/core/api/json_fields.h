#pragma once

// Typed fields of a JSON object (a backend reply, a manifest, a stored
// configuration). A missing field, JSON null and a value that is not an object's
// field all read as absent. The plain readers take a value of another type as
// absent too; the checked ones (with `wrongType`) call wrongType(key, expected),
// which must throw the caller's own error with its own message. The lenient
// readers (trimmed texts, loose numbers) never fail: what a missing or mistyped
// field means is the caller's decision.

#include <QDateTime>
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

// The field as sent, JSON null included; nullptr when `object` is not an object or has no such key.
const Json *member(const Json &object, const char *key);

// A JSON string, trimmed; anything else is "".
QString trimmedText(const Json &object, const char *key);
QString trimmedTextOf(const Json &value);

// A JSON integer as it is; another finite number truncated toward zero; a text
// holding a decimal integer once trimmed. None for everything else, and for
// numbers outside the 64-bit range.
std::optional<qint64> looseIntegerOf(const Json &value);
// The same read of a field, 0 where it gives none.
qint64 looseInteger(const Json &object, const char *key);
// The same read, but numbers beyond the int range stop at its ends; 0 where there is none.
int looseInt(const Json &object, const char *key);

// A whole number: a JSON integer, a finite number with no fraction, or a non-empty
// trimmed text holding a decimal integer. None otherwise and outside the 64-bit range.
std::optional<qint64> wholeNumberOf(const Json &value);

// A number or a numeric text (trimmed) whose value is finite; none otherwise.
std::optional<double> finiteNumber(const Json &object, const char *key);

// `text` read as QDateTime::fromString(text, Qt::ISODateWithMs) reads it, with its
// time spec; none when that is invalid.
std::optional<QDateTime> isoInstant(const QString &text);
// The trimmed text parsed as ISO-8601, in UTC; none when empty or unparsable.
std::optional<QDateTime> instant(const Json &object, const char *key);
// ISO-8601 in UTC with milliseconds and "Z": what `instant` reads back unchanged.
QString isoUtc(const QDateTime &time);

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

// The field when it is an object; missing(key) otherwise.
template<typename Missing>
const Json &requiredObject(const Json &object, const char *key, Missing &&missing)
{
    const Json *found = value(object, key);
    if (!found || !found->is_object()) {
        std::forward<Missing>(missing)(key);
    }
    return *found;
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
