#pragma once

#include "core/api/backend_client_profiles.h"
#include "engine/async/reload_gate.h"
#include "features/support/data/support_api_service.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTabBar;
class QToolButton;
class QVBoxLayout;

namespace tovra {

class FittedLabel;
class LazyColumn;

// The support centre: the user's tickets and the common questions, and the way
// to a new ticket. Reloads its list quietly after every live-update notice.
class SupportScreen : public QWidget {
    Q_OBJECT
public:
    // `ticketId` (any text, the empty one too) opens that ticket after the first
    // frame; otherwise a non-empty `initialMessage` opens the new-ticket dialog.
    explicit SupportScreen(QString initialSubject = {}, QString initialMessage = {},
                           std::optional<QString> ticketId = std::nullopt,
                           BackendHttpClientOptions http = backendClientOptions(BackendClientProfile::standard),
                           QWidget *parent = nullptr);
    ~SupportScreen() override;

    void selectTab(int index);
    int currentTab() const;
    const QList<SupportTicket> &tickets() const { return _tickets; }
    bool isLoading() const { return _loading; }
    bool loadInFlight() const { return _loads.isRunning(); }
    const std::optional<QString> &errorText() const { return _error; }
    SupportApiService &service() { return *_service; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<void> _loadTickets(bool silent = false);
    // The list's own part of a load; false when the screen went away.
    QCoro::Task<bool> _fetchTickets(bool silent);
    void _onLiveTickets();
    QCoro::Task<void> _openTicket(QString ticketId, std::optional<SupportTicketDetails> initialDetails = std::nullopt);
    QCoro::Task<void> _createTicket();
    void _showWorkingSnackBar(const QString &text);
    void _showErrorSnackBar(const QString &text);

    void _redraw();
    void _paintTabIcons();
    void _redrawTicketsTab();
    QWidget *_buildTicketsTab();
    void _fillTicketList();
    QWidget *_buildFaqView();
    void _placeFloatingButton();

    QString _initialSubject;
    QString _initialMessage;
    std::optional<QString> _ticketId;
    std::unique_ptr<BackendHttpClient> _http;
    std::unique_ptr<SupportApiService> _service;
    QList<SupportTicket> _tickets;
    bool _loading = true;
    ReloadGate _loads;
    std::optional<QString> _error;

    FittedLabel *_title;
    QToolButton *_back;
    QToolButton *_refresh;
    QTabBar *_tabs;
    QStackedWidget *_pages;
    QVBoxLayout *_ticketsSlot;
    QWidget *_ticketsContent = nullptr;
    // While the tab shows the list: kept over reloads, with only its cards made anew.
    QScrollArea *_ticketList = nullptr;
    LazyColumn *_ticketCards = nullptr;
    QWidget *_faqPage;
    QPushButton *_newTicket;
    QMetaObject::Connection _snackBarWatch;
};

// The list's card of one ticket: its subject and message in at most two lines each.
QWidget *makeSupportTicketCard(const SupportTicket &ticket, bool ru, std::function<void()> onTap,
                               QWidget *parent = nullptr);

} // namespace tovra
