#pragma once

#include "core/updates/app_updater.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace tovra {

// A one-line card above the main shell's tabs while the updater holds a newer
// release; its button opens the updates screen. Without a release it takes no space.
class AppUpdateBanner : public QWidget {
    Q_OBJECT
public:
    // Opens the updates screen over `origin` (the banner itself).
    using OpenAppUpdates = std::function<void(QWidget *origin)>;

    // The owner gives the way to the updates screen, and calls refresh() when the
    // interface language or theme changes.
    explicit AppUpdateBanner(OpenAppUpdates openUpdates, QWidget *parent = nullptr);

    void refresh();

private:
    OpenAppUpdates _openUpdates;
    QWidget *_card;
    QLabel *_icon;
    QLabel *_title;
    QPushButton *_open;
};

} // namespace tovra
