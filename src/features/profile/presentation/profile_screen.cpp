/*
 * Runs the profile tab: the constructor builds the cards once with empty labels, and one redraw
 * fills them from the members, the access state, the language and the theme. The redraw finds its
 * widgets by object name, so those names tie the building methods to it. Two independent loads,
 * account names and access rights, start after the first draw, and each clears its own loading
 * flag and redraws. Button presses start coroutines that nobody awaits; they hold a guard and
 * check it after a wait before touching the screen again. Signing out is the longest of them and
 * ends by replacing all routes with the sign-in screen.
 */
#include "features/profile/presentation/profile_screen.h"

#include "app/theme/app_theme.h"
#include "core/api/backend_api_exception.h"
#include "core/api/backend_error_message.h"
#include "engine/async/detach.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "engine/ui/theme_roles.h"
#include "engine/ui/shown_listener.h"
#include "features/auth/data/auth_data_errors.h"
#include "features/auth/data/auth_error_texts.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_auth_service.h"
#include "features/auth/presentation/auth_screen.h"
#include "features/notifications/data/account_live_updates.h"
#include "features/settings/data/local_settings_state.h"
#include "features/subscription/data/backend_payment_quote_service.h"
#include "features/subscription/data/local_access_state.h"
#include "features/subscription/presentation/devices_and_family_screen.h"
#include "features/subscription/presentation/plan_widgets.h"
#include "features/subscription/presentation/trial_activation_dialog.h"
#include "features/support/presentation/support_screen.h"
#include "shared/widgets/app_phone_frame.h"
#include "shared/widgets/fitted_text.h"
#include "shared/widgets/legal_document.h"
#include "shared/widgets/progress_mark.h"
#include "shared/widgets/screen_text.h"
#include "shared/widgets/themed_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tovra {

Q_LOGGING_CATEGORY(lcProfile, "tovra.profile")

namespace {

// Opaque colours become #RRGGBB and translucent ones #AARRGGBB, a form Qt style sheets also read.
// The avatar's alpha of 46, for example, gives a string starting with #2e; without the second form
// the transparency would be lost.
QString css(const QColor &color)
{
    return color.name(color.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb);
}

// The screen returns nothing; its route is awaited only so that it is not left unobserved.
QCoro::Task<void> awaitRoute(QCoro::Task<QVariant> route)
{
    co_await std::move(route);
}

enum class Mark { person, devices, support, signOut };

// The small marks of the profile, drawn in `color` on a transparent square.
QPixmap markPixmap(Mark mark, int size, const QColor &color, qreal ratio)
{
    // The pixmap is sized in device pixels and told its ratio before the painter opens, so drawing
    // stays in logical units: size 20 at ratio 1.5 makes 30 by 30 pixels and remains sharp.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // All shapes below are laid out on a 24 by 24 grid and scaled to the wanted size. The pen
    // scales too: at size 20 the 1.8 stroke comes out 1.5 wide.
    p.scale(size / 24.0, size / 24.0);
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (mark) {
    case Mark::person: {
        // The only filled mark. Its outline is switched off so that the stroke does not thicken
        // the shape.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(12, 8.5), 4.2, 4.2);
        QPainterPath body;
        body.moveTo(4.5, 20.5);
        body.cubicTo(4.5, 15.5, 8, 14, 12, 14);
        body.cubicTo(16, 14, 19.5, 15.5, 19.5, 20.5);
        body.closeSubpath();
        p.drawPath(body);
        break;
    }
    case Mark::devices:
        p.drawRoundedRect(QRectF(2.5, 4.5, 14, 10), 1.5, 1.5);
        p.drawLine(QPointF(6, 18.5), QPointF(12, 18.5));
        p.drawLine(QPointF(9.5, 14.5), QPointF(9.5, 18.5));
        p.drawRoundedRect(QRectF(15.5, 8.5, 6, 11), 1.5, 1.5);
        break;
    case Mark::support: {
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(3, 4, 18, 12.5), 3, 3);
        p.drawPath(bubble);
        p.drawLine(QPointF(8, 16.5), QPointF(6.5, 20.5));
        p.drawLine(QPointF(6.5, 20.5), QPointF(12, 16.5));
        p.drawLine(QPointF(7.5, 9), QPointF(16.5, 9));
        p.drawLine(QPointF(7.5, 12), QPointF(13.5, 12));
        break;
    }
    case Mark::signOut:
        p.drawLine(QPointF(10, 4), QPointF(4.5, 4));
        p.drawLine(QPointF(4.5, 4), QPointF(4.5, 20));
        p.drawLine(QPointF(4.5, 20), QPointF(10, 20));
        p.drawLine(QPointF(9.5, 12), QPointF(20, 12));
        p.drawLine(QPointF(16, 8), QPointF(20, 12));
        p.drawLine(QPointF(20, 12), QPointF(16, 16));
        break;
    }
    return pixmap;
}

// Makes an empty card without a parent; adding it to the page's column gives it one. The building
// methods cast its layout back to QVBoxLayout, so another layout type here would break those
// casts.
QWidget *card(const QString &objectName)
{
    auto *widget = new QWidget;
    widget->setObjectName(objectName);
    widget->setProperty("tovraRole", QStringLiteral("card"));
    widget->setAttribute(Qt::WA_StyledBackground);
    auto *column = new QVBoxLayout(widget);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    return widget;
}

// Starts empty, as do the other labels of the cards: the redraw supplies the text in the current
// language.
QLabel *heading(const QString &objectName, QWidget *parent)
{
    QLabel *label = plainLabel(QString(), parent, objectName);
    setLabelFont(label, 16, true);
    return label;
}

// A small turning-circle stand-in: the ring with a gap, in the accent colour.
class ProfileProgress : public QWidget {
public:
    explicit ProfileProgress(const QString &objectName, QWidget *parent) : QWidget(parent)
    {
        setObjectName(objectName);
        setFixedSize(20, 20);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(activeAppTheme().primary, 2.5, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, and a negative span runs clockwise. From the
        // top, 270 degrees end at the left, which leaves the upper left quarter open. The inset of
        // 2 keeps the 2.5 wide stroke inside the 20 by 20 widget.
        painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), 90 * 16, -270 * 16);
    }
};

// One row of the about card: a label and, at its end, a value or a mark; the
// whole row is the tap target when it does something.
class ProfileRow : public QPushButton {
public:
    ProfileRow(const QString &objectName, bool tappable, QWidget *parent) : QPushButton(parent)
    {
        setObjectName(objectName);
        // A row that does nothing differs only in its cursor and in taking no focus. It stays
        // enabled, so it is not drawn in the disabled look.
        setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setFocusPolicy(tappable ? Qt::StrongFocus : Qt::NoFocus);
        setEnabled(true);
        setFlat(true);
        setMinimumHeight(40);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(0, 6, 0, 6);
        row->setSpacing(12);
        _label = plainLabel(QString(), this, objectName + QStringLiteral("Label"));
        // The labels lie on top of the button and would otherwise receive the mouse themselves;
        // letting events through makes the whole row clickable.
        _label->setAttribute(Qt::WA_TransparentForMouseEvents);
        _trailing = plainLabel(QString(), this, objectName + QStringLiteral("Value"));
        _trailing->setWordWrap(false);
        _trailing->setAttribute(Qt::WA_TransparentForMouseEvents);
        _trailing->setProperty("tovraRole", QStringLiteral("bodyMedium"));
        row->addWidget(_label, 1);
        row->addWidget(_trailing);
        setThemedStyleSheet(this, [] {
            return QStringLiteral("QPushButton { background: transparent; border: none; padding: 0px; }");
        });
    }

    void setTexts(const QString &label, const QString &trailing)
    {
        _label->setText(label);
        _trailing->setText(trailing);
        // The button's own text is empty because the labels do the drawing, so assistive tools
        // need the name set explicitly.
        setAccessibleName(label);
    }

    // A push button derives its hint from its own text and icon, which are empty here. Asking the
    // layout instead lets the row grow with its labels, for instance when a long one wraps.
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

private:
    QLabel *_label;
    QLabel *_trailing;
};

} // namespace

// Builds first, listens next, then draws and loads. The redraw dereferences the widgets it looks
// up, so each card has to be in place before anything can trigger it. The plans callback may be
// empty, and the plan button then leads nowhere.
ProfileScreen::ProfileScreen(std::function<void()> onOpenPlans, QWidget *parent)
    : QWidget(parent)
    , _onOpenPlans(std::move(onOpenPlans))
    , _accessState(&LocalAccessState::instance())
{
    setObjectName(QStringLiteral("profileScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("profileScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created before the building methods run, because the sign-out button takes it as its parent.
    _page = new QWidget;
    _page->setObjectName(QStringLiteral("profilePage"));
    _column = new QVBoxLayout(_page);
    _column->setContentsMargins(16, 16, 16, 24);
    _column->setSpacing(14);
    _column->addWidget(_buildAccountCard());
    _column->addWidget(_buildPlanCard());
    _column->addWidget(_buildServiceCard());
    _column->addWidget(_buildAboutCard());
    _column->addWidget(_buildSignOut());
    _column->addStretch(1);
    scroll->setWidget(_page);
    outer->addWidget(new AppPhoneFrame(scroll, this));

    // Hidden to the tray, the tab redraws once it is shown again.
    addShownListener(*_accessState, this, [this] {
        if (!isDisposed(this)) {
            _redraw();
        }
    });
    // Texts follow the language and marks the theme (the tab lives on across both).
    LocalSettingsState::instance().addListener(this, [this] { _redraw(); });
    ThemeRolesState::instance().addListener(this, [this] { _redraw(); });
    // Draws the waiting state before the loads begin. A QCoro task runs at once up to its first
    // suspension, so a load that need not wait may already finish and redraw inside the
    // constructor.
    _redraw();
    _start(_loadUserData(), "account names");
    _start(_loadAccessState(), "access state");
}

ProfileScreen::~ProfileScreen() = default;

QUrl ProfileScreen::websiteUri()
{
    QUrl uri;
    uri.setScheme(QStringLiteral("https"));
    uri.setHost(productWebsiteHost());
    uri.setPath(QStringLiteral("/"));
    return uri;
}

// Lets a slot or the constructor start a coroutine without awaiting it. The name only labels the
// task, as in "profile: sign out".
void ProfileScreen::_start(QCoro::Task<void> action, const char *name)
{
    detach(std::move(action), QStringLiteral("profile: ") + QLatin1String(name));
}

void ProfileScreen::_showSnackBar(const QString &text)
{
    if (!isDisposed(this)) {
        showSnackBar(this, text);
    }
}

// Both names are collected in locals and stored together once the waits are over. The loading flag
// falls on failure as well, so the ring cannot turn into a permanent state.
QCoro::Task<void> ProfileScreen::_loadUserData()
{
    MountedGuard guard(this);
    // Declared outside the try block so that a title already read survives a failure of the second
    // call and is still shown.
    std::optional<QString> title;
    std::optional<QString> identifier;
    try {
        title = co_await AuthLocalSession::getBestProfileTitle();
        identifier = co_await AuthLocalSession::getCurrentUserIdentifier();
    } catch (const std::exception &error) {
        // The settings store failed: the card shows "Not set" rather than waiting for ever.
        qCWarning(lcProfile).noquote() << "the account names cannot be read:" << QString::fromUtf8(error.what());
    }
    // The screen may have been destroyed during a wait while this coroutine lived on. Writing a
    // member before this check could touch freed memory.
    if (!guard.mounted()) {
        co_return;
    }
    _profileTitle = title;
    _userIdentifier = identifier;
    _loadingUser = false;
    _redraw();
}

// Ends the access check whether or not the load succeeded: in both cases the plan card leaves its
// "..." state and its button becomes usable.
QCoro::Task<void> ProfileScreen::_loadAccessState()
{
    MountedGuard guard(this);
    try {
        co_await _accessState->ensureLoaded();
    } catch (...) {
        // The card then shows the rights as they are, with their error.
        qCWarning(lcProfile) << "loading the plan rights failed";
    }
    if (!guard.mounted()) {
        co_return;
    }
    _loadingAccess = false;
    _redraw();
}

QWidget *ProfileScreen::_buildAccountCard()
{
    QWidget *box = card(QStringLiteral("profileAccountCard"));
    auto *row = new QHBoxLayout;
    row->setSpacing(14);
    auto *avatar = new QLabel(box);
    avatar->setObjectName(QStringLiteral("profileAvatar"));
    avatar->setFixedSize(52, 52);
    avatar->setAlignment(Qt::AlignCenter);
    row->addWidget(avatar, 0, Qt::AlignTop);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(4);
    // The ring shares the column with the name and the identifier. The redraw shows either the
    // ring or the name, so the card needs no second layout for loading.
    lines->addWidget(new ProfileProgress(QStringLiteral("profileAccountLoading"), box));
    auto *name = new FittedLabel(QString(), 2, Qt::ElideRight, box);
    name->setObjectName(QStringLiteral("profileAccountName"));
    setLabelFont(name, 17, true);
    lines->addWidget(name);
    auto *identifier = new FittedLabel(QString(), 1, Qt::ElideRight, box);
    identifier->setObjectName(QStringLiteral("profileAccountIdentifier"));
    identifier->setProperty("tovraRole", QStringLiteral("bodyMedium"));
    lines->addWidget(identifier);
    lines->addStretch(1);
    row->addLayout(lines, 1);
    static_cast<QVBoxLayout *>(box->layout())->addLayout(row);
    return box;
}

QWidget *ProfileScreen::_buildPlanCard()
{
    QWidget *box = card(QStringLiteral("profilePlanCard"));
    auto *column = static_cast<QVBoxLayout *>(box->layout());
    QLabel *title = heading(QStringLiteral("profilePlanTitle"), box);
    // Replaces the size 16 that the heading helper has just set; the plan title is the larger one.
    setLabelFont(title, 18, true);
    column->addWidget(title);
    QLabel *subtitle = plainLabel(QString(), box, QStringLiteral("profilePlanSubtitle"));
    subtitle->setProperty("tovraRole", QStringLiteral("bodyMedium"));
    column->addWidget(subtitle);
    QPushButton *action = filledButton(QString(), QStringLiteral("profilePlanAction"), box);
    connect(action, &QPushButton::clicked, this, [this] { _start(_handleSubscriptionAction(), "plan action"); });
    column->addWidget(action);
    return box;
}

QWidget *ProfileScreen::_buildServiceCard()
{
    QWidget *box = card(QStringLiteral("profileServiceCard"));
    auto *column = static_cast<QVBoxLayout *>(box->layout());
    column->addWidget(heading(QStringLiteral("profileServiceHeading"), box));
    QPushButton *devices = outlinedButton(QString(), QStringLiteral("profileDevicesAndFamily"), box);
    connect(devices, &QPushButton::clicked, this, [this] {
        // Looked up at the press rather than at construction, when the screen has not yet been
        // placed under a navigator. Without one, the press does nothing.
        if (Navigator *navigator = Navigator::of(this)) {
            _start(awaitRoute(navigator->push(new DevicesAndFamilyScreen(_onOpenPlans, &AccountLiveUpdates::instance()))),
                   "devices and family");
        }
    });
    column->addWidget(devices);
    QPushButton *support = outlinedButton(QString(), QStringLiteral("profileSupport"), box);
    connect(support, &QPushButton::clicked, this, [this] {
        if (Navigator *navigator = Navigator::of(this)) {
            _start(awaitRoute(navigator->push(new SupportScreen(QString(), QString(), std::nullopt))), "support");
        }
    });
    column->addWidget(support);
    return box;
}

QWidget *ProfileScreen::_buildAboutCard()
{
    QWidget *box = card(QStringLiteral("profileAboutCard"));
    auto *column = static_cast<QVBoxLayout *>(box->layout());
    // Tighter than the 12 of the other cards, since each row already brings its own margins and a
    // minimum height of 40.
    column->setSpacing(2);
    column->addWidget(heading(QStringLiteral("profileAboutHeading"), box));
    column->addWidget(new ProfileRow(QStringLiteral("profileAppVersion"), false, box));
    auto *website = new ProfileRow(QStringLiteral("profileWebsite"), true, box);
    connect(website, &QPushButton::clicked, this, [this] {
        // The address and its label are made at the press, so a failure message names the site in
        // the language then in use.
        _start(_openExternalLink(websiteUri(), screenText("Сайт Tovra", "Tovra website")), "web site");
    });
    column->addWidget(website);
    auto *offer = new ProfileRow(QStringLiteral("profileOffer"), true, box);
    connect(offer, &QPushButton::clicked, this,
            [this] { openLegalDocument(this, LegalDocument::offer, screenIsRussian()); });
    column->addWidget(offer);
    auto *privacy = new ProfileRow(QStringLiteral("profilePrivacy"), true, box);
    connect(privacy, &QPushButton::clicked, this,
            [this] { openLegalDocument(this, LegalDocument::privacy, screenIsRussian()); });
    column->addWidget(privacy);
    return box;
}

QWidget *ProfileScreen::_buildSignOut()
{
    auto *button = new QPushButton(_page);
    button->setObjectName(QStringLiteral("profileSignOut"));
    button->setIconSize(QSize(20, 20));
    // Passed as a function so the colours are read from the active theme whenever the sheet is
    // built. Both places of %1 take the error colour, which keeps text and border alike; %2 does
    // the same for the disabled state.
    setThemedStyleSheet(button, [] {
        const AppTheme &theme = activeAppTheme();
        return QStringLiteral("QPushButton { background-color: transparent; color: %1; border: 1px solid %1; }"
                              "QPushButton:disabled { color: %2; border-color: %2; }")
            .arg(css(theme.error), css(theme.textFieldLabel));
    });
    connect(button, &QPushButton::clicked, this, [this] { _start(_confirmLogout(), "sign out"); });
    return button;
}

// Rewrites all the cards from the current state, so it can be called at any time and any number of
// times after construction. A widget renamed in a building method must be renamed here too: the
// lookup would give null, and most results are used unchecked.
void ProfileScreen::_redraw()
{
    const AppTheme &theme = activeAppTheme();
    const qreal ratio = devicePixelRatioF();

    // Account
    auto *avatar = findChild<QLabel *>(QStringLiteral("profileAvatar"));
    avatar->setPixmap(markPixmap(Mark::person, 30, theme.primary, ratio));
    // The radius of 26 is half the avatar's fixed 52, which makes the square a circle. Alpha 46 of
    // 255 tints it with about 18 percent of the primary colour.
    avatar->setStyleSheet(QStringLiteral("QLabel { background-color: %1; border-radius: 26px; }")
                              .arg(css(QColor(theme.primary.red(), theme.primary.green(), theme.primary.blue(), 46))));
    findChild<QWidget *>(QStringLiteral("profileAccountLoading"))->setVisible(_loadingUser);
    auto *name = findChild<FittedLabel *>(QStringLiteral("profileAccountName"));
    auto *identifier = findChild<FittedLabel *>(QStringLiteral("profileAccountIdentifier"));
    name->setVisible(!_loadingUser);
    // Hidden first and shown again only when there is a second line, so an identifier from an
    // earlier draw cannot linger.
    identifier->setVisible(false);
    if (!_loadingUser) {
        const ProfileAccountLines lines = ProfileAccountLines::from(_profileTitle, _userIdentifier);
        name->setFullText(lines.name);
        if (lines.identifier) {
            identifier->setFullText(*lines.identifier);
            identifier->setVisible(true);
        }
    }

    // Plan
    const ProfilePlanCard plan = ProfilePlanCard::from(_loadingAccess, ProfileAccessFacts::of(*_accessState));
    findChild<QLabel *>(QStringLiteral("profilePlanTitle"))->setText(plan.title);
    findChild<QLabel *>(QStringLiteral("profilePlanSubtitle"))->setText(plan.subtitle);
    auto *action = findChild<QPushButton *>(QStringLiteral("profilePlanAction"));
    action->setText(plan.buttonLabel);
    action->setEnabled(plan.buttonEnabled);

    // Service
    findChild<QLabel *>(QStringLiteral("profileServiceHeading"))->setText(screenText("Сервис", "Service"));
    auto *devices = findChild<QPushButton *>(QStringLiteral("profileDevicesAndFamily"));
    devices->setText(screenText("Устройства и семья", "Devices and family"));
    devices->setIcon(QIcon(markPixmap(Mark::devices, 20, theme.outlinedButtonText, ratio)));
    auto *support = findChild<QPushButton *>(QStringLiteral("profileSupport"));
    support->setText(screenText("Поддержка", "Support"));
    support->setIcon(QIcon(markPixmap(Mark::support, 20, theme.outlinedButtonText, ratio)));

    // About
    findChild<QLabel *>(QStringLiteral("profileAboutHeading"))->setText(screenText("О приложении", "About the app"));
    // ProfileRow declares no Q_OBJECT, so the lookup by type has to go through QPushButton. The
    // cast holds because the about card creates these four names as ProfileRow.
    static_cast<ProfileRow *>(findChild<QPushButton *>(QStringLiteral("profileAppVersion")))
        ->setTexts(screenText("Версия приложения", "App version"), QStringLiteral("V1"));
    static_cast<ProfileRow *>(findChild<QPushButton *>(QStringLiteral("profileWebsite")))
        ->setTexts(screenText("Сайт Tovra", "Tovra website"), QStringLiteral("\u2197"));
    static_cast<ProfileRow *>(findChild<QPushButton *>(QStringLiteral("profileOffer")))
        ->setTexts(screenText("Оферта", "Terms of offer"), QStringLiteral("\u203A"));
    static_cast<ProfileRow *>(findChild<QPushButton *>(QStringLiteral("profilePrivacy")))
        ->setTexts(screenText("Политика конфиденциальности", "Privacy policy"), QStringLiteral("\u203A"));

    // Sign-out
    auto *signOut = findChild<QPushButton *>(QStringLiteral("profileSignOut"));
    signOut->setText(screenText("Выйти", "Sign out"));
    signOut->setIcon(QIcon(markPixmap(Mark::signOut, 20, theme.error, ratio)));
    // Keeps the button disabled while a sign-out is running, also when a language or theme change
    // redraws in the meantime.
    signOut->setEnabled(!_signingOut);
}

// Serves the one button of the plan card. It asks the access state at the press instead of relying
// on what was last drawn: without an available trial it opens the plans, otherwise it lets the
// user choose between trial and purchase.
QCoro::Task<void> ProfileScreen::_handleSubscriptionAction()
{
    if (_loadingAccess) {
        co_return;
    }
    MountedGuard guard(this);
    LocalAccessState *access = _accessState;
    if (!access->canActivateTrial()) {
        // Calling an empty std::function throws, so a screen built without the callback simply
        // returns.
        if (_onOpenPlans) {
            _onOpenPlans();
        }
        co_return;
    }
    // Read once before the waits, so the dialog and a backend error that follows it use the same
    // language even if the setting changes in between.
    const bool ru = screenIsRussian();
    const std::optional<TrialActivationChoice> choice =
        co_await showTrialActivationDialog(this, access->hasActiveSubscription(), ru);
    // Closing the dialog without choosing gives no value and activates nothing. The guard is
    // tested first because the dialog may have outlasted the screen.
    if (!guard.mounted() || !choice) {
        co_return;
    }
    if (*choice == TrialActivationChoice::buy) {
        if (_onOpenPlans) {
            _onOpenPlans();
        }
        co_return;
    }
    const QString fallback = screenText("Не удалось активировать пробный период.", "Could not activate the trial period.");
    try {
        // There is no redraw after success: the card follows through the listener the constructor
        // put on the access state.
        co_await access->activateTrial();
        if (guard.mounted()) {
            _showSnackBar(screenText("Пробный период активирован.", "The trial period is active."));
        }
    } catch (const BackendApiException &error) {
        // A backend refusal is worded from its own error, with the general text as fallback. Other
        // exceptions are logged in detail, while the user sees just the general text.
        if (guard.mounted()) {
            _showSnackBar(backendErrorMessage(error, fallback, ru));
        }
    } catch (const std::exception &error) {
        qCWarning(lcProfile).noquote() << "the trial activation failed:" << QString::fromUtf8(error.what());
        if (guard.mounted()) {
            _showSnackBar(fallback);
        }
    }
}

// Takes its arguments by value because the callers pass temporaries: a reference would dangle
// after the first suspension, while a value lives in the coroutine's frame and is still there for
// the message.
QCoro::Task<void> ProfileScreen::_openExternalLink(QUrl uri, QString label)
{
    MountedGuard guard(this);
    bool opened = false;
    try {
        opened = co_await openExternalUrl(uri);
    } catch (...) {
        // An exception counts the same as a plain refusal to open, so both lead to the one message
        // below.
        opened = false;
    }
    if (!opened && guard.mounted()) {
        _showSnackBar(screenTextWith(QStringLiteral("Не удалось открыть: ") + label, "Could not open: {0}", label));
    }
}

// Asks first, then signs out in a fixed order: announce it, end the session at the backend, reset
// the access rights, and change the route. A failure in the middle steps is caught on the spot so
// that the later ones still run.
QCoro::Task<void> ProfileScreen::_confirmLogout()
{
    if (_signingOut) {
        co_return;
    }
    MountedGuard guard(this);
    DialogFrame frame = makeDialogFrame(QStringLiteral("profileSignOutDialog"), screenText("Выйти из аккаунта?", "Sign out?"));
    QWidget *content = frame.content;
    frame.body->addWidget(plainLabel(screenText("Вы действительно хотите выйти и вернуться на экран входа?",
                                                "Do you really want to sign out and return to the sign-in screen?"),
                                     content, QStringLiteral("profileSignOutDialogText")));
    QPushButton *cancel = textButton(screenText("Отмена", "Cancel"), QStringLiteral("profileSignOutCancel"), content);
    QPushButton *confirm = filledButton(screenText("Выйти", "Sign out"), QStringLiteral("profileSignOutConfirm"), content);
    frame.actions->addWidget(cancel);
    frame.actions->addWidget(confirm);
    // The dialog's content is the context object, so these connections end with the dialog. The
    // value handed over on closing is what the wait below returns.
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { closeAppDialog(content, false); });
    QObject::connect(confirm, &QPushButton::clicked, content, [content] { closeAppDialog(content, true); });
    const std::optional<bool> answer = co_await showAppDialogFor<bool>(this, content);
    // Comparing the optional with true treats a dismissed dialog, which has no value, like
    // "Cancel"; only an explicit yes goes on.
    if (!guard.mounted() || answer != true) {
        co_return;
    }
    // Set before the redraw, which reads it to disable the button, and before the waits, so that a
    // second request returns at the top.
    _signingOut = true;
    _redraw();
    // The user leaves whatever the backend says: the VPN goes down at once, the
    // wait shows, and a backend that does not answer holds the way out only briefly.
    emit signOutStarted();
    // Twice the request timeout, so the message does not vanish while a logout request is still
    // running into its limit.
    showProgressSnackBar(this, screenText("Выходим из аккаунта…", "Signing out…"), kSignOutTimeout * 2);
    // Kept until the remaining steps are done instead of being shown inside the handler, where the
    // wait for the rights still lies ahead.
    std::optional<QString> notRemoved;
    try {
        BackendHttpClientOptions options;
        options.timeout = kSignOutTimeout;
        BackendAuthService service(std::move(options));
        const bool accepted = co_await service.logout();
        // The answer changes nothing: the user leaves whether or not the backend accepted the
        // logout.
        Q_UNUSED(accepted);
    } catch (const AuthSavedSignInNotRemoved &error) {
        notRemoved = savedSignInNotRemovedText(error.markKept(), screenIsRussian());
        qCWarning(lcProfile).noquote() << "signing out left the saved sign-in:" << QString::fromUtf8(error.what());
    } catch (const std::exception &error) {
        // The stored session is cleared whatever failed; the user leaves all the same.
        qCWarning(lcProfile).noquote() << "signing out failed:" << QString::fromUtf8(error.what());
    }
    // A separate try block, so a failed logout does not skip the reset and a failed reset does not
    // block the way out. It goes through the singleton rather than the member, because the screen
    // may already be gone here and the guard has not been asked yet.
    try {
        co_await LocalAccessState::instance().resetDemoAccess();
    } catch (const std::exception &error) {
        qCWarning(lcProfile).noquote() << "resetting the plan rights failed:" << QString::fromUtf8(error.what());
    }
    // Checked only now on purpose: the session and the rights are dealt with even if the screen
    // closed meanwhile. From here on the screen itself is needed.
    if (!guard.mounted()) {
        co_return;
    }
    if (notRemoved) {
        // Drawn by the window, so it stays over the sign-in screen.
        showSnackBar(this, *notRemoved, Milliseconds(10000));
    }
    // Stays the last step, because it takes away the route this screen belongs to; code that needs
    // the screen has to come before it.
    if (Navigator *navigator = Navigator::of(this)) {
        // The sign-in screen becomes the only route: the shell goes with the rest.
        _start(awaitRoute(navigator->pushAndRemoveAll(new AuthScreen)), "open the sign-in screen");
    }
}

} // namespace tovra
