/*
 * Turns one raw HTTP reply into the JSON object a caller receives or into a thrown
 * BackendApiException. The body passes through charset detection, decoding, trimming and a
 * depth-bounded parse, and only then does the status decide what the parsed value means. Fields of
 * an error object that are missing or blank get substitutes, so a thrown error has a code and a
 * message. RepeatableCalls compares some of those codes literally, so their spelling decides
 * whether an Idempotency-Key is kept.
 */
#include "core/api/backend_reply_decoding.h"

#include "core/api/backend_api_exception.h"
#include "core/api/json_fields.h"
#include "engine/async/scheduler.h"
#include "platform/bounded_json.h"

#include <QDateTime>
#include <QStringDecoder>

#include <optional>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

// A JSON value counts as text only when it is a string that is not blank.
QString nonBlankText(const Json &object, const char *field)
{
    return json_fields::text(object, field).trimmed();
}

// Returns the charset parameter and fills mimeType as a second result. Given Application/JSON;
// Charset="utf-8" it sets application/json and returns utf-8; without such a parameter it returns
// an empty array.
QByteArray charsetOf(const QByteArray &contentType, QByteArray &mimeType)
{
    const QList<QByteArray> parts = contentType.split(';');
    mimeType = parts.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals <= 0 || parameter.left(equals).trimmed().toLower() != "charset") {
            continue;
        }
        QByteArray value = parameter.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        return value.trimmed();
    }
    return {};
}

// The body in the character set its Content-Type names; without one UTF-8 for
// JSON and Latin-1 for anything else. A set nobody knows counts as none.
QString decodeText(const BackendRawReply &reply)
{
    QByteArray mimeType;
    const QByteArray charset = charsetOf(reply.contentType, mimeType);
    if (!charset.isEmpty()) {
        QStringDecoder named(charset.constData());
        if (named.isValid()) {
            return named.decode(reply.body);
        }
    }
    QStringDecoder fallback(mimeType == "application/json" ? QStringConverter::Utf8 : QStringConverter::Latin1);
    return fallback.decode(reply.body);
}

std::optional<Json> parseJson(const BackendRawReply &reply)
{
    const QString text = decodeText(reply).trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    // Bounded: a reply nested thousands deep would overflow the stack when copied.
    return tryParseOutsideJson(text.toStdString());
}

} // namespace

Json decodeBackendReply(const BackendRawReply &reply)
{
    std::optional<Json> json = parseJson(reply);
    if (reply.status >= 200 && reply.status <= 299) {
        if (!json) {
            return Json::object();
        }
        // Status 0 rather than the real 2xx matters: answerMayBeLost accepts INVALID_RESPONSE only
        // with status 0.
        if (!json->is_object()) {
            throw BackendApiException(0, QStringLiteral("INVALID_RESPONSE"),
                                      QStringLiteral("Backend returned a non-object JSON response"));
        }
        return std::move(*json);
    }
    // An error body that is no JSON object, such as a gateway's HTML page, counts as an empty
    // object. A 502 of that kind ends as HTTP_502 with the generic message, the exact form
    // answerMayBeLost recognises as a 5xx without the backend's own code.
    const Json error = json && json->is_object() ? *json : Json::object();
    QString code = nonBlankText(error, "code");
    if (code.isEmpty()) {
        code = QStringLiteral("HTTP_%1").arg(reply.status);
    }
    QString message = nonBlankText(error, "message");
    if (message.isEmpty()) {
        message = QStringLiteral("Backend request failed");
    }
    // The id in the body wins over the one in the header.
    QString requestId = nonBlankText(error, "requestId");
    if (requestId.isEmpty()) {
        requestId = QString::fromLatin1(reply.requestIdHeader).trimmed();
    }
    const QString timestamp = Scheduler::instance().utcNow().toUTC().toString(Qt::ISODateWithMs);
    throw BackendApiException(reply.status, code, message, requestId, timestamp);
}

} // namespace tovra
