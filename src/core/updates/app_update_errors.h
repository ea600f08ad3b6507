#pragma once

#include <QString>

#include <stdexcept>

namespace tovra {

// Every failure of the self-updater. The message is technical English and never
// shown: users see the updater's "UPDATE_" codes, chosen by the failure's kind.
class AppUpdateException : public std::runtime_error {
public:
    explicit AppUpdateException(const QString &message) : std::runtime_error(message.toStdString()), message(message)
    {
    }
    QString message;
};

// Data that cannot be trusted: a bad manifest, a stale one, a download of the wrong
// size or digest ("INVALID_UPDATE").
class AppUpdateFormatException : public AppUpdateException {
public:
    using AppUpdateException::AppUpdateException;
};

// The update service answered, but not with 200 ("UPDATE_CHECK" for the manifest).
class AppUpdateHttpException : public AppUpdateException {
public:
    using AppUpdateException::AppUpdateException;
};

// The connection failed or a deadline passed.
class AppUpdateNetworkException : public AppUpdateException {
public:
    using AppUpdateException::AppUpdateException;
};

// The host could not tell its version: the code is "UPDATE_VERSION_UNAVAILABLE", with no message.
class AppUpdatePlatformException : public AppUpdateException {
public:
    explicit AppUpdatePlatformException(const QString &code) : AppUpdateException(code), code(code) {}
    QString code;
};

// The automatic-download choice did not reach the settings file.
class AppUpdateSettingsException : public AppUpdateException {
public:
    using AppUpdateException::AppUpdateException;
};

} // namespace tovra
