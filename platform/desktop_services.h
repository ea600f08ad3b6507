#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>

namespace tovra {

// Opens an address in the default browser. Only https addresses are opened;
// anything else answers false without launching.
class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    virtual QCoro::Task<bool> launch(QUrl url) = 0;
};

// The native open-file dialog for one file.
class FilePicker {
public:
    virtual ~FilePicker() = default;
    // `extensions` without dots ("exe"); nothing when the user cancelled.
    virtual QCoro::Task<std::optional<QString>> pickFile(QString title, QStringList extensions) = 0;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual QCoro::Task<void> setText(QString text) = 0;
    virtual QCoro::Task<QString> text() = 0;
};

// Desktop toasts. Emits tapped(payload) for a tap and launchedFromToast(payload)
// when the process was started by one.
class ToastNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual QCoro::Task<bool> initialize(QString appName, QString appUserModelId, QString activatorId) = 0;
    virtual QCoro::Task<void> show(QString title, QString body, QString imagePath, QString payload) = 0;

    // The payload of the toast whose activation started this process, if one did.
    std::optional<QString> launchPayload() const { return _launchPayload; }

signals:
    void tapped(QString payload);
    void launchedFromToast(QString payload);

protected:
    void recordLaunchPayload(QString payload) { _launchPayload = std::move(payload); }

private:
    std::optional<QString> _launchPayload;
};

class SecureRandomError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Cryptographically secure bytes; throws SecureRandomError when the source fails.
class SecureRandom {
public:
    virtual ~SecureRandom() = default;
    virtual QByteArray bytes(int count) = 0;
};

// Environment variables and the per-user folders.
class Environment {
public:
    virtual ~Environment() = default;
    virtual std::optional<QString> variable(const QString &name) const = 0;
    // The application-support folder (created on demand by whoever writes there).
    virtual QString applicationSupportDirectory() const = 0;
    virtual QString temporaryDirectory() const = 0;
    // The running executable's absolute path.
    virtual QString executablePath() const = 0;
};

} // namespace tovra
