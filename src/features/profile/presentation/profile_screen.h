#pragma once

#include "engine/async/scheduler.h"
#include "features/profile/data/profile_cards.h"

#include <QUrl>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tovra {

class LocalAccessState;

// The Profile tab: who is signed in, the plan and trial with one action, the
// devices-and-family and support entries, the application's version, web site and
// legal documents, and signing out. Built once with the shell and kept alive
// beside the other tabs.
class ProfileScreen : public QWidget {
    Q_OBJECT
public:
    // `onOpenPlans` shows the plans (the shell selects its Plans tab).
    explicit ProfileScreen(std::function<void()> onOpenPlans, QWidget *parent = nullptr);
    ~ProfileScreen() override;

    bool loadingUser() const { return _loadingUser; }
    bool loadingAccess() const { return _loadingAccess; }
    const std::optional<QString> &profileTitle() const { return _profileTitle; }
    const std::optional<QString> &userIdentifier() const { return _userIdentifier; }
    // The product web site's home page.
    static QUrl websiteUri();
    // How long signing out waits for the backend before leaving all the same.
    static constexpr Milliseconds kSignOutTimeout{5000};

signals:
    // The user confirmed signing out; the one who holds the VPN takes it down.
    void signOutStarted();

private:
    QCoro::Task<void> _handleSubscriptionAction();
    QCoro::Task<void> _openExternalLink(QUrl uri, QString label);
    QCoro::Task<void> _confirmLogout();
    QCoro::Task<void> _loadUserData();
    QCoro::Task<void> _loadAccessState();
    void _start(QCoro::Task<void> action, const char *name);
    void _showSnackBar(const QString &text);
    void _redraw();
    QWidget *_buildAccountCard();
    QWidget *_buildPlanCard();
    QWidget *_buildServiceCard();
    QWidget *_buildAboutCard();
    QWidget *_buildSignOut();

    std::function<void()> _onOpenPlans;
    LocalAccessState *_accessState;
    bool _loadingUser = true;
    bool _loadingAccess = true;
    std::optional<QString> _profileTitle;
    std::optional<QString> _userIdentifier;
    bool _signingOut = false;

    QVBoxLayout *_column = nullptr;
    QWidget *_page = nullptr;
};

} // namespace tovra
