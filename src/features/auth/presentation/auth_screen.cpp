#include "features/auth/presentation/auth_screen.h"

#include "shared/widgets/app_logo_header.h"
#include "shared/widgets/app_phone_frame.h"

#include <QVBoxLayout>

namespace tovra {

AuthScreen::AuthScreen(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("authScreen"));
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(16, 24, 16, 24);
    column->addWidget(new AppLogoHeader(content));
    column->addStretch(1);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new AppPhoneFrame(content, this));
}

} // namespace tovra
