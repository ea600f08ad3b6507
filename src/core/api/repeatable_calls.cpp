#include "core/api/repeatable_calls.h"

#include "core/api/backend_api_exception.h"

namespace tovra {

QString RepeatableCalls::keyFor(const QByteArray &request, const QString &freshKey)
{
    const auto kept = _keys.constFind(request);
    if (kept != _keys.cend()) {
        return *kept;
    }
    _keys.insert(request, freshKey);
    return freshKey;
}

void RepeatableCalls::settle(const QByteArray &request, const QString &key, const std::exception_ptr &failure)
{
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const BackendApiException &error) {
            if (answerMayBeLost(error)) {
                return;
            }
        } catch (...) {
            // Not an answer of the backend's: it may have acted.
            return;
        }
    }
    const auto kept = _keys.constFind(request);
    // A later attempt of the same request may have taken another key meanwhile.
    if (kept != _keys.cend() && *kept == key) {
        _keys.erase(kept);
    }
}

bool RepeatableCalls::answerMayBeLost(const BackendApiException &error)
{
    const int status = error.statusCode();
    if (status >= 500 && status <= 599) {
        // A gateway's or server's page without the backend's own code.
        return error.code() == QStringLiteral("HTTP_%1").arg(status);
    }
    // A 2xx whose body does not read (INVALID_RESPONSE) came after the backend acted:
    // its key stays, so a repeat is answered with what was made rather than acting twice.
    return status == 0
           && (error.code() == QLatin1String("NETWORK_ERROR") || error.code() == QLatin1String("NETWORK_TIMEOUT")
               || error.code() == QLatin1String("INVALID_RESPONSE")
               || error.code() == QLatin1String("RESPONSE_TOO_LARGE"));
}

} // namespace tovra
