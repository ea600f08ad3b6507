#pragma once

#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// The lenient member reading of the subscription and payment answers: absent
// members and wrong types read as empty, 0, false or none, never as an error.
namespace tovra::subscription_fields {

using Json = nlohmann::ordered_json;

// A JSON string, trimmed; anything else is the empty text.
QString text(const Json &object, const char *key);
// A JSON integer; another finite number truncated toward zero; a text parsed as an
// integer; anything else 0. Values beyond the int range stop at its ends.
int integer(const Json &object, const char *key);
// True only for JSON true.
bool flag(const Json &object, const char *key);
// The text member parsed as ISO-8601 and converted to UTC; none when empty or unparsable.
std::optional<QDateTime> instant(const Json &object, const char *key);
// The member as an object, else SubscriptionFormatException "Missing object field: <key>".
Json requiredMap(const Json &object, const char *key);

// ISO-8601 in UTC with milliseconds and "Z"; what `instant` reads back unchanged.
QString isoUtc(const QDateTime &time);

} // namespace tovra::subscription_fields
