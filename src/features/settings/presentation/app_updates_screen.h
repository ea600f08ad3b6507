#pragma once

#include "core/updates/app_updater.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace tovra {

class FittedLabel;
// The user text for an updater error code (empty for none), in Russian or English.
QString appUpdateErrorText(const std::optional<QString> &code, bool russian);

// The self-updater in full: status, installed version, progress, release notes,
// errors, the automatic-download switch and the buttons of the current phase.
// Redrawn from AppUpdater::instance() on every notification.
class AppUpdatesScreen : public QWidget {
    Q_OBJECT
public:
    // `mayInstall` is asked before an installer is handed over (the VPN
    // controller's canInstallAppUpdate); without one, installing is refused.
    explicit AppUpdatesScreen(AppUpdateMayInstall mayInstall, QWidget *parent = nullptr);

    // Rebuilds every text and control from the updater and the language.
    void refresh();

private:
    AppUpdateMayInstall _mayInstall;
    FittedLabel *_title;
    QLabel *_status;
    QLabel *_installedVersion;
    QProgressBar *_progress;
    QLabel *_percent;
    QLabel *_notice;
    QLabel *_notes;
    QLabel *_error;
    QCheckBox *_autoDownload;
    QLabel *_autoDownloadSubtitle;
    QPushButton *_allowInstall;
    QPushButton *_install;
    QPushButton *_download;
    QPushButton *_check;
};

} // namespace tovra
