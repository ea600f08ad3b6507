#pragma once

#include "core/storage/settings_write.h"
#include "core/updates/app_update_http.h"
#include "core/updates/app_update_manifest.h"
#include "core/updates/native_app_update.h"
#include "engine/async/scheduler.h"
#include "engine/change_notifier.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tovra {

class SettingsStore;

enum class AppUpdatePhase { idle, checking, current, downloading, ready, error };

// Asked before an installer is handed over: true when the update may end the process now.
using AppUpdateMayInstall = std::function<QCoro::Task<bool>()>;

struct AppUpdaterOptions {
    // The update service's origin; default: TOVRA_UPDATE_ORIGIN of the build.
    std::optional<QString> origin;
    // The manifest signing key (44 Base64 characters or 64 hex digits);
    // default: TOVRA_UPDATE_PUBLIC_KEY of the build.
    std::optional<QString> publicKey;
    // Default: the installed settings store.
    SettingsStore *settings = nullptr;
    // Gives the update folder; default: "tovra_updates" in the environment's temporary folder.
    std::function<QString()> updateFolder;
    // The host channel. Default: one without a messenger (every call fails as closed);
    // the application layer gives the running engine's.
    std::unique_ptr<NativeAppUpdate> native;
    // The controlled exit after a successful hand-off: true when the exit went
    // ahead (or was already running). Default: none (the exit never goes ahead); the
    // application layer gives the window lifecycle's controlled exit.
    std::function<QCoro::Task<bool>()> closeApplication;
};

// Keeps the client current: checks the signed manifest at start and every 30
// minutes, downloads and verifies the installer of a newer build, and hands it to
// the host on the user's request. One per process; every field change notifies.
class AppUpdater : public ChangeNotifier {
    Q_OBJECT
public:
    static constexpr Milliseconds kCheckInterval{1800 * 1000};
    static constexpr Milliseconds kRetryDelay{120 * 1000};
    static constexpr Milliseconds kManifestChunkLimit{15000};
    static constexpr Milliseconds kDownloadHeadLimit{20000};
    static constexpr Milliseconds kDownloadChunkLimit{30000};
    static constexpr Milliseconds kProgressInterval{200};

    static constexpr char kAutoDownloadKey[] = "app_updates_auto_download";
    static QString highestBuildKey();

    explicit AppUpdater(AppUpdaterOptions options = {}, QObject *parent = nullptr);
    ~AppUpdater() override;

    // Built on first use from the options that setInstanceOptions gave (the
    // application layer's exit path and host channel), the build's origin and key
    // and the installed services.
    static AppUpdater &instance();
    // How instance() builds the process-wide updater; nullptr: default options.
    static void setInstanceOptions(std::function<AppUpdaterOptions()> options);
    // Puts `updater` in place of the process-wide one (nullptr: the next instance()
    // builds a new one). Tests only.
    static void setInstanceForTests(std::unique_ptr<AppUpdater> updater);
    // The origin of updaters made without one in their options (none: the build's).
    // Tests only: their development backend listens on a port of its own.
    static void setDefaultOriginForTests(std::optional<QString> origin);

    void start();
    void stop();
    bool isStarted() const { return _started; }

    // None of these fails towards its caller; the outcome is in the fields below.
    QCoro::Task<void> check();
    QCoro::Task<void> download();
    QCoro::Task<void> install(AppUpdateMayInstall mayInstall);
    // Throws AppUpdateSettingsException when the choice could not be stored. A choice
    // the settings file does not take holds for this run, and the result says so.
    QCoro::Task<SettingsWrite> setAutomaticDownloads(bool value);
    QCoro::Task<void> openInstallPermission();

    // Received bytes over the release's bytes, 0..1; 0 without a release.
    double progress() const;
    // The same in whole percent, rounded down on the byte counts themselves: in floating
    // point 29 of 100 bytes would come out as 28.
    int progressPercent() const;
    static int percentOf(qint64 received, qint64 total);

    bool automaticDownloads() const { return _automaticDownloads; }
    bool installing() const { return _installing; }
    AppUpdatePhase phase() const { return _phase; }
    const std::optional<AppUpdateRelease> &release() const { return _release; }
    const std::optional<InstalledAppVersion> &installedVersion() const { return _installedVersion; }
    // The verified installer's path.
    const std::optional<QString> &downloadedFile() const { return _downloadedFile; }
    qint64 receivedBytes() const { return _receivedBytes; }
    const std::optional<QString> &errorCode() const { return _errorCode; }
    const std::optional<QString> &noticeCode() const { return _noticeCode; }

    QString updateFolder() const;
    // The origin in use, when the configured one is acceptable.
    const std::optional<AppUpdateOrigin> &origin() const { return _origin; }

private:
    QCoro::Task<void> _checkInternal();
    QCoro::Task<void> _downloadInternal(AppUpdateRelease release);
    QCoro::Task<void> _installInternal(AppUpdateMayInstall mayInstall);
    SettingsStore &_store() const;
    QCoro::Task<QByteArray> _fetchManifest();
    void _readInstallReport();
    void _scheduleRetry();
    QCoro::Task<bool> _verified(QString file, AppUpdateRelease release);
    QCoro::Task<bool> _closeWindowsApplication();
    void _notify() { notifyListeners(); }

    std::unique_ptr<UpdateHttpClient> _http;
    std::unique_ptr<NativeAppUpdate> _native;
    std::function<QString()> _updateFolder;
    std::function<QCoro::Task<bool>()> _closeApplication;
    QByteArray _publicKey;
    std::optional<AppUpdateOrigin> _origin;
    SettingsStore *_settings;
    Timer _periodicTimer;
    Timer _retryTimer;
    bool _started = false;
    bool _automaticDownloads = true;
    bool _installing = false;
    AppUpdatePhase _phase = AppUpdatePhase::idle;
    std::optional<AppUpdateRelease> _release;
    std::optional<InstalledAppVersion> _installedVersion;
    std::optional<QString> _downloadedFile;
    qint64 _receivedBytes = 0;
    std::optional<QString> _errorCode;
    std::optional<QString> _noticeCode;
    bool _installReportRead = false;
};

} // namespace tovra
