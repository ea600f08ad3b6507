#pragma once

#include "core/storage/settings_write.h"
#include "engine/async/shared_task.h"
#include "engine/change_notifier.h"
#include "features/settings/data/local_settings_types.h"
#include "features/settings/data/windows_startup_service.h"
#include "platform/settings_store.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <functional>
#include <initializer_list>
#include <memory>

namespace tovra {

// The user's local choices, loaded once from the settings store and written back
// on every change. One per process, reached through instance().
class LocalSettingsState : public ChangeNotifier {
    Q_OBJECT
public:
    static constexpr const char *kAutoConnectKey = "settings_auto_connect";
    static constexpr const char *kLaunchOnStartupKey = "settings_launch_on_startup";
    static constexpr const char *kKillSwitchKey = "settings_kill_switch";
    static constexpr const char *kGameModeKey = "settings_game_mode";
    static constexpr const char *kResilientConnectionKey = "settings_resilient_connection";
    static constexpr const char *kNotificationsEnabledKey = "settings_notifications_enabled";
    static constexpr const char *kDefaultServerKey = "settings_default_server";
    // Shared with the VPN controller, which reads it.
    static constexpr const char *kSelectedServerKey = "selected_server";
    static constexpr const char *kProtocolKey = "settings_protocol";
    static constexpr const char *kDnsModeKey = "settings_dns_mode";
    static constexpr const char *kLanguageKey = "settings_language";
    static constexpr LocalLanguage kDefaultLanguage = LocalLanguage::russian;
    static constexpr const char *kThemeModeKey = "settings_theme_mode";

    // Without `launchAtSignIn` the Task Scheduler service is built from the
    // installed process runner and environment when it is first needed.
    LocalSettingsState(SettingsStore &store, std::unique_ptr<LaunchAtSignIn> launchAtSignIn,
                       QObject *parent = nullptr);

    // Built on first use from the installed platform services; never disposed.
    static LocalSettingsState &instance();
    // Drops the process-wide object so the next instance() builds a new one from
    // the services installed then. Tests only.
    static void resetInstanceForTests();

    // Completes once loaded; concurrent callers share one load. A failed load is
    // tried again by the next call.
    QCoro::Task<void> ensureLoaded();
    bool isLoaded() const { return _loaded; }

    // Reads launch at sign-in from Windows once (concurrent callers share it) and
    // registers an enabled task anew for the current executable; the value comes
    // with a notification. Apart from the load, which starts no process: the root
    // asks for it after its first frame is on screen. Never fails: a task that
    // cannot be read leaves the value as it was.
    QCoro::Task<void> ensureLaunchOnStartupRead();

    bool autoConnect() const { return _autoConnect; }
    bool launchOnStartup() const { return _launchOnStartup; }
    bool killSwitch() const { return _killSwitch; }
    bool gameMode() const { return _gameMode; }
    bool resilientConnection() const { return _resilientConnection; }
    bool notificationsEnabled() const { return _notificationsEnabled; }
    LocalDefaultServer defaultServer() const { return _defaultServer; }
    LocalProtocol protocol() const { return _protocol; }
    LocalDnsMode dnsMode() const { return _dnsMode; }
    LocalLanguage language() const { return _language; }
    LocalAppThemeMode themeMode() const { return _themeMode; }
    LocalConnectionMode connectionMode() const
    {
        return _resilientConnection ? LocalConnectionMode::resilientXhttpReality : LocalConnectionMode::standard;
    }

    // Each does nothing when the value is unchanged and saved: while the last write
    // of its key failed, the same value is written again. The field changes and the
    // listeners hear before the write; a write the file does not take reports the
    // file, holds for this run and comes back as the result, never as a throw.
    // Launch at sign-in: Windows holds it, and a failure to switch the task reaches
    // the caller before anything changed; the file's copy is only a mirror.
    QCoro::Task<SettingsWrite> setAutoConnect(bool value);
    QCoro::Task<void> setLaunchOnStartup(bool value);
    QCoro::Task<SettingsWrite> setNotificationsEnabled(bool value);
    QCoro::Task<SettingsWrite> setDefaultServer(LocalDefaultServer value);
    QCoro::Task<SettingsWrite> setProtocol(LocalProtocol value);
    QCoro::Task<SettingsWrite> setDnsMode(LocalDnsMode value);
    QCoro::Task<SettingsWrite> setLanguage(LocalLanguage value);
    QCoro::Task<SettingsWrite> setThemeMode(LocalAppThemeMode value);

    // Puts the connection settings back to their defaults; language, theme and
    // notifications stay.
    QCoro::Task<SettingsWrite> resetVpnSettings();

    // The choice that a server picked in the server list stands for.
    static LocalDefaultServer defaultServerFromDisplayName(const QString &text);

private:
    QCoro::Task<void> _loadInternal();
    QCoro::Task<void> _readLaunchOnStartup();
    void _saveAll();
    // Runs `write` of `keys`; a change the file did not take marks them unsaved.
    SettingsWrite _save(const QList<const char *> &keys, const std::function<void()> &write);
    SettingsWrite _saveThenNotify(const QList<const char *> &keys, const std::function<void()> &write);
    bool _isSaved(std::initializer_list<const char *> keys) const;
    // The process-wide state gives its language to the texts; another instance keeps it to itself.
    void _giveLanguageToTexts() const;
    LaunchAtSignIn &_startup();

    SettingsStore &_store;
    std::unique_ptr<LaunchAtSignIn> _launchAtSignIn;

    bool _loaded = false;
    SharedTask<void> _loading;
    SharedTask<void> _launchOnStartupRead;
    // The keys whose last write failed.
    QSet<QString> _unsavedKeys;

    bool _autoConnect = false;
    bool _launchOnStartup = false;
    bool _killSwitch = false;
    bool _gameMode = false;
    bool _resilientConnection = false;
    bool _notificationsEnabled = true;
    LocalDefaultServer _defaultServer = LocalDefaultServer::auto_;
    LocalProtocol _protocol = LocalProtocol::vlessReality;
    LocalDnsMode _dnsMode = LocalDnsMode::automatic;
    LocalLanguage _language = kDefaultLanguage;
    LocalAppThemeMode _themeMode = LocalAppThemeMode::dark;
};

} // namespace tovra
