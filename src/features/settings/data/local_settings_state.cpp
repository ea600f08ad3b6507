#include "features/settings/data/local_settings_state.h"

#include "app/app_strings.h"
#include "platform/platform_services.h"

#include <QLoggingCategory>
#include <QPointer>

namespace tovra {

Q_LOGGING_CATEGORY(lcLocalSettings, "tovra.settings")

namespace {

LocalSettingsState *g_instance = nullptr;

QString keyText(const char *key)
{
    return QString::fromLatin1(key);
}

LocalDnsMode dnsModeFromText(const std::optional<QString> &text)
{
    for (const LocalDnsMode value : kLocalDnsModes) {
        if (text && *text == storageText(value)) {
            return value;
        }
    }
    return LocalDnsMode::automatic;
}

LocalLanguage languageFromText(const std::optional<QString> &text)
{
    for (const LocalLanguage value : {LocalLanguage::english, LocalLanguage::spanish, LocalLanguage::portuguese}) {
        if (text && *text == storageText(value)) {
            return value;
        }
    }
    return LocalLanguage::russian;
}

LocalAppThemeMode themeModeFromText(const std::optional<QString> &text)
{
    return text && *text == QLatin1String("light") ? LocalAppThemeMode::light : LocalAppThemeMode::dark;
}

// Every key the state writes, in the order a reset writes them.
const QList<const char *> &allKeys()
{
    using S = LocalSettingsState;
    static const QList<const char *> keys = {
        S::kAutoConnectKey,    S::kLaunchOnStartupKey, S::kKillSwitchKey, S::kGameModeKey,
        S::kResilientConnectionKey, S::kNotificationsEnabledKey, S::kDefaultServerKey, S::kSelectedServerKey,
        S::kProtocolKey,       S::kDnsModeKey,         S::kLanguageKey,   S::kThemeModeKey};
    return keys;
}

LocalDefaultServer defaultServerFromKey(const std::optional<QString> &text)
{
    if (!text) {
        return LocalDefaultServer::auto_;
    }
    // An older build stored the plain Singapore server, which is now the cascade.
    if (*text == QLatin1String("singapore")) {
        return LocalDefaultServer::cascadeSg;
    }
    for (const LocalDefaultServer value : kLocalDefaultServers) {
        if (key(value) == *text) {
            return value;
        }
    }
    return LocalDefaultServer::auto_;
}

} // namespace

LocalSettingsState::LocalSettingsState(SettingsStore &store, std::unique_ptr<LaunchAtSignIn> launchAtSignIn,
                                       QObject *parent)
    : ChangeNotifier(parent)
    , _store(store)
    , _launchAtSignIn(std::move(launchAtSignIn))
{
}

LocalSettingsState &LocalSettingsState::instance()
{
    if (!g_instance) {
        g_instance = new LocalSettingsState(settingsStore(), nullptr);
        setCurrentAppLanguage(g_instance->_language);
    }
    return *g_instance;
}

LaunchAtSignIn &LocalSettingsState::_startup()
{
    if (!_launchAtSignIn) {
        _launchAtSignIn = std::make_unique<WindowsStartupService>(processRunner(), environment());
    }
    return *_launchAtSignIn;
}

void LocalSettingsState::resetInstanceForTests()
{
    delete std::exchange(g_instance, nullptr);
    setCurrentAppLanguage(LocalSettingsState::kDefaultLanguage);
}

QCoro::Task<void> LocalSettingsState::ensureLoaded()
{
    if (_loaded) {
        co_return;
    }
    // A failed load is not kept as the answer for the rest of the process: the
    // next caller tries again (a settings file repaired meanwhile, for example).
    if (!_loading.isValid() || _loading.hasFailed()) {
        _loading = SharedTask<void>(_loadInternal());
    }
    const SharedTask<void> loading = _loading;
    co_await loading;
}

QCoro::Task<void> LocalSettingsState::_loadInternal()
{
    // Read everything first, so a load that fails half-way leaves the defaults.
    bool autoConnect = false;
    // A file that cannot be read fails the load: the defaults stay and no change will be saved.
    const SettingsRead read = readSettings([&] { autoConnect = _store.getBool(keyText(kAutoConnectKey)).value_or(false); });
    if (!read.saved()) {
        std::rethrow_exception(read.failure);
    }

    for (const char *switchKey : {kKillSwitchKey, kGameModeKey}) {
        if (_store.getBool(keyText(switchKey)).value_or(false)) {
            // Never read back, so a file that does not take the rewrite holds up nothing.
            (void)_save({switchKey}, [&] { _store.setBool(keyText(switchKey), false); });
        }
    }

    const bool resilientConnection = _store.getBool(keyText(kResilientConnectionKey)).value_or(false);
    const bool notificationsEnabled = _store.getBool(keyText(kNotificationsEnabledKey)).value_or(true);
    const LocalDefaultServer defaultServer = defaultServerFromKey(_store.getString(keyText(kDefaultServerKey)));
    const LocalProtocol protocol = localProtocolFromStorageKey(_store.getString(keyText(kProtocolKey)));
    const LocalDnsMode dnsMode = dnsModeFromText(_store.getString(keyText(kDnsModeKey)));
    const LocalLanguage language = languageFromText(_store.getString(keyText(kLanguageKey)));
    const LocalAppThemeMode themeMode = themeModeFromText(_store.getString(keyText(kThemeModeKey)));

    _autoConnect = autoConnect;
    _killSwitch = false;
    _gameMode = false;
    _resilientConnection = resilientConnection;
    _notificationsEnabled = notificationsEnabled;
    _defaultServer = defaultServer;
    _protocol = protocol;
    _dnsMode = dnsMode;
    _language = language;
    _giveLanguageToTexts();
    _themeMode = themeMode;

    _loaded = true;
    _loading = SharedTask<void>();
    notifyListeners();
    co_return;
}

QCoro::Task<void> LocalSettingsState::ensureLaunchOnStartupRead()
{
    if (!_launchOnStartupRead.isValid()) {
        _launchOnStartupRead = SharedTask<void>(_readLaunchOnStartup());
    }
    const SharedTask<void> reading = _launchOnStartupRead;
    co_await reading;
}

QCoro::Task<void> LocalSettingsState::_readLaunchOnStartup()
{
    // Windows holds the setting, and asking it starts a child process (PowerShell).
    const QPointer<LocalSettingsState> self(this);
    bool launchOnStartup = _launchOnStartup;
    bool startupFailed = false;
    try {
        launchOnStartup = co_await _startup().isEnabled();
        if (self && launchOnStartup) {
            // Registers the task anew for the current executable path.
            co_await _startup().setEnabled(true);
        }
    } catch (const std::exception &) {
        startupFailed = true;
    }
    if (startupFailed) {
        qCDebug(lcLocalSettings) << "Windows startup setting is unavailable";
    }
    if (self && launchOnStartup != _launchOnStartup) {
        _launchOnStartup = launchOnStartup;
        notifyListeners();
    }
}

QCoro::Task<SettingsWrite> LocalSettingsState::setAutoConnect(bool value)
{
    SettingsWrite write;
    if (value != _autoConnect || !_isSaved({kAutoConnectKey})) {
        _autoConnect = value;
        write = _saveThenNotify({kAutoConnectKey}, [&] { _store.setBool(keyText(kAutoConnectKey), value); });
    }
    co_return write;
}

QCoro::Task<void> LocalSettingsState::setLaunchOnStartup(bool value)
{
    // Compared with what Windows holds, not with the default before it was read.
    co_await ensureLaunchOnStartupRead();
    if (value == _launchOnStartup) {
        co_return;
    }
    co_await _startup().setEnabled(value);
    _launchOnStartup = value;
    notifyListeners();
    // Windows now holds the change, and a start reads it from there: the file's copy
    // is only a mirror, so a failed write of it is no failure of the change.
    (void)_save({kLaunchOnStartupKey}, [&] { _store.setBool(keyText(kLaunchOnStartupKey), value); });
}

QCoro::Task<SettingsWrite> LocalSettingsState::setNotificationsEnabled(bool value)
{
    SettingsWrite write;
    if (value != _notificationsEnabled || !_isSaved({kNotificationsEnabledKey})) {
        _notificationsEnabled = value;
        write = _saveThenNotify({kNotificationsEnabledKey}, [&] { _store.setBool(keyText(kNotificationsEnabledKey), value); });
    }
    co_return write;
}

QCoro::Task<SettingsWrite> LocalSettingsState::setDefaultServer(LocalDefaultServer value)
{
    SettingsWrite write;
    if (value != _defaultServer || !_isSaved({kDefaultServerKey, kSelectedServerKey})) {
        _defaultServer = value;
        // One write: the server shown and the one the VPN controller connects to never part.
        write = _saveThenNotify({kDefaultServerKey, kSelectedServerKey}, [&] {
            _store.applyChanges({{keyText(kDefaultServerKey), key(value)},
                                 {keyText(kSelectedServerKey), vpnControllerValue(value)}});
        });
    }
    co_return write;
}

QCoro::Task<SettingsWrite> LocalSettingsState::setProtocol(LocalProtocol value)
{
    // Only VLESS + REALITY is offered; every other choice is taken as it.
    const LocalProtocol effective = LocalProtocol::vlessReality;
    Q_UNUSED(value);
    SettingsWrite write;
    if (effective != _protocol || !_isSaved({kProtocolKey})) {
        _protocol = effective;
        write = _saveThenNotify({kProtocolKey}, [&] { _store.setString(keyText(kProtocolKey), storageText(effective)); });
    }
    co_return write;
}

QCoro::Task<SettingsWrite> LocalSettingsState::setDnsMode(LocalDnsMode value)
{
    SettingsWrite write;
    if (value != _dnsMode || !_isSaved({kDnsModeKey})) {
        _dnsMode = value;
        write = _saveThenNotify({kDnsModeKey}, [&] { _store.setString(keyText(kDnsModeKey), storageText(value)); });
    }
    co_return write;
}

QCoro::Task<SettingsWrite> LocalSettingsState::setLanguage(LocalLanguage value)
{
    SettingsWrite write;
    if (value != _language || !_isSaved({kLanguageKey})) {
        _language = value;
        _giveLanguageToTexts();
        write = _saveThenNotify({kLanguageKey}, [&] { _store.setString(keyText(kLanguageKey), storageText(value)); });
    }
    co_return write;
}

QCoro::Task<SettingsWrite> LocalSettingsState::setThemeMode(LocalAppThemeMode value)
{
    SettingsWrite write;
    if (value != _themeMode || !_isSaved({kThemeModeKey})) {
        _themeMode = value;
        write = _saveThenNotify({kThemeModeKey}, [&] { _store.setString(keyText(kThemeModeKey), storageText(value)); });
    }
    co_return write;
}

QCoro::Task<SettingsWrite> LocalSettingsState::resetVpnSettings()
{
    co_await ensureLaunchOnStartupRead();
    const bool changed = _autoConnect || _launchOnStartup || _resilientConnection
                         || _defaultServer != LocalDefaultServer::auto_ || _protocol != LocalProtocol::vlessReality
                         || _dnsMode != LocalDnsMode::automatic;
    if (_launchOnStartup) {
        co_await _startup().setEnabled(false);
    }
    _autoConnect = false;
    _launchOnStartup = false;
    _killSwitch = false;
    _gameMode = false;
    _resilientConnection = false;
    _defaultServer = LocalDefaultServer::auto_;
    _protocol = LocalProtocol::vlessReality;
    _dnsMode = LocalDnsMode::automatic;
    const SettingsWrite write =
        changed ? _saveThenNotify(allKeys(), [this] { _saveAll(); }) : _save(allKeys(), [this] { _saveAll(); });
    co_return write;
}

bool LocalSettingsState::_isSaved(std::initializer_list<const char *> keys) const
{
    for (const char *key : keys) {
        if (_unsavedKeys.contains(keyText(key))) {
            return false;
        }
    }
    return true;
}

SettingsWrite LocalSettingsState::_save(const QList<const char *> &keys, const std::function<void()> &write)
{
    const SettingsWrite result = writeSettings(write);
    // Until one of its writes goes through, the same value set again is written
    // again, so that it cannot pass for saved.
    for (const char *key : keys) {
        if (!result.saved()) {
            _unsavedKeys.insert(keyText(key));
        } else {
            _unsavedKeys.remove(keyText(key));
        }
    }
    return result;
}

SettingsWrite LocalSettingsState::_saveThenNotify(const QList<const char *> &keys, const std::function<void()> &write)
{
    // The field has changed already and stays changed for this run (the store keeps
    // the value too, for its next write): listeners hear of it even when the file did
    // not take it, so that the screens show what the state holds and what the
    // connection is given. The caller asks the result whether it was saved.
    const SettingsWrite result = _save(keys, write);
    notifyListeners();
    return result;
}

void LocalSettingsState::_giveLanguageToTexts() const
{
    if (this == g_instance) {
        setCurrentAppLanguage(_language);
    }
}

void LocalSettingsState::_saveAll()
{
    // One write, so that a crash cannot leave half of the values reset.
    _store.applyChanges({{keyText(kAutoConnectKey), _autoConnect},
                         {keyText(kLaunchOnStartupKey), _launchOnStartup},
                         {keyText(kKillSwitchKey), false},
                         {keyText(kGameModeKey), false},
                         {keyText(kResilientConnectionKey), _resilientConnection},
                         {keyText(kNotificationsEnabledKey), _notificationsEnabled},
                         {keyText(kDefaultServerKey), key(_defaultServer)},
                         {keyText(kSelectedServerKey), vpnControllerValue(_defaultServer)},
                         {keyText(kProtocolKey), storageText(_protocol)},
                         {keyText(kDnsModeKey), storageText(_dnsMode)},
                         {keyText(kLanguageKey), storageText(_language)},
                         {keyText(kThemeModeKey), storageText(_themeMode)}});
}

LocalDefaultServer LocalSettingsState::defaultServerFromDisplayName(const QString &text)
{
    if (const auto cascade = defaultServerCascadeFromId(text)) {
        return *cascade;
    }
    if (text == QStringLiteral("Нидерланды") || text == QLatin1String("Netherlands")) {
        return LocalDefaultServer::netherlands;
    }
    if (text == QStringLiteral("Германия") || text == QLatin1String("Germany")) {
        return LocalDefaultServer::germany;
    }
    if (text == QStringLiteral("Франция") || text == QLatin1String("France")) {
        return LocalDefaultServer::france;
    }
    if (text == QStringLiteral("Польша") || text == QLatin1String("Poland")) {
        return LocalDefaultServer::poland;
    }
    if (text == QStringLiteral("США") || text == QLatin1String("USA") || text == QLatin1String("United States")) {
        return LocalDefaultServer::usa;
    }
    if (text == QStringLiteral("Сингапур") || text == QLatin1String("Singapore") || text == QLatin1String("SG")) {
        return LocalDefaultServer::cascadeSg;
    }
    return LocalDefaultServer::auto_;
}

} // namespace tovra

// The moc output in this object rather than in the library's shared one, so that
// the first module (what the first frame draws) links this class alone.
#include "moc_local_settings_state.cpp"
