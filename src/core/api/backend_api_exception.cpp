/*
 * Builds the backend error together with its printable form.
 */
#include "core/api/backend_api_exception.h"

namespace tovra {

// _what is declared last, so toString() reads fields that are already set.
BackendApiException::BackendApiException(int statusCode, QString code, QString message, QString requestId,
                                         QString timestamp)
    : _statusCode(statusCode)
    , _code(std::move(code))
    , _message(std::move(message))
    , _requestId(std::move(requestId))
    , _timestamp(std::move(timestamp))
    , _what(toString().toStdString())
{
}

QString BackendApiException::toString() const
{
    // The several-argument arg() substitutes in one pass, so a "%1" inside the message stays as it
    // is.
    return QStringLiteral("BackendApiException(%1, %2, %3)").arg(QString::number(_statusCode), _code, _message);
}

BackendApiException BackendApiException::sessionChanged()
{
    return BackendApiException(0, QStringLiteral("AUTH_SESSION_CHANGED"),
                               QStringLiteral("The request belongs to a replaced session"));
}

} // namespace tovra
