#pragma once

#include "core/updates/app_updater.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace tovra {

class VpnController;

// A one-line card above the main shell's tabs while the updater holds a newer
// release; its button opens the updates screen. Without a release it takes no space.
class AppUpdateBanner : public QWidget {
    Q_OBJECT
public:
    // Opens the updates screen over `origin` (the banner itself).
    using OpenAppUpdates = std::function<void(QWidget *origin)>;

    explicit AppUpdateBanner(OpenAppUpdates openUpdates, QWidget *parent = nullptr);
    // The main shell's banner: the updates screen it opens installs only when
    // `vpn` says an update may be installed now.
    explicit AppUpdateBanner(std::shared_ptr<VpnController> vpn, QWidget *parent = nullptr);

    // Asks `vpn` (canInstallAppUpdate); no once it has gone.
    static AppUpdateMayInstall mayInstallThrough(std::weak_ptr<VpnController> vpn);

    void refresh();

private:
    OpenAppUpdates _openUpdates;
    QWidget *_card;
    QLabel *_icon;
    QLabel *_title;
    QPushButton *_open;
};

} // namespace tovra
