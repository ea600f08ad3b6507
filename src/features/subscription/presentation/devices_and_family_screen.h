#pragma once

#include "engine/async/reload_gate.h"
#include "engine/async/scheduler.h"
#include "engine/change_notifier.h"
#include "features/subscription/data/family_api_service.h"
#include "features/subscription/data/local_access_state.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace tovra {

// The full-page devices and family screen: the family plan's connection limit,
// invitations addressed to the user, and the family itself: create, invite,
// remove, allocate connections, close or leave.
class DevicesAndFamilyScreen : public QWidget {
    Q_OBJECT
public:
    // `onOpenPlans` shows the plans (the screen stays open). `liveUpdates` is the
    // account's change feed: each of its notifications reloads the family quietly.
    explicit DevicesAndFamilyScreen(std::function<void()> onOpenPlans, ChangeNotifier *liveUpdates = nullptr,
                                    QWidget *parent = nullptr);
    ~DevicesAndFamilyScreen() override;

    bool isLoading() const { return _loading; }
    bool isBusy() const { return _busy; }
    // A load, shown or quiet, runs (another one asked for now is dropped).
    bool isLoadInFlight() const { return _loads.isRunning(); }
    const std::optional<QString> &errorText() const { return _error; }
    const std::optional<FamilySnapshot> &snapshot() const { return _snapshot; }
    // When the unlock timer fires on the scheduler's monotonic clock, if one is armed.
    std::optional<Milliseconds> unlockTimerDueAt() const { return _unlockDueAt; }

private:
    using Mutation = std::function<QCoro::Task<std::optional<FamilySnapshot>>()>;

    bool _isRu() const;
    std::optional<LocalCustomPlanConfig> _familyConfig() const;
    std::optional<LocalFamilyDeviceMode> _deviceMode() const;
    int _accountsLimit() const;
    int _sharedLimit() const;
    int _perUserLimit() const;
    int _allocatedTotal() const;
    QList<FamilyMemberRecord> _liveMembers() const;
    bool _isOwner() const;
    bool _isCompositionLocked() const;

    QCoro::Task<void> _load(bool silent = false);
    QCoro::Task<void> _mutate(Mutation action, std::optional<QString> successText = std::nullopt);
    void _startLoad(bool silent);
    void _start(QCoro::Task<void> task, const char *name);
    void _onLiveChanged();
    void _scheduleCompositionUnlock();
    void _showSnackBar(const QString &text);

    QCoro::Task<bool> _confirm(QString question);
    QCoro::Task<std::optional<QString>> _askForText(QString confirmLabel, QString title);

    QCoro::Task<void> _createFamily();
    QCoro::Task<void> _inviteMember();
    QCoro::Task<void> _removeMember(QString id, QString email);
    QCoro::Task<void> _closeFamily();
    QCoro::Task<void> _leaveFamily();
    QCoro::Task<void> _acceptInvitation(QString id, QString ownerEmail);
    QCoro::Task<void> _declineInvitation(QString id);
    QCoro::Task<void> _changeAllocation(QString id, int allocation, int step);

    void _redraw();
    QWidget *_buildLimitCard();
    QWidget *_buildInvitationCard(const IncomingFamilyInvitation &invitation, int index);
    QWidget *_buildNoFamilyCard();
    QWidget *_buildSummaryCard();
    QWidget *_buildMemberCard(const FamilyMemberRecord &member);
    QWidget *_buildErrorCard();

    std::function<void()> _onOpenPlans;
    LocalAccessState *_accessState;
    FamilyApiService _api;
    std::optional<FamilySnapshot> _snapshot;
    QList<IncomingFamilyInvitation> _incoming;
    QString _userId;
    QString _userIdentifier;
    bool _loading = true;
    bool _busy = false;
    ReloadGate _loads;
    std::optional<QString> _error;
    Timer _unlockTimer;
    std::optional<Milliseconds> _unlockDueAt;

    QToolButton *_refresh;
    QStackedWidget *_body;
    QScrollArea *_scroll;
};

} // namespace tovra
