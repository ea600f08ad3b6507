/*
 * Holds one table of named reset functions for process-wide objects and runs it from front to
 * back, so that one test's state does not reach the next. The table is filled with its built-in
 * entries on first use; test code can append entries or replace one by name. The guard's
 * destructor and direct callers go through the same static function, so both run the same resets
 * in the same order. That order matters, because some objects are built on others further down.
 */
#include "tests/support/process_wide_state_guard.h"

#include "app/app_root_hooks.h"
#include "core/api/backend_http_client.h"
#include "core/api/backend_session.h"
#include "core/storage/unusable_settings_file.h"
#include "core/updates/app_updater.h"
#include "core/vpn/vpn_service_factory.h"
#include "core/vpn/windows/engine_launcher_log.h"
#include "engine/async/scheduler.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_device_identity.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/servers/data/backend_servers_repository.h"
#include "features/settings/data/ip_check.h"
#include "features/settings/data/local_settings_state.h"
#include "features/split_tunneling/data/split_tunneling_state.h"
#include "features/subscription/data/local_access_state.h"
#include "platform/platform_services.h"
#include "shared/widgets/legal_document.h"
#include "shared/widgets/motion_preferences.h"
#include "shared/window/windows_desktop_lifecycle.h"

#include <vector>

namespace tovra {

namespace {

// The name is the key by which a registration finds an entry to replace; running the resets does
// not look at it.
struct Reset {
    QString name;
    std::function<void()> reset;
};

// Objects built on others go first: the updater and the state objects before the
// services they were built on.
std::vector<Reset> &resets()
{
    // A function-local static is built on the first call, so a registration made while another
    // source file's globals are initialised already finds the built-in entries. Nothing locks the
    // contents, so registering and resetting must not overlap on different threads.
    static std::vector<Reset> table{
        // An engine log the last test's runtime still redacts on a worker, in a folder that test removes.
        {QStringLiteral("engine log redactions"), [] { finishEngineLogRedactions(); }},
        {QStringLiteral("AppUpdater"),
         [] {
             // Instance, options and origin are separate settings, each cleared by its own call.
             AppUpdater::setInstanceForTests(nullptr);
             AppUpdater::setInstanceOptions(nullptr);
             AppUpdater::setDefaultOriginForTests(std::nullopt);
         }},
        {QStringLiteral("AppRootHooks"), [] { AppRootHooks::instance().clearForTests(); }},
        {QStringLiteral("WindowsDesktopLifecycle"), [] { WindowsDesktopLifecycle::resetInstanceForTests(); }},
        {QStringLiteral("AccountLiveUpdates"), [] { AccountLiveUpdates::resetInstanceForTests(); }},
        {QStringLiteral("VpnServiceFactory runtime"), [] { VpnServiceFactory::setRuntimeMakerForTests(nullptr); }},
        {QStringLiteral("VpnServiceFactory network identity"),
         [] { VpnServiceFactory::setNetworkIdentityMakerForTests(nullptr); }},
        {QStringLiteral("LocalAccessState"), [] { LocalAccessState::resetInstanceForTests(); }},
        {QStringLiteral("BackendServersRepository cache"), [] { BackendServersRepository::resetCacheForTests(); }},
        {QStringLiteral("SplitTunnelingState"), [] { SplitTunnelingState::resetInstanceForTests(); }},
        {QStringLiteral("LocalSettingsState"), [] { LocalSettingsState::resetInstanceForTests(); }},
        {QStringLiteral("UnusableSettingsFile"), [] { UnusableSettingsFile::resetInstanceForTests(); }},
        {QStringLiteral("AuthLocalSession"),
         [] {
             AuthLocalSession::resetForTests();
             // Puts the local session's own backend session back in place of one that a test
             // installed.
             installBackendSession(&AuthLocalSession::backendSession());
         }},
        {QStringLiteral("BackendDeviceIdentity"), [] { BackendDeviceIdentity::resetForTests(); }},
        {QStringLiteral("BackendHttpClient origin"), [] { BackendHttpClient::setDefaultOriginForTests(std::nullopt); }},
        {QStringLiteral("IpCheckServices built-in"), [] { IpCheckServices::setBuiltInForTests(std::nullopt); }},
        {QStringLiteral("LegalDocumentAssets"),
         [] {
             // Dropping the reader alone would leave the texts it supplied in the cache for the
             // next test.
             LegalDocumentAssets::setReaderForTests({});
             LegalDocumentAssets::clearCacheForTests();
         }},
        // Off, as on a fresh Linux process.
        {QStringLiteral("MotionPreferences"), [] { MotionPreferences::instance().setReduceMotion(false); }},
        {QStringLiteral("platform services"), [] { installPlatformServices(PlatformServices{}); }},
        {QStringLiteral("Scheduler"), [] { Scheduler::setInstance(nullptr); }},
    };
    // Platform services and the scheduler close the built-in list, so the entries before them are
    // reset while both are still installed. Entries added by registerReset() run later still and
    // cannot count on a test's scheduler or platform services.
    return table;
}

} // namespace

// The loop walks the live table, so a reset must not register a new name: push_back could move the
// entries under it. A reset must not throw either when this runs from the guard's destructor,
// which is noexcept, as the exception would end the process.
void ProcessWideStateGuard::resetAll()
{
    for (const Reset &entry : resets()) {
        entry.reset();
    }
}

// A replaced entry keeps its place. Registering "Scheduler" again, for example, runs the new
// function where the built-in one stood, and the built-in one no longer runs.
void ProcessWideStateGuard::registerReset(QString name, std::function<void()> reset)
{
    for (Reset &entry : resets()) {
        if (entry.name == name) {
            entry.reset = std::move(reset);
            return;
        }
    }
    resets().push_back(Reset{std::move(name), std::move(reset)});
}

// The names come in the order the resets run.
QStringList ProcessWideStateGuard::resetNames()
{
    QStringList names;
    for (const Reset &entry : resets()) {
        names << entry.name;
    }
    return names;
}

} // namespace tovra
