#pragma once

#include <QString>

#include <exception>
#include <string>

namespace tovra {

// The one error of backend calls. `statusCode` is the HTTP status, 0 for a failure
// that produced none, 401 for the local session errors. `requestId` and `timestamp`
// are empty for local failures.
class BackendApiException : public std::exception {
public:
    BackendApiException(int statusCode, QString code, QString message, QString requestId = {},
                        QString timestamp = {});

    int statusCode() const { return _statusCode; }
    const QString &code() const { return _code; }
    const QString &message() const { return _message; }
    const QString &requestId() const { return _requestId; }
    const QString &timestamp() const { return _timestamp; }

    // "BackendApiException(<status>, <code>, <message>)"
    QString toString() const;
    const char *what() const noexcept override { return _what.c_str(); }

    // The call, refresh or invalidation belongs to a session that has been replaced.
    static BackendApiException sessionChanged();

private:
    int _statusCode;
    QString _code;
    QString _message;
    QString _requestId;
    QString _timestamp;
    std::string _what;
};

} // namespace tovra
