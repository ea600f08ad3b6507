#pragma once

#include "features/support/data/support_models.h"
#include "shared/widgets/screen_text.h"

#include <QColor>
#include <QMetaType>
#include <QWidget>

#include <exception>
#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace tovra {

struct AppTheme;

// The user text of any failure of a support call; never the backend's own words.
QString supportFriendlyError(std::exception_ptr error, bool ru);
// 05.03.2026 09:07 (the time as given, not converted).
QString supportFormatDate(const QDateTime &time);
QString supportCategoryLabel(const QString &category, bool ru);
QString supportStatusLabel(SupportTicketStatus status, bool ru);

// The container colours the support screens mix from the active theme, which has
// no such roles; every other colour they draw with is the theme's own.
struct SupportPalette {
    QColor primaryContainer;   // the user's messages
    QColor secondaryContainer; // the system's
    QColor highestContainer;   // support's, and the error banner
    static SupportPalette current();
};

// The pill with the ticket's status.
QLabel *makeSupportStatusChip(SupportTicketStatus status, bool ru, QWidget *parent);

// The Tickets/FAQ tab bar drawn as the app's segmented choice: the chosen tab
// in the accent fill, the other on the page, inside an outlined box.
QString supportTabBarStyle(const AppTheme &theme);
// The new-ticket category box drawn as the app's text fields.
QString supportCategoryBoxStyle(const AppTheme &theme);

// Centred: an icon, the message and an outlined retry button.
class SupportErrorView : public QWidget {
    Q_OBJECT
public:
    SupportErrorView(const QString &message, const QString &retryLabel, std::function<void()> onRetry,
                     QWidget *parent = nullptr);
};

struct CreateTicketInput {
    QString subject;
    QString message;
    QString category;
};

// A ticket the backend did not take: what the user had typed and the text of why.
struct CreateTicketFailure {
    CreateTicketInput unsent;
    QString error;
};

// The new-ticket dialog's content; closes its dialog with a CreateTicketInput.
class CreateTicketDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSubjectLimit = 160;
    static constexpr int kMessageLimit = 10000;
    static const QStringList &categories();

    CreateTicketDialog(bool ru, const QString &initialSubject, const QString &initialMessage,
                       QWidget *parent = nullptr);

    QString category() const { return _category; }
    // Validates and, when both checks pass, closes the dialog with the input.
    void send();
    // Fills the form with what was typed for a ticket that could not be created
    // and says why above it.
    void restore(const CreateTicketFailure &failure);

private:
    class FormScroll;

    bool _ru;
    FormScroll *_scroll;
    QString _category = QStringLiteral("GENERAL");
    QLabel *_failure;
    QComboBox *_categoryBox;
    QLineEdit *_subject;
    QLabel *_subjectCounter;
    QLabel *_subjectError;
    QPlainTextEdit *_message;
    QLabel *_messageCounter;
    QLabel *_messageError;
    // The characters each field holds, as its counter shows them.
    qsizetype _subjectCount = 0;
    qsizetype _messageCount = 0;
};

// Shows the dialog in the window of `host`; nothing when cancelled or dismissed.
// After a `failure` it opens filled in with what the user typed then.
QCoro::Task<std::optional<CreateTicketInput>> showCreateTicketDialog(QWidget *host, bool ru, QString initialSubject,
                                                                     QString initialMessage,
                                                                     std::optional<CreateTicketFailure> failure = std::nullopt);

} // namespace tovra

Q_DECLARE_METATYPE(tovra::CreateTicketInput)
