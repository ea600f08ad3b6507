/*
 * Drives the self-update from check to download to install. A check fetches and verifies the
 * manifest, compares its build with the installed one and may go straight on to the download; the
 * download leaves a verified installer on disk; the install verifies it again, starts it through
 * the host and asks the application to exit. The steps share the phase, the release, the
 * installer's path and the error code, and listeners are notified as these change. The phase and
 * the installing flag are set before a step first suspends, which keeps two steps from
 * overlapping. Failed checks and downloads schedule a new check while the updater is started.
 */
#include "core/updates/app_updater.h"

#include "core/api/json_fields.h"
#include "core/storage/settings_write.h"
#include "platform/bounded_json.h"
#include "core/updates/app_update_errors.h"
#include "engine/async/detach.h"
#include "engine/method_call.h"
#include "platform/platform_services.h"
#include "platform/settings_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

#ifndef TOVRA_UPDATE_ORIGIN
#error "TOVRA_UPDATE_ORIGIN must be fixed at build time"
#endif
#ifndef TOVRA_UPDATE_PUBLIC_KEY
#error "TOVRA_UPDATE_PUBLIC_KEY must be fixed at build time"
#endif

namespace tovra {

Q_LOGGING_CATEGORY(lcAppUpdater, "tovra.updates", QtInfoMsg)

namespace {

const QString kInvalidUpdate = QStringLiteral("INVALID_UPDATE");
const QString kInstallFailed = QStringLiteral("UPDATE_INSTALL");

std::unique_ptr<AppUpdater> &processUpdater()
{
    static std::unique_ptr<AppUpdater> updater;
    return updater;
}

// An already finished task, returned when a guard refuses the work, so that callers can await the
// result either way.
QCoro::Task<void> nothing()
{
    co_return;
}

QString defaultUpdateFolder()
{
    return QDir(environment().temporaryDirectory()).filePath(QStringLiteral("tovra_updates"));
}

// Without an exit path the exit never goes ahead.
QCoro::Task<bool> noApplicationExit()
{
    co_return false;
}

// Ranks between the two other sources: an origin in the options wins over it, and it wins over the
// one fixed at build time.
std::optional<QString> &defaultOriginOverride()
{
    static std::optional<QString> origin;
    return origin;
}

std::function<AppUpdaterOptions()> &instanceOptions()
{
    static std::function<AppUpdaterOptions()> options;
    return options;
}

// Lower-case hexadecimal SHA-256 of the file; empty when it cannot be read.
// Runs on a worker thread: installers are hundreds of megabytes.
QString sha256OfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the file in pieces, so a large installer is not held in memory. The empty text given
    // on failure cannot equal a release's digest, which has 64 digits.
    if (!hash.addData(&file)) {
        return {};
    }
    return QString::fromLatin1(hash.result().toHex());
}

bool isFormatFailure(const std::exception_ptr &failure)
{
    // Rethrowing is the way to learn the type behind an exception_ptr.
    try {
        std::rethrow_exception(failure);
    } catch (const AppUpdateFormatException &) {
        return true;
    } catch (...) {
        return false;
    }
}

QString describe(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const AppUpdateException &e) {
        return e.message;
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

QString checkFailureCode(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const AppUpdateFormatException &) {
        return kInvalidUpdate;
    } catch (const AppUpdateHttpException &) {
        // Told apart from the codes around it: the service was reached but did not answer with
        // 200. What is neither this nor a format failure, including an error from the host or the
        // settings, falls to the last branch.
        return QStringLiteral("UPDATE_CHECK");
    } catch (...) {
        return QStringLiteral("UPDATE_NETWORK");
    }
}

struct InstallFailure {
    QString code;
    bool invalid = false; // the installer is not to be trusted any more
};

InstallFailure installFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const AppUpdateFormatException &) {
        return {kInvalidUpdate, true};
    } catch (const MethodChannelError &e) {
        if (e.code == kInvalidUpdate) {
            return {kInvalidUpdate, true};
        }
        // These codes pass through unchanged and leave the installer valid, so the phase stays
        // ready and the user can try again, for instance after cancelling. Other host codes are
        // folded into UPDATE_INSTALL.
        if (e.code == QLatin1String("UPDATE_INSTALL_PERMISSION_REQUIRED")
            || e.code == QLatin1String("UPDATE_INSTALL_CANCELLED")
            || e.code == QLatin1String("UPDATE_INSTALL_NOT_READY")) {
            return {e.code, false};
        }
        return {kInstallFailed, false};
    } catch (...) {
        return {kInstallFailed, false};
    }
}

} // namespace

QString AppUpdater::highestBuildKey()
{
    // Gives "app_updates_highest_windows-x64". Changing it would lose the stored mark, and with it
    // the memory of the newest build seen.
    return QStringLiteral("app_updates_highest_") + QLatin1String(kAppUpdatePlatformKey);
}

// Options left empty fall back to the defaults. An unusable origin or key does not stop the
// construction: it is logged here, and the checks then fail with an error code.
AppUpdater::AppUpdater(AppUpdaterOptions options, QObject *parent)
    : ChangeNotifier(parent)
    , _http(std::make_unique<UpdateHttpClient>())
    , _native(options.native ? std::move(options.native) : std::make_unique<NativeAppUpdate>())
    , _updateFolder(options.updateFolder ? std::move(options.updateFolder) : std::function<QString()>(&defaultUpdateFolder))
    , _closeApplication(options.closeApplication ? std::move(options.closeApplication)
                                                 : std::function<QCoro::Task<bool>()>(&noApplicationExit))
    , _publicKey(decodeUpdatePublicKey(options.publicKey.value_or(QStringLiteral(TOVRA_UPDATE_PUBLIC_KEY))))
    , _origin(AppUpdateOrigin::parse(options.origin.value_or(defaultOriginOverride().value_or(QStringLiteral(TOVRA_UPDATE_ORIGIN)))))
    , _settings(options.settings)
{
    if (!_origin) {
        qCWarning(lcAppUpdater) << "the update origin of this build is not usable; every check will fail";
    }
    if (_publicKey.size() != kUpdatePublicKeyBytes) {
        qCWarning(lcAppUpdater) << "the update key of this build is not a 32-byte key; every check will fail";
    }
}

AppUpdater::~AppUpdater() = default;

AppUpdater &AppUpdater::instance()
{
    std::unique_ptr<AppUpdater> &updater = processUpdater();
    if (!updater) {
        // Built on the first call, so setInstanceOptions() has to come before it; options set
        // later do not reach an updater that exists.
        updater = std::make_unique<AppUpdater>(instanceOptions() ? instanceOptions()() : AppUpdaterOptions{});
    }
    return *updater;
}

void AppUpdater::setInstanceOptions(std::function<AppUpdaterOptions()> options)
{
    instanceOptions() = std::move(options);
}

void AppUpdater::setInstanceForTests(std::unique_ptr<AppUpdater> updater)
{
    processUpdater() = std::move(updater);
}

void AppUpdater::setDefaultOriginForTests(std::optional<QString> origin)
{
    defaultOriginOverride() = std::move(origin);
}

QString AppUpdater::updateFolder() const
{
    return _updateFolder();
}

SettingsStore &AppUpdater::_store() const
{
    return _settings ? *_settings : settingsStore();
}

void AppUpdater::start()
{
    if (_started) {
        return;
    }
    // Set before the check, because _scheduleRetry() does nothing while it is false and the check
    // may fail early.
    _started = true;
    detach(check(), QStringLiteral("app update check"));
    // A tick that falls into a running check, download or install does nothing, since check()
    // returns at once.
    _periodicTimer = Scheduler::instance().periodic(kCheckInterval, [this] {
        detach(check(), QStringLiteral("app update check"));
    });
}

void AppUpdater::stop()
{
    // Stops the timers, not work in progress. A check that is still running finishes, but with
    // _started false its failure schedules no retry.
    _periodicTimer.cancel();
    _retryTimer.cancel();
    _started = false;
}

void AppUpdater::_scheduleRetry()
{
    if (!_started) {
        return;
    }
    // A retry goes through check() even after a failed download, so it starts from a fresh
    // manifest and downloads again only if automatic downloads are on.
    _retryTimer = Scheduler::instance().singleShot(kRetryDelay, [this] {
        detach(check(), QStringLiteral("app update retry"));
    });
}

double AppUpdater::progress() const
{
    if (!_release || _release->bytes <= 0) {
        return 0.0;
    }
    // The clamp matters when the server sends too much: the received count is raised before the
    // excess is detected.
    return std::clamp(double(_receivedBytes) / double(_release->bytes), 0.0, 1.0);
}

int AppUpdater::progressPercent() const
{
    return _release ? percentOf(_receivedBytes, _release->bytes) : 0;
}

int AppUpdater::percentOf(qint64 received, qint64 total)
{
    if (total <= 0 || received <= 0) {
        return 0;
    }
    // 100 is kept for a complete file. Below that the division rounds down, so 999 of 1000 bytes
    // gives 99.
    if (received >= total) {
        return 100;
    }
    // received < total, so received * 100 cannot overflow for any real file size.
    return int(received * 100 / total);
}

// ---- check ----

QCoro::Task<void> AppUpdater::check()
{
    // Checking again while busy would replace the release or the file path that the running step
    // relies on.
    if (_phase == AppUpdatePhase::checking || _phase == AppUpdatePhase::downloading || _installing) {
        return nothing();
    }
    return _checkInternal();
}

QCoro::Task<void> AppUpdater::_checkInternal()
{
    _phase = AppUpdatePhase::checking;
    _errorCode.reset();
    _notify();

    std::exception_ptr failure;
    bool downloadNext = false;
    try {
        // Asked once and kept for the life of the updater. If the host fails to answer, it stays
        // empty and the next check asks again.
        if (!_installedVersion) {
            const InstalledAppVersion installed = co_await _native->version();
            _installedVersion = installed;
        }
        // Read before the manifest is fetched, so a failed earlier install is noticed even when
        // the network is down.
        _readInstallReport();
        _automaticDownloads = _store().getBool(QString::fromLatin1(kAutoDownloadKey)).value_or(true);

        const QByteArray body = co_await _fetchManifest();
        if (!_origin) {
            throw AppUpdateNetworkException(QStringLiteral("No usable update origin in this build"));
        }
        const std::optional<AppUpdateRelease> release = verifyUpdateManifest(body, _publicKey, *_origin);
        // An equal build counts as current: with build 120 installed, 120 offers nothing and 121
        // is offered.
        if (!release || release->build <= _installedVersion->build) {
            _release.reset();
            _downloadedFile.reset();
            _phase = AppUpdatePhase::current;
            _notify();
        } else {
            // A manifest older than one already seen is a replay, whatever its signature.
            const qint64 highest = _store().getInt(highestBuildKey()).value_or(_installedVersion->build);
            // With build 100 installed and 105 seen before, a validly signed 103 is refused here
            // although it is newer than the installed one. 105 itself is accepted again.
            if (release->build < highest) {
                throw AppUpdateFormatException(QStringLiteral("Stale signed manifest"));
            }
            // This run refuses anything older all the same: the store keeps the mark.
            (void)writeSettings([&] { _store().setInt(highestBuildKey(), release->build); });
            _release = release;
            // Only the path is forgotten. A verified installer may still be on disk, and the
            // download step finds it there without fetching it again.
            _downloadedFile.reset();
            _phase = AppUpdatePhase::idle;
            _notify();
            // Remembered and acted on after the try block, so that a failed download is handled by
            // the download step and not reported as a failed check.
            downloadNext = _automaticDownloads;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A file that cannot be used is told once, with its cause: every retry meets the same file.
        if (!reportIfSettingsUnusable(failure)) {
            qCInfo(lcAppUpdater).noquote() << "update check failed:" << describe(failure);
        }
        // The release and file path of an earlier check are kept, but in the error phase install()
        // refuses to run until a download has ended in ready again.
        _errorCode = checkFailureCode(failure);
        _phase = AppUpdatePhase::error;
        _notify();
        _scheduleRetry();
    } else if (downloadNext) {
        co_await download();
    }
}

QCoro::Task<QByteArray> AppUpdater::_fetchManifest()
{
    if (!_origin) {
        throw AppUpdateNetworkException(QStringLiteral("No usable update origin in this build"));
    }
    std::unique_ptr<UpdateHttpResponse> response = co_await _http->get(_origin->manifestUrl(), kManifestChunkLimit);
    // Redirects end here too, since the client does not follow them.
    if (response->status() != 200) {
        response->cancel();
        throw AppUpdateHttpException(QStringLiteral("Update check unavailable"));
    }
    QByteArray body;
    while (true) {
        const std::optional<QByteArray> chunk = co_await response->nextChunk(kManifestChunkLimit);
        if (!chunk) {
            break;
        }
        body.append(*chunk);
        // Tested after each chunk, so an endless body is cut off at most one chunk past the limit,
        // without waiting for the signature check to refuse it.
        if (body.size() > kMaxUpdateManifestBytes) {
            response->cancel();
            throw AppUpdateFormatException(QStringLiteral("Oversized manifest"));
        }
    }
    co_return body;
}

void AppUpdater::_readInstallReport()
{
    if (_installReportRead) {
        return;
    }
    // Set before the attempt, so a report that cannot be read is not tried again at the next check
    // of this run.
    _installReportRead = true;
    try {
        const QString path = QDir(updateFolder()).filePath(QStringLiteral("last-install.json"));
        QFile file(path);
        if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
            return;
        }
        const QByteArray bytes = file.readAll();
        file.close();
        // A report that does not parse stays where it is, for whoever wants to look at it.
        const nlohmann::ordered_json report = parseOutsideJson(bytes.toStdString());
        if (json_fields::text(report, "status") == QLatin1String("failed")) {
            _noticeCode = QStringLiteral("UPDATE_PREVIOUS_INSTALL_FAILED");
        }
        // Removed whatever its status, so the same failure is not announced again at the next
        // start.
        QFile::remove(path);
    } catch (...) {
    }
}

// ---- download ----

QCoro::Task<void> AppUpdater::download()
{
    if (!_release || _phase == AppUpdatePhase::checking || _phase == AppUpdatePhase::downloading || _installing) {
        return nothing();
    }
    // The release is passed by value: the coroutine keeps its own copy in its frame while it is
    // suspended.
    return _downloadInternal(*_release);
}

QCoro::Task<bool> AppUpdater::_verified(QString file, AppUpdateRelease release)
{
    const QFileInfo info(file);
    bool matches = false;
    // The size is compared first because it is cheap; a file of the wrong length is refused
    // without hashing.
    if (info.isFile() && info.size() == release.bytes) {
        const QString digest = co_await QtConcurrent::run(&sha256OfFile, file);
        matches = digest == release.sha256;
    }
    co_return matches;
}

QCoro::Task<void> AppUpdater::_downloadInternal(AppUpdateRelease release)
{
    _phase = AppUpdatePhase::downloading;
    _errorCode.reset();
    _receivedBytes = 0;
    _notify();

    const QString folder = updateFolder();
    const QString installer =
        QDir(folder).filePath(QStringLiteral("Tovra-Setup-") + QString::number(release.build) + QStringLiteral(".exe"));
    // Bytes are written under this name and take the final one only after verification, so an
    // interrupted download cannot pass for a finished installer.
    const QString partial = installer + QStringLiteral(".part");
    std::unique_ptr<QFile> partFile;
    std::exception_ptr failure;
    try {
        if (!QDir().mkpath(folder)) {
            throw AppUpdateException(QStringLiteral("Cannot create the update folder"));
        }
        // An installer left by an earlier run is used again if size and digest still match, and
        // then nothing is downloaded.
        const bool present = co_await _verified(installer, release);
        if (present) {
            _downloadedFile = installer;
            _receivedBytes = release.bytes;
            _phase = AppUpdatePhase::ready;
            _notify();
        } else {
            std::unique_ptr<UpdateHttpResponse> response = co_await _http->get(release.url, kDownloadHeadLimit);
            const std::optional<qint64> length = response->contentLength();
            // The length is optional. If stated, it must equal the signed size, which ends a wrong
            // download before the first byte is written; otherwise the running count and the final
            // verification decide.
            if (response->status() != 200 || (length && *length != release.bytes)) {
                throw AppUpdateFormatException(QStringLiteral("Update response size/status mismatch"));
            }
            partFile = std::make_unique<QFile>(partial);
            if (!partFile->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                throw AppUpdateException(QStringLiteral("Cannot write the update: ") + partFile->errorString());
            }
            Milliseconds lastNotice = Scheduler::instance().monotonicNow();
            while (true) {
                const std::optional<QByteArray> chunk = co_await response->nextChunk(kDownloadChunkLimit);
                if (!chunk) {
                    break;
                }
                _receivedBytes += chunk->size();
                // Tested before the write, so the file on disk does not grow beyond the announced
                // size.
                if (_receivedBytes > release.bytes) {
                    throw AppUpdateFormatException(QStringLiteral("Oversized update"));
                }
                if (partFile->write(*chunk) != chunk->size()) {
                    throw AppUpdateException(QStringLiteral("Cannot write the update: ") + partFile->errorString());
                }
                const Milliseconds now = Scheduler::instance().monotonicNow();
                // Chunks can arrive far faster than a display needs, so listeners hear of progress
                // at most once per interval. The end of the download is notified separately.
                if (now - lastNotice >= kProgressInterval) {
                    lastNotice = now;
                    _notify();
                }
            }
            // Buffered data reaches the file only now, so a full disk may first show here. Both
            // results are read before the file object is released.
            const bool flushed = partFile->flush();
            partFile->close();
            const bool written = flushed && partFile->error() == QFileDevice::NoError;
            partFile.reset();
            if (!written) {
                throw AppUpdateException(QStringLiteral("Cannot write the update"));
            }
            // Reads the file back from disk, so this covers what was stored and not just what was
            // received. A download that ended too early fails on its size.
            const bool verified = co_await _verified(partial, release);
            if (!verified) {
                throw AppUpdateFormatException(QStringLiteral("Update digest mismatch"));
            }
            // QFile::rename does not replace an existing file, so an installer that failed the
            // verification above has to go first.
            if (QFile::exists(installer) && !QFile::remove(installer)) {
                throw AppUpdateException(QStringLiteral("Cannot replace the earlier installer"));
            }
            if (!QFile::rename(partial, installer)) {
                throw AppUpdateException(QStringLiteral("Cannot move the installer into place"));
            }
            _downloadedFile = installer;
            _phase = AppUpdatePhase::ready;
            _notify();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qCInfo(lcAppUpdater).noquote() << "update download failed:" << describe(failure);
        // Wrong content and local or network trouble are told apart here: a digest mismatch gives
        // INVALID_UPDATE, a stalled connection UPDATE_DOWNLOAD.
        _errorCode = isFormatFailure(failure) ? kInvalidUpdate : QStringLiteral("UPDATE_DOWNLOAD");
        _phase = AppUpdatePhase::error;
        _notify();
        _scheduleRetry();
        // Closed before the removal below, since Windows does not delete a file that is still open
        // here.
        if (partFile) {
            partFile->close();
            partFile.reset();
        }
        if (QFile::exists(partial)) {
            QFile::remove(partial);
        }
    }
}

// ---- install ----

QCoro::Task<void> AppUpdater::install(AppUpdateMayInstall mayInstall)
{
    if (_phase != AppUpdatePhase::ready || !_downloadedFile || !_release || _installing) {
        return nothing();
    }
    return _installInternal(std::move(mayInstall));
}

QCoro::Task<bool> AppUpdater::_closeWindowsApplication()
{
    bool closed = false;
    try {
        closed = co_await _closeApplication();
    } catch (...) {
        // The host has started the installer by now; a broken exit is reported, not retried.
        throw AppUpdateException(QStringLiteral("The controlled exit failed"));
    }
    co_return closed;
}

QCoro::Task<void> AppUpdater::_installInternal(AppUpdateMayInstall mayInstall)
{
    // While this is set, check(), download() and a second install() return at once, so the release
    // and the file stay the same across the waits below. Each path has to reach the reset at the
    // end, which is why exceptions are caught on the way.
    _installing = true;
    _errorCode.reset();
    _notify();

    bool allowed = false;
    // Without a callback nobody has agreed, so the install is refused.
    if (mayInstall) {
        try {
            const bool answer = co_await mayInstall();
            allowed = answer;
        } catch (...) {
            allowed = false; // when in doubt, the VPN is not torn down
        }
    }
    if (!allowed) {
        // The phase stays ready and the installer is kept, so the user can disconnect and try
        // again without a new download.
        _errorCode = QStringLiteral("UPDATE_VPN_ACTIVE");
    } else {
        const QString file = *_downloadedFile;
        const AppUpdateRelease release = *_release;
        std::exception_ptr failure;
        try {
            // The file may have lain on disk for a long time since the download, so it is hashed
            // again right before use.
            const bool unchanged = co_await _verified(file, release);
            if (!unchanged) {
                throw AppUpdateFormatException(QStringLiteral("Update changed before install"));
            }
            // The exit is requested only after the host has taken the installer; if this call
            // throws, the application keeps running.
            co_await _native->installWindows(QDir::toNativeSeparators(file), release.sha256);
            const bool closed = co_await _closeWindowsApplication();
            if (!closed) {
                // No exception was thrown, so the phase stays ready and just the code tells that
                // the application did not exit.
                _errorCode = QStringLiteral("UPDATE_CLOSE_FAILED");
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            qCInfo(lcAppUpdater).noquote() << "update install failed:" << describe(failure);
            const InstallFailure mapped = installFailure(failure);
            _errorCode = mapped.code;
            // Only a file found invalid is dropped, which forces a new check and download. After
            // other failures the same installer can be tried again.
            if (mapped.invalid) {
                _phase = AppUpdatePhase::error;
                _downloadedFile.reset();
            }
        }
    }
    _installing = false;
    _notify();
}

// ---- settings and permission ----

QCoro::Task<SettingsWrite> AppUpdater::setAutomaticDownloads(bool value)
{
    SettingsWrite write;
    bool failed = false;
    try {
        // There are two kinds of failure: an exception means that the choice was not taken at all,
        // while a result that is not saved() means that it holds for this run only.
        write = writeSettings([&] { _store().setBool(QString::fromLatin1(kAutoDownloadKey), value); });
    } catch (...) {
        failed = true;
    }
    if (failed) {
        _errorCode = QStringLiteral("UPDATE_SAVE_SETTINGS");
        _notify();
        // Thrown before the member is assigned, so the previous choice stays in force.
        throw AppUpdateSettingsException(QStringLiteral("Update preference was not saved"));
    }
    // A choice the file does not take holds for this run, as the store keeps it.
    _automaticDownloads = value;
    _errorCode.reset();
    _notify();
    // Turning the choice on starts the download of a release that is already known, without
    // waiting for the next check. The busy conditions repeat those of download().
    const bool downloadNow = value && _release && !_downloadedFile && _phase != AppUpdatePhase::checking
                             && _phase != AppUpdatePhase::downloading && !_installing;
    if (downloadNow && !write.saved()) {
        // The caller hears at once that the choice was not saved, not after the download.
        detach(download(), QStringLiteral("update download"));
    } else if (downloadNow) {
        // With the choice saved, the caller's task completes only when the download has ended; its
        // failure shows in the error code and is not thrown here.
        co_await download();
    }
    co_return write;
}

QCoro::Task<void> AppUpdater::openInstallPermission()
{
    bool failed = false;
    try {
        co_await _native->openInstallPermission();
    } catch (...) {
        failed = true;
    }
    // The failure is reported through the error code and not passed on as an exception. Success
    // leaves an earlier code as it was.
    if (failed) {
        _errorCode = QStringLiteral("UPDATE_INSTALL_PERMISSION_OPEN");
        _notify();
    }
}

} // namespace tovra
