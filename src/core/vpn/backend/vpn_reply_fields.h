#pragma once

// Typed reads of backend reply fields for the VPN calls and the server catalogue.
// Every reader accepts any JSON value (an object or not) and never throws on its
// own: what a missing or mistyped field means is the caller's decision.

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace tovra::vpn_reply {

using Json = nlohmann::ordered_json;

// The field's value, or nullptr when `object` is not an object or has no such key.
const Json *field(const Json &object, const char *key);

// A JSON string, trimmed; anything else (null included) is the empty text.
QString text(const Json &object, const char *key);
QString textOf(const Json *value);

// A JSON integer as it is; another finite number truncated towards zero; a string
// parsed as a decimal integer after trimming; anything else, a string that does not
// parse and a number outside the 64-bit range are 0.
qint64 integer(const Json &object, const char *key);
qint64 integerOf(const Json *value);

// A JSON integer; a whole number; a non-empty trimmed string holding a decimal
// integer. None for everything else, and for values outside the 64-bit range.
std::optional<qint64> strictIntegerOf(const Json &value);

// A number or a numeric text whose value is finite, as a double; none otherwise.
std::optional<double> finiteNumberOf(const Json *value);

} // namespace tovra::vpn_reply
