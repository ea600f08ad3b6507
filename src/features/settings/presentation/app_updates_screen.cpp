/*
 * Shows the state of the AppUpdater singleton as one scrolling page and starts its operations. The
 * constructor builds the widgets once, and refresh() then derives their texts, visibility and
 * enabled state from the updater. A click only starts a detached task on the updater and changes
 * no widget itself; the result comes back through the listener, which calls refresh() again. The
 * page therefore keeps no copy of the update state, just the widgets and the install check it was
 * given.
 */
#include "features/settings/presentation/app_updates_screen.h"

#include "shared/widgets/fitted_text.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "shared/widgets/app_glyph.h"
#include "shared/widgets/screen_app_bar.h"
#include "shared/widgets/themed_style.h"

#include "core/storage/settings_write.h"
#include "engine/async/detach.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/snack_bar.h"
#include "engine/ui/navigator.h"
#include "engine/ui/theme_roles.h"
#include "features/settings/data/local_settings_state.h"
#include "shared/widgets/screen_text.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>


namespace tovra {

namespace {

bool russianInterface()
{
    return screenIsRussian();
}

// Both literals must arrive as UTF-8 bytes, since fromUtf8() decodes them; the Russian texts and
// the ellipses depend on it.
QString pick(bool russian, const char *ru, const char *en)
{
    return russian ? QString::fromUtf8(ru) : QString::fromUtf8(en);
}

QLabel *centredLabel(const QString &name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    // Versions and notes come from the manifest: never read as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString statusText(const AppUpdater &updater, bool ru)
{
    const QString version = updater.release() ? updater.release()->version : QString();
    switch (updater.phase()) {
    case AppUpdatePhase::idle:
        // The idle phase covers two situations: no release is known, or one is known and waits to
        // be downloaded. For a release 2.1.0 the English text is "Version 2.1.0 is available".
        if (!updater.release()) {
            return pick(ru, "Проверьте наличие новой версии.", "Check for a new version.");
        }
        return ru ? QStringLiteral("Доступна версия ") + version
                  : QStringLiteral("Version ") + version + QStringLiteral(" is available");
    case AppUpdatePhase::checking:
        return pick(ru, "Проверяем обновления…", "Checking for updates…");
    case AppUpdatePhase::current:
        return pick(ru, "У вас актуальная версия Tovra.", "Tovra is up to date.");
    case AppUpdatePhase::downloading:
        return pick(ru, "Скачиваем обновление…", "Downloading update…");
    case AppUpdatePhase::ready:
        return ru ? QStringLiteral("Версия ") + version + QStringLiteral(" готова к установке.")
                  : QStringLiteral("Version ") + version + QStringLiteral(" is ready to install.");
    case AppUpdatePhase::error:
        return pick(ru, "Не удалось получить обновление.", "Could not get the update.");
    }
    return {};
}

// Handed to each detach() below, so an exception from a click's task ends here without a message
// of its own.
void swallow(std::exception_ptr) {}

// A failure shows as the updater's error code; a choice that holds without being
// saved is said here.
QCoro::Task<void> sayIfNotSaved(QPointer<QWidget> screen, QCoro::Task<SettingsWrite> change)
{
    const SettingsWrite write = co_await std::move(change);
    const std::optional<QString> text = settingsWriteScreenText(write, currentAppLanguage());
    // Without a text there is nothing to report. The page can be closed while the write is
    // pending, so both the QPointer and the disposed state are checked after the await.
    if (text && screen && !isDisposed(screen.data())) {
        showSnackBar(screen.data(), *text);
    }
}

} // namespace

// Turns an updater error code into advice for the user. Codes are compared exactly, and one
// without a branch gets the general connection advice at the end, so a new code with another cause
// needs its own branch.
QString appUpdateErrorText(const std::optional<QString> &code, bool ru)
{
    // No code gives an empty text, which makes refresh() hide the error label.
    if (!code) {
        return {};
    }
    const QString &c = *code;
    // The same code brings up the "Allow installation" button in refresh().
    if (c == QLatin1String("UPDATE_INSTALL_PERMISSION_REQUIRED")) {
        return pick(ru, "Разрешите установку обновлений для Tovra в открывшихся настройках, затем вернитесь и нажмите «Установить».",
                    "Allow Tovra to install updates in system settings, then return and tap Install.");
    }
    if (c == QLatin1String("UPDATE_VPN_ACTIVE")) {
        return pick(ru, "Перед установкой отключите VPN в Tovra. После обновления можно будет подключиться снова.",
                    "Disconnect VPN in Tovra before installing. You can reconnect after the update.");
    }
    if (c == QLatin1String("INVALID_UPDATE")) {
        return pick(ru, "Не удалось проверить файл обновления. Попробуйте скачать его ещё раз.",
                    "Could not verify the update. Please download it again.");
    }
    if (c == QLatin1String("UPDATE_CLOSE_FAILED")) {
        return pick(ru, "Не удалось завершить работу Tovra. Отключите VPN и повторите установку.",
                    "Could not close Tovra. Disconnect VPN and try installing again.");
    }
    if (c == QLatin1String("UPDATE_SAVE_SETTINGS")) {
        return pick(ru, "Не удалось сохранить выбор. Попробуйте ещё раз.", "Could not save your preference. Try again.");
    }
    if (c == QLatin1String("UPDATE_INSTALL_PERMISSION_OPEN")) {
        return pick(ru, "Не удалось открыть настройки. Разрешите установку обновлений для Tovra в настройках Android.",
                    "Could not open settings. Allow Tovra to install updates in Android settings.");
    }
    if (c == QLatin1String("UPDATE_INSTALL")) {
        return pick(ru, "Не удалось открыть установку. Повторите попытку.", "Could not start installation. Try again.");
    }
    // The button named in this text must match the label refresh() gives _install, in both
    // languages.
    if (c == QLatin1String("UPDATE_INSTALL_CANCELLED")) {
        return pick(ru, "Запуск установщика отменён. Нажмите «Установить» и разрешите запуск в окне Windows.",
                    "Installer launch was cancelled. Press Install and allow it in the Windows prompt.");
    }
    if (c == QLatin1String("UPDATE_INSTALL_NOT_READY")) {
        return pick(ru, "Установщик не подтвердил готовность. Tovra остаётся открыт. Повторите попытку или скачайте установщик с сайта.",
                    "The installer did not confirm readiness. Tovra remains open. Try again or download the installer from the website.");
    }
    if (c == QLatin1String("UPDATE_CHECK")) {
        return pick(ru, "Сейчас не удаётся проверить обновления. Повторите попытку позже.",
                    "Update checking is temporarily unavailable. Try again later.");
    }
    return pick(ru, "Проверьте подключение к интернету и повторите попытку.", "Check your internet connection and try again.");
}

// Creates the widgets from top to bottom in the order they are displayed and leaves their texts to
// refresh(). `mayInstall` is only stored here; the updater receives it when Install is pressed.
AppUpdatesScreen::AppUpdatesScreen(AppUpdateMayInstall mayInstall, QWidget *parent)
    : QWidget(parent)
    , _mayInstall(std::move(mayInstall))
{
    setObjectName(QStringLiteral("appUpdatesScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *appBar = new ScreenAppBar(QStringLiteral("appUpdates"), this);
    _title = appBar->title();
    outer->addWidget(appBar);

    auto *scroll = new QScrollArea(this);
    // Makes the content follow the viewport's width, which the word-wrapped labels need to break
    // their lines.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    auto *list = new QVBoxLayout(content);
    list->setContentsMargins(20, 24, 20, 24);
    list->setSpacing(14);

    auto *icon = new QLabel(content);
    icon->setObjectName(QStringLiteral("appUpdatesIcon"));
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(appGlyphPixmap(AppGlyph::refresh, activeAppTheme().primary, 56));
    list->addWidget(icon);

    _status = centredLabel(QStringLiteral("appUpdatesStatus"), content);
    QFont large = _status->font();
    // Scaled from the label's own font, so a 10-point default gives a 15-point headline.
    large.setPointSizeF(large.pointSizeF() * 1.5);
    large.setWeight(QFont::DemiBold);
    _status->setFont(large);
    list->addWidget(_status);

    _installedVersion = centredLabel(QStringLiteral("appUpdatesInstalledVersion"), content);
    list->addWidget(_installedVersion);

    _progress = new QProgressBar(content);
    _progress->setObjectName(QStringLiteral("appUpdatesProgress"));
    _progress->setTextVisible(false);
    list->addWidget(_progress);
    _percent = centredLabel(QStringLiteral("appUpdatesPercent"), content);
    list->addWidget(_percent);

    _notice = centredLabel(QStringLiteral("appUpdatesNotice"), content);
    list->addWidget(_notice);

    _notes = new QLabel(content);
    _notes->setObjectName(QStringLiteral("appUpdatesNotes"));
    _notes->setWordWrap(true);
    _notes->setTextFormat(Qt::PlainText);
    list->addWidget(_notes);

    _error = centredLabel(QStringLiteral("appUpdatesError"), content);
    // The colour is looked up inside the callback and not captured, so each call takes the error
    // colour of the theme then in use.
    setThemedStyleSheet(_error, [] { return QStringLiteral("color: %1;").arg(currentThemeRoles().error.name()); });
    list->addWidget(_error);

    _autoDownload = new QCheckBox(content);
    _autoDownload->setObjectName(QStringLiteral("appUpdatesAutoDownload"));
    _autoDownload->setProperty("tovraRole", QStringLiteral("switch"));
    // The reversed direction puts the indicator to the right of its text.
    _autoDownload->setLayoutDirection(Qt::RightToLeft);
    // clicked() fires for the user's action but not for setChecked(), so refresh() can set the box
    // without starting another save. toggled() would fire for both.
    connect(_autoDownload, &QCheckBox::clicked, this, [self = QPointer<QWidget>(this)](bool value) {
        detach(sayIfNotSaved(self, AppUpdater::instance().setAutomaticDownloads(value)), &swallow);
    });
    list->addWidget(_autoDownload);
    _autoDownloadSubtitle = new QLabel(content);
    _autoDownloadSubtitle->setObjectName(QStringLiteral("appUpdatesAutoDownloadSubtitle"));
    _autoDownloadSubtitle->setProperty("tovraRole", QStringLiteral("bodyMedium"));
    _autoDownloadSubtitle->setWordWrap(true);
    list->addWidget(_autoDownloadSubtitle);

    _allowInstall = new QPushButton(content);
    _allowInstall->setObjectName(QStringLiteral("appUpdatesAllowInstall"));
    _allowInstall->setProperty("tovraRole", QStringLiteral("outlined"));
    connect(_allowInstall, &QPushButton::clicked, this,
            [] { detach(AppUpdater::instance().openInstallPermission(), &swallow); });
    _install = new QPushButton(content);
    _install->setObjectName(QStringLiteral("appUpdatesInstall"));
    // With `this` as the context object, the connection ends with the page, so the lambda does not
    // reach _mayInstall through a destroyed screen.
    connect(_install, &QPushButton::clicked, this,
            [this] { detach(AppUpdater::instance().install(_mayInstall), &swallow); });
    _download = new QPushButton(content);
    _download->setObjectName(QStringLiteral("appUpdatesDownload"));
    connect(_download, &QPushButton::clicked, this,
            [] { detach(AppUpdater::instance().download(), &swallow); });
    _check = new QPushButton(content);
    _check->setObjectName(QStringLiteral("appUpdatesCheck"));
    _check->setProperty("tovraRole", QStringLiteral("outlined"));
    connect(_check, &QPushButton::clicked, this, [] { detach(AppUpdater::instance().check(), &swallow); });
    // The order in this list is the order on the page. refresh() hides the first three when they
    // do not apply, while Check stays in view.
    for (QPushButton *button : {_allowInstall, _install, _download, _check}) {
        button->setMinimumHeight(44);
        list->addWidget(button);
    }
    list->addStretch(1);

    // Called once the content has its layout, as QScrollArea expects; the scroll area then owns
    // `content`.
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    // Both listeners run the same full refresh(): the updater brings new phases and progress, and
    // a settings change can alter the language of the texts.
    AppUpdater::instance().addListener(this, [this] { refresh(); });
    LocalSettingsState::instance().addListener(this, [this] { refresh(); });
    // Gives the page its first texts. The widgets above must exist by now, since refresh() uses
    // their pointers unchecked.
    refresh();
}

// Works from the updater's present state alone, so it can be repeated freely. Each conditional
// widget is set both ways, shown or hidden; otherwise one from an earlier phase would stay on the
// page.
void AppUpdatesScreen::refresh()
{
    const AppUpdater &updater = AppUpdater::instance();
    const bool ru = russianInterface();
    const AppUpdatePhase phase = updater.phase();
    const bool checking = phase == AppUpdatePhase::checking;
    const bool downloading = phase == AppUpdatePhase::downloading;
    // Locks the Check button and the automatic-download switch, so neither can be used in the
    // middle of a check, a download or an installation.
    const bool busy = checking || downloading || updater.installing();

    _title->setFullText(pick(ru, "Обновление Tovra", "Tovra updates"));
    _status->setText(statusText(updater, ru));

    const auto &installed = updater.installedVersion();
    _installedVersion->setVisible(installed.has_value());
    if (installed) {
        _installedVersion->setText(ru ? QStringLiteral("Установлена версия ") + installed->version
                                      : QStringLiteral("Installed version: ") + installed->version);
    }

    _progress->setVisible(checking || downloading);
    _percent->setVisible(downloading);
    if (checking) {
        _progress->setRange(0, 0); // moves without a value
    } else if (downloading) {
        const int percent = updater.progressPercent();
        // Restores a real range after a check, whose range of 0 to 0 would keep the bar in its
        // moving state. A progress of 37 then fills the bar to 37 and gives the label "37%".
        _progress->setRange(0, 100);
        _progress->setValue(percent);
        _percent->setText(QString::number(percent) + QLatin1Char('%'));
    }

    const bool previousFailed = updater.noticeCode() == QStringLiteral("UPDATE_PREVIOUS_INSTALL_FAILED");
    _notice->setVisible(previousFailed);
    _notice->setText(pick(ru, "Предыдущая установка обновления не завершилась. Можно повторить попытку.",
                          "The previous update installation did not finish. You can try again."));

    // The notes follow the interface language. Without a release, or with empty notes in that
    // language, the label is hidden.
    const QString notes = updater.release() ? (ru ? updater.release()->notesRu : updater.release()->notesEn) : QString();
    _notes->setVisible(!notes.isEmpty());
    _notes->setText(notes);

    const QString error = appUpdateErrorText(updater.errorCode(), ru);
    _error->setVisible(!error.isEmpty());
    _error->setText(error);

    _autoDownload->setText(pick(ru, "Скачивать автоматически", "Download automatically"));
    // Shows the value the updater holds and not the one just clicked, so a change that did not
    // take is undone in the box at the next refresh.
    _autoDownload->setChecked(updater.automaticDownloads());
    _autoDownload->setEnabled(!busy);
    _autoDownloadSubtitle->setText(pick(ru, "Через доступный Wi-Fi или мобильный интернет. Установка — после вашего подтверждения.",
                                        "Use available Wi-Fi or mobile data. Installation starts only when you confirm."));

    _allowInstall->setVisible(updater.errorCode() == QStringLiteral("UPDATE_INSTALL_PERMISSION_REQUIRED"));
    _allowInstall->setText(pick(ru, "Разрешить установку", "Allow installation"));

    // Visibility follows the phase and enabling follows installing(). While an installation starts
    // in the ready phase, the button stays in view, disabled and with its waiting text.
    _install->setVisible(phase == AppUpdatePhase::ready);
    _install->setEnabled(!updater.installing());
    _install->setText(updater.installing() ? pick(ru, "Открываем установку…", "Opening installer…")
                                           : pick(ru, "Установить", "Install"));

    // Offered when a release is known, its file is not downloaded and no check, download or
    // installation is running. These conditions can hold again in the error phase, where the
    // button then serves as a retry.
    _download->setVisible(updater.release() && !updater.downloadedFile() && !checking && !downloading
                          && !updater.installing());
    _download->setText(pick(ru, "Скачать обновление", "Download update"));

    _check->setEnabled(!busy);
    _check->setText(pick(ru, "Проверить обновления", "Check for updates"));
}

} // namespace tovra
