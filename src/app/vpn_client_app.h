#pragma once

#include "app/theme/app_theme.h"
#include "engine/async/scheduler.h"
#include "features/settings/data/local_settings_types.h"

#include <QCoro/QCoroTask>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

namespace tovra {

class LocalSettingsState;
class Navigator;

// The application root: a navigator whose every route sits inside the custom
// window frame, themed after the local settings. It rebuilds (new theme, every
// screen told to redo its texts) only when the language or the theme mode changes.
class VpnClientApp : public QWidget {
    Q_OBJECT
public:
    using RouteFactory = std::function<QWidget *()>;

    // Without a settings state, LocalSettingsState::instance(). `firstRoute` (the
    // splash screen in the client) must be set: std::invalid_argument otherwise.
    VpnClientApp(LocalSettingsState *settings, RouteFactory firstRoute, QWidget *parent = nullptr);
    ~VpnClientApp() override;

    Navigator *navigator() const { return _navigator; }
    // How many times the root rebuilt after its first build.
    int rebuildCount() const { return _rebuildCount; }
    std::optional<LocalLanguage> lastLanguage() const { return _lastLanguage; }
    std::optional<LocalAppThemeMode> lastThemeMode() const { return _lastThemeMode; }

    static constexpr const char *kTitle = "Tovra";
    static constexpr Milliseconds kThemeAnimation{200};
    // How long the notice of a settings file that cannot be used stays.
    static constexpr Milliseconds kUnusableSettingsNotice{10000};

signals:
    void rebuilt();

private:
    void _onSettingsChanged();
    void _build();
    void _applyTheme(AppStyleSheet sheet = AppStyleSheet::whole);
    void _noticeUnusableSettingsFile();
    static QCoro::Task<void> _loadSettings(QPointer<VpnClientApp> self, LocalSettingsState &settings);

    LocalSettingsState &_settings;
    std::optional<LocalLanguage> _lastLanguage;
    std::optional<LocalAppThemeMode> _lastThemeMode;
    Navigator *_navigator = nullptr;
    int _rebuildCount = 0;
    bool _unusableSettingsNoticed = false;
    // The first load of the settings has ended, either way.
    bool _settingsSettled = false;
    bool _wholeStyleSheet = false;
};

// A picture of the root before a theme change, fading out over the new look.
class ThemeCrossFade : public QWidget {
    Q_OBJECT
public:
    ThemeCrossFade(const QPixmap &before, QWidget *parent);
    double opacity() const { return _opacity; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _step();

    QPixmap _before;
    Milliseconds _start;
    double _opacity = 1.0;
    Timer _tick;
};

} // namespace tovra
