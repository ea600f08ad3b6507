#pragma once

#include "core/api/backend_api_exception.h"

#include <QString>

#include <nlohmann/json.hpp>

namespace tovra::auth_reply {

// A reply value read as text: a JSON string, trimmed; anything else is empty.
QString text(const nlohmann::ordered_json &object, const char *field);
// A text that must not be empty, else INVALID_AUTH_RESPONSE "Missing string field: <field>".
QString requiredString(const nlohmann::ordered_json &object, const char *field);
// An object, else INVALID_AUTH_RESPONSE "Missing object field: <field>".
nlohmann::ordered_json requiredMap(const nlohmann::ordered_json &object, const char *field);

} // namespace tovra::auth_reply
