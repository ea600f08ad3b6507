#pragma once

#include "engine/async/reload_gate.h"
#include "engine/async/scheduler.h"
#include "features/support/data/support_api_service.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tovra {

class FittedLabel;
// One support ticket as a conversation, with a composer for the next message.
// Refreshes quietly every 15 s and after every live-update notice, and scrolls to
// the newest message after every answer. Borrows the support screen's service.
class SupportTicketScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr Milliseconds kRefreshInterval{15000};

    SupportTicketScreen(SupportApiService &service, QString ticketId,
                        std::optional<SupportTicketDetails> initialDetails = std::nullopt, QWidget *parent = nullptr);
    ~SupportTicketScreen() override;

    const std::optional<SupportTicketDetails> &details() const { return _details; }
    bool isLoading() const { return _loading; }
    bool isSending() const { return _sending; }
    bool refreshInFlight() const { return _refreshes.isRunning(); }
    const std::optional<QString> &errorText() const { return _error; }
    // How many times the list was sent to its end (tests).
    int scrollsToEnd() const { return _scrollsToEnd; }

private:
    QCoro::Task<void> _refresh(bool silent = false);
    // The ticket's own part of a refresh; false when the screen went away.
    QCoro::Task<bool> _fetchTicket(bool silent);
    void _onLiveTicket();
    QCoro::Task<void> _sendMessage();
    void _scrollToBottom();

    void _redraw();
    void _buildConversation();
    void _buildComposer();
    void _adjustComposerHeight();

    SupportApiService &_service;
    QString _ticketId;
    std::optional<SupportTicketDetails> _details;
    Timer _refreshTimer;
    bool _loading = false;
    bool _sending = false;
    ReloadGate _refreshes;
    std::optional<QString> _error;
    int _scrollsToEnd = 0;

    FittedLabel *_title;
    QToolButton *_back;
    QToolButton *_refreshButton;
    QWidget *_banner;
    QLabel *_bannerText;
    QVBoxLayout *_conversationSlot;
    QWidget *_conversation = nullptr;
    QPointer<QScrollArea> _list;
    const SupportTicketDetails *_shownDetails = nullptr;
    bool _conversationStale = true;
    QWidget *_composerStrip;
    QWidget *_closedNotice;
    QWidget *_composerRow;
    QPlainTextEdit *_composer;
    QPushButton *_send;
};

} // namespace tovra
