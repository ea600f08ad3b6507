/*
 * Reads fields out of auth replies and reports a missing or wrongly typed required one as a
 * BackendApiException with status 0, so callers that act on a 401 do not mistake a malformed reply
 * for a refusal.
 */
#include "features/auth/data/auth_reply_fields.h"

#include "core/api/json_fields.h"

namespace tovra::auth_reply {

QString text(const nlohmann::ordered_json &object, const char *field)
{
    return json_fields::text(object, field).trimmed();
}

QString requiredString(const nlohmann::ordered_json &object, const char *field)
{
    return json_fields::requiredText(object, field, [](const char *name) {
        throw BackendApiException(0, QStringLiteral("INVALID_AUTH_RESPONSE"),
                                  QStringLiteral("Missing string field: ") + QLatin1String(name));
    });
}

nlohmann::ordered_json requiredMap(const nlohmann::ordered_json &object, const char *field)
{
    // The lookup runs on objects alone; an array or null ends in the same exception.
    if (object.is_object()) {
        auto it = object.find(field);
        if (it != object.end() && it->is_object()) {
            return *it;
        }
    }
    throw BackendApiException(0, QStringLiteral("INVALID_AUTH_RESPONSE"),
                              QStringLiteral("Missing object field: ") + QLatin1String(field));
}

} // namespace tovra::auth_reply
