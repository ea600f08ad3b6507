/*
 * Builds the family page out of the current snapshot, incoming invitations and plan limits, and
 * runs the actions on it as coroutines. _load() fills the fields that _redraw() reads, and
 * _redraw() replaces the whole page whenever those fields, the access state, the settings or the
 * theme change. Card buttons start detached coroutines. Most of these ask in a dialog and then
 * pass their backend call to _mutate(), while inviting makes its own calls under the same _busy
 * flag. Since the screen can be closed during any wait, a coroutine checks its MountedGuard before
 * it touches members again.
 */
#include "features/subscription/presentation/devices_and_family_screen.h"

#include "shared/widgets/fitted_text.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "engine/ui/snack_bar.h"
#include "engine/ui/theme_roles.h"
#include "features/auth/data/auth_local_session.h"
#include "features/settings/data/local_settings_state.h"
#include "features/subscription/data/tariff_pricing.h"
#include "features/subscription/presentation/plan_widgets.h"
#include "shared/widgets/app_phone_frame.h"
#include "shared/widgets/progress_mark.h"
#include "shared/widgets/pull_to_refresh.h"
#include "shared/widgets/screen_app_bar.h"
#include "shared/widgets/wrappable_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tovra {

Q_LOGGING_CATEGORY(lcFamilyScreen, "tovra.family.screen")

namespace {

// Added to the unlock timer so that it fires just after the awaited moment, not on its edge. A
// lock ending in 1200 ms is looked at after 1250 ms, when a comparison with the current time finds
// it over.
constexpr Milliseconds kUnlockSlack{50};

// Texts with values go through here for the languages other than Russian. The template is handed
// over with its {0} and {1} marks still in place, so the values must stay in the order of the
// marks. fromUtf8 matters because some templates hold a typographic apostrophe.
QString fill(const char *englishTemplate, const QVariantList &values)
{
    return translateCurrentAppStringTemplate(QString::fromUtf8(englishTemplate), values);
}

// A round mark with a glyph on a pale disc of its colour.
QLabel *avatar(const QString &glyph, const QColor &color, QWidget *parent)
{
    // The disc is a copy of the glyph's colour with the alpha lowered to 0.18, so one argument
    // gives a matching pair in each theme.
    QColor disc = color;
    disc.setAlphaF(0.18f);
    auto *label = plainLabel(glyph, parent);
    label->setWordWrap(false);
    label->setAlignment(Qt::AlignCenter);
    // The radius of 20px in the style sheet is half of this fixed size. The two must change
    // together, or the disc stops being round.
    label->setFixedSize(40, 40);
    setLabelFont(label, 18, true);
    label->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 20px; }").arg(cssColor(disc), cssColor(color)));
    return label;
}

} // namespace

// The widgets are created first because _redraw() uses _refresh, _body and _scroll without null
// checks. The listeners, the first draw and the first load come after them.
DevicesAndFamilyScreen::DevicesAndFamilyScreen(std::function<void()> onOpenPlans, ChangeNotifier *liveUpdates,
                                               QWidget *parent)
    : QWidget(parent)
    , _onOpenPlans(std::move(onOpenPlans))
    , _accessState(&LocalAccessState::instance())
{
    setObjectName(QStringLiteral("devicesAndFamilyScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *appBar = new ScreenAppBar(QStringLiteral("family"), this);
    appBar->title()->setObjectName(QStringLiteral("family-title"));
    _refresh = new QToolButton(appBar);
    _refresh->setObjectName(QStringLiteral("family-refresh"));
    _refresh->setText(QStringLiteral("\u21BB"));
    _refresh->setAutoRaise(true);
    connect(_refresh, &QToolButton::clicked, this, [this] { _startLoad(false); });
    static_cast<QBoxLayout *>(appBar->layout())->addWidget(_refresh);
    outer->addWidget(appBar);

    _body = new QStackedWidget;
    // The order of insertion is a rule here: index 0 is the loading view and index 1 the scroll
    // area, and _redraw() switches between them by number.
    _body->addWidget(new LoadingView(QStringLiteral("family-loading"), _body));
    _scroll = new QScrollArea(_body);
    _scroll->setObjectName(QStringLiteral("family-scroll"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    enablePullToRefresh(_scroll, [this] { _startLoad(false); });
    _body->addWidget(_scroll);
    outer->addWidget(new AppPhoneFrame(_body, this), 1);

    // The page is drawn from values read at the moment of drawing, so a change in the rights, the
    // language or the theme needs only a redraw and no new load.
    _accessState->addListener(this, [this] { _redraw(); });
    // The live source is optional. Without it the page is refreshed by the button, the pull
    // gesture, the actions and the unlock timer.
    if (liveUpdates) {
        liveUpdates->addListener(this, [this] { _onLiveChanged(); });
    }
    LocalSettingsState::instance().addListener(this, [this] { _redraw(); });
    ThemeRolesState::instance().addListener(this, [this] { _redraw(); });
    _redraw();
    _startLoad(false);
}

DevicesAndFamilyScreen::~DevicesAndFamilyScreen() = default;

bool DevicesAndFamilyScreen::_isRu() const
{
    return screenIsRussian();
}

// Read from the access state on each call and not kept, so that limits changed by a refresh of the
// rights show at the next redraw. No value means the limits are unknown, which the helpers below
// turn into 0.
std::optional<LocalCustomPlanConfig> DevicesAndFamilyScreen::_familyConfig() const
{
    return _accessState->currentFamilyLimits();
}

std::optional<LocalFamilyDeviceMode> DevicesAndFamilyScreen::_deviceMode() const
{
    const auto config = _familyConfig();
    return config ? config->familyDeviceMode() : std::nullopt;
}

int DevicesAndFamilyScreen::_accountsLimit() const
{
    const auto config = _familyConfig();
    return config ? config->accountsLimit() : 0;
}

// Gives 0 when the family is not in the shared mode. _changeAllocation() then refuses a raise,
// because an allocated total of 0 already reaches a limit of 0.
int DevicesAndFamilyScreen::_sharedLimit() const
{
    const auto config = _familyConfig();
    return config && config->familyDeviceMode() == LocalFamilyDeviceMode::sharedTotal ? config->devicesLimit() : 0;
}

int DevicesAndFamilyScreen::_perUserLimit() const
{
    const auto config = _familyConfig();
    return config && config->familyDeviceMode() == LocalFamilyDeviceMode::perUser ? config->devicesLimit() : 0;
}

// Sums the records of the whole snapshot, not just those of the members on the page. The sum is
// kept in 64 bits and clamped at the end, so large limits cannot overflow the int that is
// returned.
int DevicesAndFamilyScreen::_allocatedTotal() const
{
    if (!_snapshot) {
        return 0;
    }
    qint64 total = 0;
    for (const FamilyAllocationRecord &allocation : _snapshot->allocations) {
        total += allocation.connectionLimit;
    }
    return int(std::clamp<qint64>(total, INT_MIN, INT_MAX));
}

QList<FamilyMemberRecord> DevicesAndFamilyScreen::_liveMembers() const
{
    return _snapshot ? _snapshot->liveMembers() : QList<FamilyMemberRecord>{};
}

// Two things must agree: the family's owner id is the signed-in user, and that user's own member
// record has the owner role. The empty check keeps a missing session from matching a family whose
// owner id is empty too. Before the first load has set _userId the answer is therefore no.
bool DevicesAndFamilyScreen::_isOwner() const
{
    if (!_snapshot || _userId.isEmpty() || _userId != _snapshot->family.ownerUserId) {
        return false;
    }
    const auto member = _snapshot->currentMember(_userId, _userIdentifier);
    return member && member->isOwner();
}

bool DevicesAndFamilyScreen::_isCompositionLocked() const
{
    return _snapshot && _snapshot->family.isCompositionLocked();
}

// Runs a task that nobody awaits, as a click handler cannot wait for it. The name only labels the
// task in the text given to detach().
void DevicesAndFamilyScreen::_start(QCoro::Task<void> task, const char *name)
{
    detach(std::move(task), QStringLiteral("family screen: ") + QLatin1String(name));
}

void DevicesAndFamilyScreen::_startLoad(bool silent)
{
    _start(_load(silent), "load");
}

// Guarded by itself, since the callers are coroutines that may get here while the screen is being
// taken down.
void DevicesAndFamilyScreen::_showSnackBar(const QString &text)
{
    if (!isDisposed(this)) {
        showSnackBar(this, text);
    }
}

// ---------------------------------------------------------------------------
// Loading

QCoro::Task<void> DevicesAndFamilyScreen::_load(bool silent)
{
    // When begin() refuses, the call ends before it has changed anything, so it cannot leave the
    // loading view on behind a load that is already running.
    if (!_loads.begin()) {
        co_return;
    }
    // Created before the first wait, because after a wait the screen may be gone and could no
    // longer be asked.
    MountedGuard guard(this);
    if (!silent) {
        _loading = true;
        _error.reset();
        _redraw();
    }
    try {
        // The screen may be closed at any wait: it is not touched again then.
        co_await _accessState->ensureLoaded();
        if (!guard.mounted()) {
            co_return;
        }
        const std::optional<QString> userId = co_await AuthLocalSession::getCurrentUserId();
        if (!guard.mounted()) {
            co_return;
        }
        // A missing session becomes an empty id. _isOwner() answers no for it, which hides the
        // owner's controls.
        _userId = userId.value_or(QString()).trimmed();
        const std::optional<QString> identifier = co_await AuthLocalSession::getCurrentUserIdentifier();
        if (!guard.mounted()) {
            co_return;
        }
        _userIdentifier = identifier.value_or(QString()).trimmed();
        std::optional<FamilySnapshot> snapshot = co_await _api.getMineOrNull();
        if (!guard.mounted()) {
            co_return;
        }
        // Stored before the invitations are asked for. If that next call fails, the page still
        // shows the new family, together with the earlier invitations and the error card.
        _snapshot = std::move(snapshot);
        // The lock and the expiry dates belong to the snapshot, so the timer is set again each
        // time a load replaces it.
        _scheduleCompositionUnlock();
        QList<IncomingFamilyInvitation> incoming = co_await _api.incoming();
        if (!guard.mounted()) {
            co_return;
        }
        _incoming = std::move(incoming);
        _error.reset();
    } catch (const BackendApiException &error) {
        if (guard.mounted()) {
            _error = familyErrorText(error, _isRu());
        }
    } catch (...) {
        if (guard.mounted()) {
            _error = screenText(_isRu(), "Не удалось загрузить данные семьи.", "Could not load family data.");
        }
    }
    if (!guard.mounted()) {
        co_return;
    }
    // end() tells whether another load is wanted after this one. The follow-up must be silent: a
    // QCoro task runs at once up to its first real wait, so a loud one would set _loading here and
    // the next line would clear it again.
    if (_loads.end()) {
        _startLoad(true);
    }
    _loading = false;
    _redraw();
}

void DevicesAndFamilyScreen::_onLiveChanged()
{
    // A change reported during an action is dropped and not queued, because the action brings a
    // new snapshot itself. A reload now could also put an older family on the page while the
    // action is still running.
    if (_busy) {
        return;
    }
    if (_loads.requestReload()) {
        _startLoad(true);
    }
}

// Sets one timer for the next moment at which time alone changes the page: the end of the
// composition lock or the expiry of an open invitation. With a lock until 12:10 and an invitation
// expiring at 12:03, it fires 50 ms after 12:03. The silent load it starts comes back here and,
// with 12:03 now past, picks 12:10.
void DevicesAndFamilyScreen::_scheduleCompositionUnlock()
{
    // The old timer goes first, also when there is no family or no date left, so that a timer from
    // an earlier snapshot cannot fire for the new one.
    _unlockTimer.cancel();
    _unlockDueAt.reset();
    if (!_snapshot) {
        return;
    }
    const QDateTime now = Scheduler::instance().localNow();
    QList<QDateTime> candidates;
    // Moments already past are left out. One of them would give a negative or zero delay, and the
    // load after it would set the same timer again and again.
    if (const auto &until = _snapshot->family.compositionLockedUntil; until && *until > now) {
        candidates.append(*until);
    }
    for (const FamilyMemberRecord &member : _snapshot->members) {
        if (member.status == QLatin1String("INVITED") && member.inviteExpiresAt && *member.inviteExpiresAt > now) {
            candidates.append(*member.inviteExpiresAt);
        }
    }
    if (candidates.isEmpty()) {
        return;
    }
    std::sort(candidates.begin(), candidates.end());
    // Only the earliest moment counts, as the later ones are looked at again after the load that
    // follows.
    const Milliseconds delay = Milliseconds(now.msecsTo(candidates.first())) + kUnlockSlack;
    _unlockDueAt = Scheduler::instance().monotonicNow() + delay;
    // The callback holds a QPointer and not a bare pointer: the timer may outlast the widget, and
    // the pointer then reads as null.
    _unlockTimer = Scheduler::instance().singleShot(delay, [guard = QPointer(this)] {
        if (!guard || isDisposed(guard.data())) {
            return;
        }
        guard->_unlockDueAt.reset();
        // The redraw comes before the load so that the expired lock disappears at once, without
        // waiting for the backend.
        guard->_redraw();
        guard->_startLoad(true);
    });
}

// The common frame of the actions: it marks the screen busy, runs the backend call, refreshes the
// rights, then shows the resulting family or an error. What the action returns becomes the new
// snapshot, so no value means that there is no family any more. The action is taken by value on
// purpose: a lambda coroutine reads its captures from the function object, which must live in this
// frame until the call is done.
QCoro::Task<void> DevicesAndFamilyScreen::_mutate(Mutation action, std::optional<QString> successText)
{
    // One action at a time. The buttons are disabled while _busy is set, but a dialog opened
    // earlier can still be confirmed, and that second action ends here without a call.
    if (_busy) {
        co_return;
    }
    MountedGuard guard(this);
    _busy = true;
    _error.reset();
    _redraw();
    LocalAccessState *access = _accessState; // process-wide: outlives the screen
    try {
        std::optional<FamilySnapshot> result = co_await action();
        // Done before the mounted check, so the rest of the app gets the new rights even if the
        // user closed this screen during the call.
        co_await access->refreshAfterMutation();
        if (!guard.mounted()) {
            co_return;
        }
        _snapshot = std::move(result);
        _scheduleCompositionUnlock();
        _redraw();
        if (successText) {
            _showSnackBar(*successText);
        }
    } catch (const BackendApiException &error) {
        if (guard.mounted()) {
            _error = familyErrorText(error, _isRu());
            _redraw();
            _showSnackBar(*_error);
        }
    } catch (...) {
        if (guard.mounted()) {
            _error = screenText(_isRu(), "Операция не выполнена.", "The operation could not be completed.");
            _redraw();
            _showSnackBar(*_error);
        }
    }
    // Reached after success and after an error alike, so the buttons come back in both cases. On a
    // closed screen the flag no longer matters and is left alone.
    if (guard.mounted()) {
        _busy = false;
        _redraw();
    }
}

// ---------------------------------------------------------------------------
// Dialogs

QCoro::Task<bool> DevicesAndFamilyScreen::_confirm(QString question)
{
    const bool ru = _isRu();
    DialogFrame frame = makeDialogFrame(QStringLiteral("family-confirm"), screenText(ru, "Подтверждение", "Confirmation"));
    QWidget *content = frame.content;
    frame.body->addWidget(plainLabel(question, content, QStringLiteral("family-confirm-text")));
    auto *cancel = textButton(screenText(ru, "Отмена", "Cancel"), QStringLiteral("family-confirm-cancel"), content);
    auto *confirm = filledButton(screenText(ru, "Подтвердить", "Confirm"), QStringLiteral("family-confirm-ok"), content);
    connect(cancel, &QPushButton::clicked, content, [content] { closeAppDialog(content, false); });
    connect(confirm, &QPushButton::clicked, content, [content] { closeAppDialog(content, true); });
    frame.actions->addWidget(cancel);
    frame.actions->addWidget(confirm);
    // A dialog closed without an answer gives an empty result, which does not equal true.
    // Dismissing it therefore counts as a refusal.
    co_return (co_await showAppDialogFor<bool>(this, content)) == true;
}

// Gives the trimmed text, or no value when the dialog is cancelled. An address is not checked for
// its form here.
QCoro::Task<std::optional<QString>> DevicesAndFamilyScreen::_askForText(QString confirmLabel, QString title)
{
    const bool ru = _isRu();
    DialogFrame frame = makeDialogFrame(QStringLiteral("family-email"), title);
    QWidget *content = frame.content;
    auto *label = plainLabel(QStringLiteral("Email"), content, QStringLiteral("family-email-label"));
    label->setProperty("tovraRole", QStringLiteral("fieldLabel"));
    frame.body->addWidget(label);
    auto *field = new QLineEdit(content);
    field->setObjectName(QStringLiteral("family-email-field"));
    field->setPlaceholderText(QStringLiteral("Email"));
    field->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    frame.body->addWidget(field);
    auto *cancel = textButton(screenText(ru, "Отмена", "Cancel"), QStringLiteral("family-email-cancel"), content);
    auto *confirm = filledButton(confirmLabel, QStringLiteral("family-email-ok"), content);
    connect(cancel, &QPushButton::clicked, content, [content] { closeAppDialog(content); });
    const auto submit = [content, field] {
        const QString text = field->text().trimmed();
        // Blank input leaves the dialog open, so a caller that gets a value never gets an empty
        // one. The button and the Enter key share this check.
        if (!text.isEmpty()) {
            closeAppDialog(content, text);
        }
    };
    connect(confirm, &QPushButton::clicked, content, submit);
    connect(field, &QLineEdit::returnPressed, content, submit);
    frame.actions->addWidget(cancel);
    frame.actions->addWidget(confirm);
    // The task is started here and awaited below, because the field can take the focus only once
    // the dialog has been put on screen.
    auto dialog = showAppDialogFor<QString>(this, content);
    field->setFocus();
    co_return co_await std::move(dialog);
}

// ---------------------------------------------------------------------------
// Actions

QCoro::Task<void> DevicesAndFamilyScreen::_createFamily()
{
    Mutation action = [this]() -> QCoro::Task<std::optional<FamilySnapshot>> { co_return co_await _api.create(); };
    std::optional<QString> text = screenText(_isRu(), "Семья создана.", "Family created.");
    // Started in a statement of its own: g++ 12 destroys the temporaries of a
    // co_await expression twice, and with them what they hold.
    auto running = _mutate(std::move(action), std::move(text));
    co_await std::move(running);
}

// Does not go through _mutate(): the answer to the invitation is not used as the family, so a
// second call reads the family again. The busy flag, the error and the redraws follow the same
// pattern as there.
QCoro::Task<void> DevicesAndFamilyScreen::_inviteMember()
{
    MountedGuard guard(this);
    const bool ru = _isRu();
    auto asking = _askForText(screenText(ru, "Создать приглашение", "Create invitation"),
                              screenText(ru, "Пригласить участника", "Invite member"));
    const std::optional<QString> email = co_await std::move(asking);
    // _busy is looked at only after the dialog, since another action may have begun while it was
    // open. It also has to be read after mounted(), because it is a member of the screen.
    if (!guard.mounted() || !email || _busy) {
        co_return;
    }
    _busy = true;
    _error.reset();
    _redraw();
    try {
        auto inviting = _api.invite(*email);
        co_await std::move(inviting);
        if (!guard.mounted()) {
            co_return;
        }
        FamilySnapshot snapshot = co_await _api.getMine();
        if (!guard.mounted()) {
            co_return;
        }
        _snapshot = std::move(snapshot);
        // The new member card is drawn before the snack bar tells of the invitation.
        _redraw();
        const QString shown = wrappableAddress(*email);
        _showSnackBar(_isRu() ? QStringLiteral("Приглашение появится в аккаунте ") + shown + QLatin1Char('.')
                              : fill("The invitation will appear in {0}’s account.", {shown}));
    } catch (const BackendApiException &error) {
        if (guard.mounted()) {
            _error = familyErrorText(error, _isRu());
            _redraw();
            _showSnackBar(*_error);
        }
    } catch (...) {
        // A malformed answer: the busy state ends, the screen shows nothing of it.
        qCWarning(lcFamilyScreen) << "Invitation failed:" << detail::describeException(std::current_exception());
    }
    if (guard.mounted()) {
        _busy = false;
        _redraw();
    }
}

// The id and the address are taken by value, because the member record they came from may be
// replaced while the question is open.
QCoro::Task<void> DevicesAndFamilyScreen::_removeMember(QString id, QString email)
{
    MountedGuard guard(this);
    const QString shown = wrappableAddress(email);
    const QString question = _isRu() ? QStringLiteral("Удалить ") + shown + QStringLiteral(" из семьи?")
                                     : fill("Remove {0} from the family?", {shown});
    auto asking = _confirm(question);
    // The order of the two conditions matters: the wait is over before mounted() is asked, so it
    // tells the state after the answer.
    if (!co_await std::move(asking) || !guard.mounted()) {
        co_return;
    }
    Mutation action = [this, id]() -> QCoro::Task<std::optional<FamilySnapshot>> {
        auto removing = _api.removeMember(id);
        co_return co_await std::move(removing);
    };
    std::optional<QString> text = screenText(_isRu(), "Участник удалён.", "Member removed.");
    // Started in a statement of its own: g++ 12 destroys the temporaries of a
    // co_await expression twice, and with them what they hold.
    auto running = _mutate(std::move(action), std::move(text));
    co_await std::move(running);
}

QCoro::Task<void> DevicesAndFamilyScreen::_closeFamily()
{
    MountedGuard guard(this);
    auto asking = _confirm(screenText(_isRu(), "Закрыть семью? Все участники потеряют семейный доступ.",
                                     "Close the family? All members will lose family access."));
    if (!co_await std::move(asking) || !guard.mounted()) {
        co_return;
    }
    // The call gives no family back, so the action returns no value and the page changes to the
    // card for users without a family.
    Mutation action = [this]() -> QCoro::Task<std::optional<FamilySnapshot>> {
        co_await _api.close();
        co_return std::nullopt;
    };
    // Left empty, so no snack bar is shown; the changed page is the answer to the user.
    std::optional<QString> text;
    // Started in a statement of its own: g++ 12 destroys the temporaries of a
    // co_await expression twice, and with them what they hold.
    auto running = _mutate(std::move(action), std::move(text));
    co_await std::move(running);
}

// Like closing, this ends with an empty snapshot, and the limit card and the invitations stay on
// the page.
QCoro::Task<void> DevicesAndFamilyScreen::_leaveFamily()
{
    MountedGuard guard(this);
    auto asking = _confirm(screenText(_isRu(), "Выйти из семьи?", "Leave this family?"));
    if (!co_await std::move(asking) || !guard.mounted()) {
        co_return;
    }
    Mutation action = [this]() -> QCoro::Task<std::optional<FamilySnapshot>> {
        co_await _api.leave();
        co_return std::nullopt;
    };
    std::optional<QString> text;
    // Started in a statement of its own: g++ 12 destroys the temporaries of a
    // co_await expression twice, and with them what they hold.
    auto running = _mutate(std::move(action), std::move(text));
    co_await std::move(running);
}

QCoro::Task<void> DevicesAndFamilyScreen::_acceptInvitation(QString id, QString ownerEmail)
{
    MountedGuard guard(this);
    const QString shown = wrappableAddress(ownerEmail);
    const QString question = _isRu() ? QStringLiteral("Присоединиться к семье ") + shown + QLatin1Char('?')
                                     : fill("Join {0}’s family?", {shown});
    auto asking = _confirm(question);
    if (!co_await std::move(asking) || !guard.mounted()) {
        co_return;
    }
    Mutation action = [this, id]() -> QCoro::Task<std::optional<FamilySnapshot>> {
        auto accepting = _api.acceptById(id);
        co_return co_await std::move(accepting);
    };
    std::optional<QString> text = screenText(_isRu(), "Приглашение принято.", "Invitation accepted.");
    // Started in a statement of its own: g++ 12 destroys the temporaries of a
    // co_await expression twice, and with them what they hold.
    auto running = _mutate(std::move(action), std::move(text));
    co_await std::move(running);
    if (guard.mounted()) {
        // _mutate() replaces the family but not _incoming. This load is what takes the answered
        // invitation off the page.
        co_await _load(false);
    }
}

QCoro::Task<void> DevicesAndFamilyScreen::_declineInvitation(QString id)
{
    MountedGuard guard(this);
    auto asking = _confirm(screenText(_isRu(), "Отклонить приглашение?", "Decline invitation?"));
    if (!co_await std::move(asking) || !guard.mounted()) {
        co_return;
    }
    // _mutate() stores whatever the action returns, so returning no value would make the user's
    // present family vanish from the page. The snapshot is copied into the lambda for that reason.
    Mutation action = [this, id, shown = _snapshot]() -> QCoro::Task<std::optional<FamilySnapshot>> {
        auto declining = _api.decline(id);
        co_await std::move(declining);
        co_return shown; // the family shown stays
    };
    std::optional<QString> text = screenText(_isRu(), "Приглашение отклонено.", "Invitation declined.");
    // Started in a statement of its own: g++ 12 destroys the temporaries of a
    // co_await expression twice, and with them what they hold.
    auto running = _mutate(std::move(action), std::move(text));
    co_await std::move(running);
    if (guard.mounted()) {
        co_await _load(false);
    }
}

// Moves one member's share of the common limit by one step. The starting value is the one drawn on
// the card, and the step is 1 or -1. From 1, a step down gives 0, which clears the allocation
// instead of setting it to zero.
QCoro::Task<void> DevicesAndFamilyScreen::_changeAllocation(QString id, int allocation, int step)
{
    const int next = allocation + step;
    // The same bounds as those that disable the two buttons, checked again here before anything is
    // sent.
    if (next < 0 || next > LocalCustomPlanConfig::kMaxDevicesPerUser) {
        co_return;
    }
    // Only a raise is held back by the common limit. With a limit of 5 and shares of 2 and 3, a
    // further raise is refused with a message, while a step down still goes through and makes
    // room.
    if (step > 0 && _allocatedTotal() >= _sharedLimit()) {
        _showSnackBar(screenText(_isRu(), "Общий лимит подключений уже распределён.",
                                "The shared connection limit is fully allocated."));
        co_return;
    }
    Mutation action = [this, id, next]() -> QCoro::Task<std::optional<FamilySnapshot>> {
        if (next > 0) {
            auto setting = _api.setAllocation(id, next);
            co_return co_await std::move(setting);
        }
        auto clearing = _api.clearAllocation(id);
        co_return co_await std::move(clearing);
    };
    std::optional<QString> text;
    // Started in a statement of its own: g++ 12 destroys the temporaries of a
    // co_await expression twice, and with them what they hold.
    auto running = _mutate(std::move(action), std::move(text));
    co_await std::move(running);
}

// ---------------------------------------------------------------------------
// Layout

void DevicesAndFamilyScreen::_redraw()
{
    if (isDisposed(this)) {
        return;
    }
    const bool ru = _isRu();
    if (auto *bar = findChild<ScreenAppBar *>()) {
        bar->title()->setFullText(screenText(ru, "Устройства и семья", "Devices and family"));
        bar->backButton()->setAccessibleName(screenText(ru, "Назад", "Back"));
    }
    // Set before the early return below, so the button is disabled during a loud load too.
    _refresh->setEnabled(!_loading && !_busy);
    _refresh->setAccessibleName(screenText(ru, "Обновить", "Refresh"));
    _refresh->setToolTip(_refresh->accessibleName());
    _refresh->setStyleSheet(QStringLiteral("QToolButton { color: %1; font-size: 20px; border: none; padding: 4px 8px; }"
                                           " QToolButton:disabled { color: %2; }")
                                .arg(cssColor(activeAppTheme().bodyLarge), cssColor(activeAppTheme().divider)));
    // The earlier page stays in the scroll area, hidden behind the loading view, until the load
    // has ended and the next redraw replaces it.
    if (_loading) {
        _body->setCurrentIndex(0);
        return;
    }
    // Read before the old page is taken out, as the scroll bar loses its range with it. It is put
    // back after the new page is set, so a redraw does not throw the reader to the top; Qt limits
    // it to the new range if the page became shorter.
    const int position = _scroll->verticalScrollBar()->value();
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("family-page"));
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);
    if (_error) {
        column->addWidget(_buildErrorCard());
    }
    column->addWidget(_buildLimitCard());
    for (int i = 0; i < _incoming.size(); ++i) {
        column->addWidget(_buildInvitationCard(_incoming[i], i));
    }
    if (!_snapshot) {
        column->addWidget(_buildNoFamilyCard());
    } else {
        column->addWidget(_buildSummaryCard());
        auto *members = new QVBoxLayout;
        members->setSpacing(10);
        for (const FamilyMemberRecord &member : _liveMembers()) {
            members->addWidget(_buildMemberCard(member));
        }
        column->addLayout(members);
    }
    // Takes up the free height, so that on a short page the cards keep their own height instead of
    // being stretched over the window.
    column->addStretch(1);
    // The old page may hold the button whose click asked for this redraw.
    if (QWidget *old = _scroll->takeWidget()) {
        // takeWidget() has passed the ownership to this method. If setWidget() met the old page
        // still in place, it would delete it on the spot.
        old->deleteLater();
    }
    _scroll->setWidget(page);
    _scroll->verticalScrollBar()->setValue(position);
    _body->setCurrentIndex(1);
}

QWidget *DevicesAndFamilyScreen::_buildErrorCard()
{
    const AppTheme &theme = activeAppTheme();
    QColor pale = theme.error;
    pale.setAlphaF(0.14f);
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("family-error-card"));
    // The rules are bound to the object name because a QLabel is a QFrame too: a plain QFrame rule
    // would draw the border and the pale ground around each label in the card as well.
    card->setStyleSheet(QStringLiteral("QFrame#family-error-card { background: %1; border: 1px solid %2; border-radius: 20px; }"
                                       " QFrame#family-error-card QLabel, QFrame#family-error-card QToolButton"
                                       " { color: %2; background: transparent; border: none; }")
                            .arg(cssColor(pale), cssColor(theme.error)));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 8, 12);
    auto *icon = plainLabel(QStringLiteral("\u26A0"), card);
    icon->setWordWrap(false);
    setLabelFont(icon, 18, true);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(plainLabel(_error.value_or(QString()), card, QStringLiteral("family-error-text")), 1);
    auto *retry = new QToolButton(card);
    retry->setObjectName(QStringLiteral("family-error-retry"));
    retry->setText(QStringLiteral("\u21BB"));
    retry->setAccessibleName(screenText(_isRu(), "Обновить", "Refresh"));
    // A loud load, which clears _error first. The card is gone if the load succeeds and comes back
    // with the new text if it fails.
    connect(retry, &QToolButton::clicked, this, [this] { _startLoad(false); });
    row->addWidget(retry, 0, Qt::AlignTop);
    return card;
}

QWidget *DevicesAndFamilyScreen::_buildLimitCard()
{
    const bool ru = _isRu();
    QFrame *card = sectionCard(QStringLiteral("family-limit-card"), activeAppTheme());
    auto *title = plainLabel(QStringLiteral("Family Premium"), card, QStringLiteral("family-limit-title"));
    setLabelFont(title, 20, true);
    card->layout()->addWidget(title);
    QString line;
    // Without a configuration the limit helpers give 0, so the card says that the limit is
    // unavailable rather than showing a limit of zero.
    if (!_familyConfig()) {
        line = screenText(ru, "Данные о лимите недоступны.", "Limit information is unavailable.");
    } else if (_deviceMode() == LocalFamilyDeviceMode::sharedTotal) {
        line = ru ? QStringLiteral("Общий лимит: %1 одновременных VPN-подключений").arg(_sharedLimit())
                  : fill("Shared limit: {0} simultaneous VPN connections", {_sharedLimit()});
    } else {
        line = ru ? QStringLiteral("Лимит на аккаунт: %1 одновременных VPN-подключений").arg(_perUserLimit())
                  : fill("Per-account limit: {0} simultaneous VPN connections", {_perUserLimit()});
    }
    card->layout()->addWidget(plainLabel(line, card, QStringLiteral("family-limit-line")));
    auto *note = plainLabel(screenText(ru, "Лимит относится к одновременным подключениям. Сохранённых устройств может быть больше.",
                                      "The limit applies to simultaneous connections. More devices may be saved."),
                            card, QStringLiteral("family-limit-note"));
    setLabelFont(note, 12, false);
    card->layout()->addWidget(note);
    return card;
}

// The index goes into the object names, which keeps them distinct when several invitations are on
// the page.
QWidget *DevicesAndFamilyScreen::_buildInvitationCard(const IncomingFamilyInvitation &invitation, int index)
{
    const bool ru = _isRu();
    QFrame *card = sectionCard(QStringLiteral("family-invitation-%1").arg(index), activeAppTheme());
    auto *title = plainLabel(screenText(ru, "Приглашение в семью", "Family invitation"), card);
    setLabelFont(title, 16, true);
    card->layout()->addWidget(title);
    // Wrapped, not cut: the card (and with it the page) keeps the window's width.
    auto *ownerLabel = new FittedLabel(invitation.ownerEmail, 0, Qt::ElideRight, card);
    ownerLabel->setObjectName(QStringLiteral("family-invitation-owner-%1").arg(index));
    card->layout()->addWidget(ownerLabel);
    auto *row = new QHBoxLayout;
    auto *accept = filledButton(screenText(ru, "Принять", "Accept"), QStringLiteral("family-invitation-accept-%1").arg(index), card);
    auto *decline = outlinedButton(screenText(ru, "Отклонить", "Decline"),
                                   QStringLiteral("family-invitation-decline-%1").arg(index), card);
    accept->setEnabled(!_busy);
    decline->setEnabled(!_busy);
    // The id and the address are copied into the handler: the invitation is an element of
    // _incoming, and a load can replace that list while the button or its question is still there.
    connect(accept, &QPushButton::clicked, this, [this, id = invitation.member.id, owner = invitation.ownerEmail] {
        _start(_acceptInvitation(id, owner), "accept");
    });
    connect(decline, &QPushButton::clicked, this,
            [this, id = invitation.member.id] { _start(_declineInvitation(id), "decline"); });
    row->addWidget(accept, 1);
    row->addWidget(decline, 1);
    static_cast<QVBoxLayout *>(card->layout())->addLayout(row);
    return card;
}

QWidget *DevicesAndFamilyScreen::_buildNoFamilyCard()
{
    const bool ru = _isRu();
    QFrame *card = sectionCard(QStringLiteral("family-none-card"), activeAppTheme());
    auto *title = plainLabel(screenText(ru, "Семья не создана", "No family yet"), card, QStringLiteral("family-none-title"));
    setLabelFont(title, 20, true);
    card->layout()->addWidget(title);
    card->layout()->addWidget(plainLabel(
        screenText(ru, "Владелец Family Premium приглашает по email. Входящие приглашения можно принять или отклонить здесь.",
                  "A Family Premium owner invites by email. Accept or decline incoming invitations here."),
        card));
    auto *create = filledButton(QStringLiteral("+  ") + screenText(ru, "Создать семью", "Create family"),
                                QStringLiteral("family-create"), card);
    // Not tied to the plan or its limits. If the backend refuses, its exception is turned into
    // text in _mutate() and shown on the page.
    create->setEnabled(!_busy);
    connect(create, &QPushButton::clicked, this, [this] { _start(_createFamily(), "create"); });
    card->layout()->addWidget(create);
    auto *plans = textButton(screenText(ru, "Открыть тарифы", "Open plans"), QStringLiteral("family-open-plans"), card);
    connect(plans, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a screen made without a handler simply does
        // nothing here.
        if (_onOpenPlans) {
            _onOpenPlans();
        }
    });
    card->layout()->addWidget(plans);
    return card;
}

QWidget *DevicesAndFamilyScreen::_buildSummaryCard()
{
    const bool ru = _isRu();
    const AppTheme &theme = activeAppTheme();
    const bool owner = _isOwner();
    const bool locked = _isCompositionLocked();
    // Counted from the same list as the member cards below, so the number and the cards agree.
    const int count = int(_liveMembers().size());
    QFrame *card = sectionCard(QStringLiteral("family-summary-card"), theme);
    auto *layout = static_cast<QVBoxLayout *>(card->layout());
    auto *header = new QHBoxLayout;
    auto *icon = plainLabel(QStringLiteral("\u2302"), card);
    icon->setWordWrap(false);
    setLabelFont(icon, 22, true);
    icon->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(theme.primary)));
    header->addWidget(icon);
    auto *title = plainLabel(owner ? screenText(ru, "Вы владелец семьи", "You own this family")
                                   : screenText(ru, "Вы участник семьи", "You are a family member"),
                             card, QStringLiteral("family-summary-title"));
    setLabelFont(title, 20, true);
    header->addWidget(title, 1);
    layout->addLayout(header);
    const int limit = _accountsLimit();
    // A limit of 0 means that it is unknown, and only the count is shown: "Accounts: 3" and not "3
    // of 0".
    const QString accounts = limit <= 0 ? (ru ? QStringLiteral("Аккаунтов: %1").arg(count) : fill("Accounts: {0}", {count}))
                                        : (ru ? QStringLiteral("Аккаунтов: %1 из %2").arg(count).arg(limit)
                                              : fill("Accounts: {0} of {1}", {count, limit}));
    layout->addWidget(plainLabel(accounts, card, QStringLiteral("family-summary-accounts")));
    auto *note = plainLabel(screenText(ru, "После трёх добавлений за сутки новые добавления доступны через 24 часа.",
                                      "After three additions within 24 hours, new additions pause for 24 hours."),
                            card);
    setLabelFont(note, 12, false);
    layout->addWidget(note);
    if (locked) {
        // The date is dereferenced without a check of its own, which relies on
        // isCompositionLocked() being true only when a date is set.
        const QString when = formatFamilyDateTime(*_snapshot->family.compositionLockedUntil);
        auto *lock = plainLabel(ru ? QStringLiteral("Добавление участников доступно после ") + when + QLatin1Char('.')
                                   : fill("Adding members is available after {0}.", {when}),
                                card, QStringLiteral("family-summary-lock"));
        lock->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(theme.primary)));
        layout->addWidget(lock);
    }
    if (owner) {
        auto *row = new QHBoxLayout;
        auto *invite = filledButton(QStringLiteral("+  ") + screenText(ru, "Пригласить", "Invite"),
                                    QStringLiteral("family-invite"), card);
        // With 5 accounts of 5 the button is off, and with an unknown limit of 0 it is off too,
        // since no count is below 0. When a lock ends, the redraw from the unlock timer enables it
        // again.
        invite->setEnabled(!locked && count < limit && !_busy);
        connect(invite, &QPushButton::clicked, this, [this] { _start(_inviteMember(), "invite"); });
        auto *close = outlinedButton(QStringLiteral("\u2715  ") + screenText(ru, "Закрыть", "Close"),
                                     QStringLiteral("family-close"), card);
        close->setEnabled(!_busy);
        connect(close, &QPushButton::clicked, this, [this] { _start(_closeFamily(), "close"); });
        row->addWidget(invite, 1);
        row->addWidget(close, 1);
        layout->addLayout(row);
    } else {
        auto *leave = outlinedButton(QStringLiteral("\u21E5  ") + screenText(ru, "Выйти из семьи", "Leave family"),
                                     QStringLiteral("family-leave"), card);
        leave->setEnabled(!_busy);
        // Offered to those who are not the owner; the owner has the close button in its place.
        connect(leave, &QPushButton::clicked, this, [this] { _start(_leaveFamily(), "leave"); });
        layout->addWidget(leave);
    }
    return card;
}

QWidget *DevicesAndFamilyScreen::_buildMemberCard(const FamilyMemberRecord &member)
{
    const bool ru = _isRu();
    const AppTheme &theme = activeAppTheme();
    const bool memberIsOwner = member.role == QLatin1String("OWNER");
    const bool invited = member.status == QLatin1String("INVITED");
    const bool active = member.status == QLatin1String("ACTIVE");
    const auto allocationRecord = _snapshot ? _snapshot->allocationFor(member.id) : std::nullopt;
    // A missing record and a limit of 0 are treated alike: both are shown as no personal
    // allocation, and only the plus button can be used.
    const int allocation = allocationRecord ? allocationRecord->connectionLimit : 0;
    QFrame *card = sectionCard(QStringLiteral("family-member-") + member.id, theme);
    auto *layout = static_cast<QVBoxLayout *>(card->layout());
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(memberIsOwner ? avatar(QStringLiteral("\u2605"), theme.primary, card)
                                 : avatar(invited ? QStringLiteral("\u2709") : QStringLiteral("\u263A"), theme.bodyMedium, card),
                   0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    // A long address is cut in the middle rather than past the card's edge; the
    // whole address is its tooltip.
    auto *email = new FittedLabel(member.email, 1, Qt::ElideMiddle, card);
    email->setObjectName(QStringLiteral("family-member-email"));
    setLabelFont(email, 14, true);
    texts->addWidget(email);
    // The role is looked at before the status, so the owner's card keeps the owner label whatever
    // the status is.
    const QString status = memberIsOwner ? screenText(ru, "Владелец", "Owner") + QStringLiteral(" · ACTIVE")
                           : invited     ? screenText(ru, "Приглашён · ожидает принятия", "Invited · waiting for acceptance")
                                         : screenText(ru, "Участник", "Member") + QStringLiteral(" · ACTIVE");
    texts->addWidget(plainLabel(status, card, QStringLiteral("family-member-status")));
    // The date matters only while the invitation is open, so a member who has joined does not show
    // it.
    if (invited && member.inviteExpiresAt) {
        const QString when = formatFamilyDateTime(*member.inviteExpiresAt);
        texts->addWidget(plainLabel(ru ? QStringLiteral("Истекает: ") + when : fill("Expires: {0}", {when}), card,
                                    QStringLiteral("family-member-expires")));
    }
    row->addLayout(texts, 1);
    // The owner may remove members and withdraw open invitations this way, but gets no button on
    // the owner's own card.
    if (_isOwner() && !memberIsOwner) {
        auto *remove = new QToolButton(card);
        remove->setObjectName(QStringLiteral("family-member-remove"));
        remove->setText(QStringLiteral("\u2716"));
        remove->setAccessibleName(screenText(ru, "Удалить", "Remove"));
        remove->setEnabled(!_busy);
        remove->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; font-size: 16px; padding: 4px; }")
                                  .arg(cssColor(theme.error)));
        // Copies again, and here they are essential: the member is a reference into the temporary
        // list that _redraw() loops over, which is gone long before a click.
        connect(remove, &QToolButton::clicked, this, [this, id = member.id, email = member.email] {
            _start(_removeMember(id, email), "remove");
        });
        row->addWidget(remove, 0, Qt::AlignTop);
    }
    layout->addLayout(row);

    // Shares exist only where the family draws on one common limit, and only for members who have
    // joined. In the per-account mode the row is left out.
    if (_deviceMode() == LocalFamilyDeviceMode::sharedTotal && active) {
        const bool mayAllocate = _isOwner() && active && _familyConfig() && !_busy;
        auto *allocationRow = new QHBoxLayout;
        allocationRow->addWidget(plainLabel(allocation > 0 ? (ru ? QStringLiteral("Выделено подключений: %1").arg(allocation)
                                                                 : fill("Allocated connections: {0}", {allocation}))
                                                           : screenText(ru, "Персональный лимит не задан", "No personal allocation"),
                                            card, QStringLiteral("family-member-allocation")),
                                 1);
        const QString id = member.id;
        // The handlers keep the allocation as it was drawn. That stays right because a finished
        // action redraws the page with new buttons, and the old ones are disabled while it runs.
        std::function<void()> lower = [this, id, allocation] { _start(_changeAllocation(id, allocation, -1), "allocation"); };
        std::function<void()> raise = [this, id, allocation] { _start(_changeAllocation(id, allocation, 1), "allocation"); };
        auto *minus = new StepperButton(QString(QChar(0x2212)), mayAllocate && allocation > 0, std::move(lower), card);
        minus->setObjectName(QStringLiteral("family-member-allocation-minus"));
        // The total is that of the whole family, so with a shared limit of 5 fully given out the
        // plus is off on each card, although this member may be far below the personal maximum.
        // The minus stays usable wherever something is allocated.
        const bool canRaise =
            mayAllocate && allocation < LocalCustomPlanConfig::kMaxDevicesPerUser && _allocatedTotal() < _sharedLimit();
        auto *plus = new StepperButton(QStringLiteral("+"), canRaise, std::move(raise), card);
        plus->setObjectName(QStringLiteral("family-member-allocation-plus"));
        allocationRow->addWidget(minus);
        allocationRow->addWidget(plus);
        layout->addLayout(allocationRow);
    }
    return card;
}

} // namespace tovra
