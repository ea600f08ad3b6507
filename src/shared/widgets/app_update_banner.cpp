/*
 * Shows a card with an icon, a title and a button while the updater has a release to offer, and
 * hides itself otherwise. The constructor builds the widgets once without texts; refresh then
 * derives visibility, icon and wording from the AppUpdater singleton, and runs again as the
 * updater's listener. The banner keeps no update state of its own, and a press of the button is
 * passed to the callback given at construction.
 */
#include "shared/widgets/app_glyph.h"
#include "shared/widgets/app_update_banner.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "shared/widgets/screen_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

namespace tovra {

AppUpdateBanner::AppUpdateBanner(OpenAppUpdates openUpdates, QWidget *parent)
    : QWidget(parent)
    , _openUpdates(std::move(openUpdates))
{
    setObjectName(QStringLiteral("appUpdateBanner"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _card = new QWidget(this);
    _card->setObjectName(QStringLiteral("appUpdateBannerCard"));
    _card->setProperty("tovraRole", QStringLiteral("card"));
    _card->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(_card);
    row->setContentsMargins(14, 10, 10, 10);
    row->setSpacing(12);
    _icon = new QLabel(_card);
    _icon->setObjectName(QStringLiteral("appUpdateBannerIcon"));
    _title = new QLabel(_card);
    _title->setObjectName(QStringLiteral("appUpdateBannerTitle"));
    QFont font = _title->font();
    font.setWeight(QFont::DemiBold);
    font.setPointSizeF(font.pointSizeF() * 1.15);
    _title->setFont(font);
    _open = new QPushButton(_card);
    _open->setObjectName(QStringLiteral("appUpdateBannerOpen"));
    connect(_open, &QPushButton::clicked, this, [this] {
        // Without a callback the button does nothing.
        if (_openUpdates) {
            _openUpdates(this);
        }
    });
    row->addWidget(_icon);
    // The stretch gives the title all spare width, which keeps the button at the right edge.
    row->addWidget(_title, 1);
    row->addWidget(_open);
    outer->addWidget(_card);

    AppUpdater::instance().addListener(this, [this] { refresh(); });
    // Fills the banner from the state the updater is already in, without waiting for a
    // notification.
    refresh();
}

void AppUpdateBanner::refresh()
{
    const AppUpdater &updater = AppUpdater::instance();
    const bool shown = updater.release().has_value();
    // Without a release the banner is an empty box of size 0.
    _card->setVisible(shown);
    setVisible(shown);
    if (!shown) {
        return;
    }
    const bool ru = screenIsRussian();
    // Every phase other than ready gets the "available" wording and the refresh icon.
    const bool ready = updater.phase() == AppUpdatePhase::ready;
    _icon->setPixmap(
        appGlyphPixmap(ready ? AppGlyph::checkCircle : AppGlyph::refresh, activeAppTheme().primary, 24));
    _title->setText(ready ? (ru ? QStringLiteral("Обновление готово") : QStringLiteral("Update ready"))
                          : (ru ? QStringLiteral("Доступно обновление") : QStringLiteral("Update available")));
    _open->setText(screenText("Открыть", "Open"));
}

} // namespace tovra
