/*
 * Lays out a back button and a title in one fixed-height row for a screen. A click on the button
 * asks the navigator to close the route of that screen.
 */
#include "shared/widgets/screen_app_bar.h"

#include "engine/ui/navigator.h"
#include "shared/widgets/fitted_text.h"

#include <QHBoxLayout>
#include <QToolButton>

namespace tovra {

ScreenAppBar::ScreenAppBar(const QString &objectNamePrefix, QWidget *screen)
    : QWidget(screen)
{
    setProperty("tovraRole", QStringLiteral("appBar"));
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(56);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 16, 0);

    _back = new QToolButton(this);
    _back->setObjectName(objectNamePrefix + QStringLiteral("Back"));
    _back->setProperty("tovraRole", QStringLiteral("appBarBack"));
    _back->setText(QStringLiteral("\u2190"));
    _back->setAutoRaise(true);
    _back->setFixedWidth(40);
    // `screen` is also the connection's context object, so Qt drops the connection when the screen
    // is destroyed and the captured pointer is not used after that.
    connect(_back, &QToolButton::clicked, screen, [screen] { Navigator::closeRouteOf(screen); });

    _title = new FittedLabel(QString(), 1, Qt::ElideRight, this);
    _title->setObjectName(objectNamePrefix + QStringLiteral("Title"));
    _title->setProperty("tovraRole", QStringLiteral("appBarTitle"));

    row->addWidget(_back);
    row->addWidget(_title, 1);
}

} // namespace tovra
