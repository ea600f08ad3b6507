/*
 * Checks that account screens already on display follow a change of language or theme. The first
 * test hosts each screen in the real app root and lets that root carry the change down; the second
 * opens screens directly and hands them the language event itself. Both work on the one
 * LocalSettingsState instance, so each test sets Russian before it builds anything and switches to
 * English afterwards. Widgets are found by object name, which stays the same while their texts
 * change.
 */
#include "app/vpn_client_app.h"
#include "features/auth/data/backend_email_auth_service.h"
#include "features/auth/presentation/auth_screen.h"
#include "features/auth/presentation/forgot_password_screens.h"
#include "features/auth/presentation/registration_screen.h"
#include "tests/features/auth/account_screens_fixture.h"

#include <QCheckBox>

namespace tovra {
namespace {

using AccountScreensFollowSettingsTest = AccountScreensTest;

// The settings finish loading after an account screen is already open (the splash
// routes on before them): the open screen must take the language and the theme
// of the change, not keep those it was built with.
TEST_F(AccountScreensFollowSettingsTest, AnOpenScreenTakesTheNewLanguageAndTheme)
{
    struct Case {
        const char *name;
        std::function<QWidget *()> build;
        const char *russianTitle;
        const char *englishTitle;
        const char *buttonKey;
        const char *englishButton;
    };
    const Case cases[] = {
        {"sign-in", [] { return new AuthScreen; }, "Вход", "Sign in", "auth-create-account", "Create account"},
        {"registration", [] { return new RegistrationScreen; }, "Регистрация", "Create account", "registration-back",
         "Back"},
        {"e-mail code",
         [] { return new ForgotPasswordCodeScreen(QStringLiteral("ann@example.com"), std::make_shared<BackendEmailAuthService>()); },
         "Введите код", "Enter the code", "email-code-back", "Back"},
        {"password recovery", [] { return new ForgotPasswordEmailScreen; }, "Восстановление пароля",
         "Password recovery", "forgot-password-back", "Back"},
        {"password reset",
         [] {
             return new ResetPasswordScreen(QStringLiteral("ann@example.com"), QStringLiteral("123456"),
                                            std::make_shared<BackendEmailAuthService>());
         },
         "Новый пароль", "New password", "reset-password-back", "Back"},
    };
    const QString lightTitleColour = cssColor(AppTheme::lightTheme().bodyLarge);
    const QString darkTitleColour = cssColor(AppTheme::darkTheme().bodyLarge);
    // If both themes gave the title one colour, the style checks below would pass whatever theme
    // the screen had taken.
    ASSERT_NE(lightTitleColour, darkTitleColour);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LocalSettingsState &settings = LocalSettingsState::instance();
        // Each row ends in English and the light theme, so the starting state has to be set again
        // before the next screen is built.
        setLanguage(LocalLanguage::russian);
        (void)runSync(settings.setThemeMode(LocalAppThemeMode::dark));
        QWidget *screen = nullptr;
        // The builder notes the new widget in screen while handing it to the root. The null check
        // further down therefore also shows that the root has called the builder.
        auto root = std::make_unique<VpnClientApp>(&settings, [&] { return screen = c.build(); });
        root->resize(390, 860);
        root->show();
        pumpFor(3);
        ASSERT_NE(screen, nullptr);
        auto *title = screen->findChild<QLabel *>(QStringLiteral("authTitle"));
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->text(), QString::fromUtf8(c.russianTitle));
        EXPECT_TRUE(title->styleSheet().contains(darkTitleColour)) << title->styleSheet().toStdString();

        // The title pointer found before the change is used again after it, so the same label must
        // be updated in place. A screen that was rebuilt instead would leave this pointer
        // dangling.
        setLanguage(LocalLanguage::english);
        (void)runSync(settings.setThemeMode(LocalAppThemeMode::light));
        pumpFor(3);
        EXPECT_EQ(title->text(), QString::fromUtf8(c.englishTitle));
        EXPECT_TRUE(title->styleSheet().contains(lightTitleColour)) << title->styleSheet().toStdString();
        EXPECT_EQ(button(screen, c.buttonKey)->text(), QString::fromUtf8(c.englishButton));
        // The root goes before the next row sets Russian and dark again, so an old screen does not
        // live through that second change.
        root.reset();
        pumpFor(3);
    }
}

TEST_F(AccountScreensFollowSettingsTest, SignInFieldsAndRegistrationConsentFollowTheLanguage)
{
    LocalSettingsState &settings = LocalSettingsState::instance();
    setLanguage(LocalLanguage::russian);
    auto *signIn = open(new AuthScreen);
    auto *registration = open(new RegistrationScreen);
    EXPECT_EQ(signIn->findChild<QLineEdit *>(QStringLiteral("auth-email"))->accessibleName(), QStringLiteral("Почта"));
    auto *consent = registration->findChild<QLabel *>(QStringLiteral("registrationConsent"));
    EXPECT_TRUE(consent->text().contains(QStringLiteral("публичной оферты")));

    (void)runSync(settings.setLanguage(LocalLanguage::english));
    // The event carries no language of its own, so the setting must already be English when it
    // arrives. sendEvent delivers it inside the call, which is why the checks follow without
    // pumping the event loop.
    QEvent languageChange(QEvent::LanguageChange);
    QCoreApplication::sendEvent(signIn, &languageChange);
    QCoreApplication::sendEvent(registration, &languageChange);
    EXPECT_EQ(signIn->findChild<QLineEdit *>(QStringLiteral("auth-email"))->accessibleName(), QStringLiteral("Email"));
    EXPECT_EQ(button(signIn, "auth-sign-in")->text(), QStringLiteral("Sign in"));
    EXPECT_TRUE(consent->text().contains(QStringLiteral("public offer")));
    EXPECT_EQ(registration->findChild<QCheckBox *>(QStringLiteral("registration-terms"))->accessibleName(),
              QStringLiteral("Accept the registration terms"));
}

} // namespace
} // namespace tovra
