/*
 * Gives the support screens their shared texts, colours and small widgets, and the dialog in which
 * a user writes a new ticket. The free functions turn errors, dates, categories and statuses into
 * display text or style sheets, from their arguments and the active theme. A new ticket starts in
 * showCreateTicketDialog, which builds the dialog, refills it through restore after a failed
 * attempt, and awaits the input that send hands over on closing. Both text fields are held to
 * their limits twice: a key filter turns away keys in a full field, and the change handlers cut
 * whatever still gets through. The two share cached character counts, which have to be refreshed
 * after each change.
 */
#include "features/support/presentation/support_views.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "core/api/backend_api_exception.h"
#include "core/api/format_exception.h"
#include "core/text/grapheme_text.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/theme_roles.h"
#include "features/settings/data/local_settings_state.h"
#include "shared/widgets/app_glyph.h"
#include "shared/widgets/themed_style.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QPointer>
#include <QTimer>
#include <QWheelEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace tovra {

// Sorts the error by rethrowing it and catching it by type. The text of the exception itself is
// not shown: the user gets one of the fixed sentences, and a null pointer or an unlisted type ends
// at the general one on the last line.
QString supportFriendlyError(std::exception_ptr error, bool ru)
{
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const BackendApiException &e) {
        const QString &code = e.code();
        if (code == QLatin1String("AUTH_SESSION_REQUIRED") || code == QLatin1String("AUTH_SESSION_EXPIRED")) {
            return screenText(ru, "Сессия истекла. Войдите в аккаунт заново.",
                               "Your session has expired. Please sign in again.");
        }
        if (code == QLatin1String("SUPPORT_TICKET_CLOSED")) {
            return screenText(ru, "Это обращение уже закрыто.", "This support ticket is already closed.");
        }
        if (code == QLatin1String("SUPPORT_TICKET_NOT_FOUND")) {
            return screenText(ru, "Обращение не найдено.", "Support ticket was not found.");
        }
        if (code == QLatin1String("NETWORK_TIMEOUT")) {
            return screenText(ru, "Сервер поддержки не ответил вовремя. Повторите попытку.",
                               "The support server timed out. Please try again.");
        }
        if (code == QLatin1String("NETWORK_ERROR")) {
            return screenText(ru, "Нет соединения с сервером поддержки.", "Could not reach the support server.");
        }
        // A backend error with a code not listed above still gets a support-specific sentence
        // rather than the general one.
        return screenText(ru, "Не удалось выполнить запрос к поддержке.", "The support request failed.");
    } catch (const FormatException &) {
        return screenText(ru, "Сервер вернул некорректные данные поддержки.", "The support server returned invalid data.");
    } catch (...) {
    }
    return screenText(ru, "Произошла ошибка. Повторите попытку.", "Something went wrong. Please try again.");
}

QString supportFormatDate(const QDateTime &time)
{
    const QDate d = time.date();
    const QTime t = time.time();
    return QStringLiteral("%1.%2.%3 %4:%5")
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.year())
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'));
}

// Compares in upper case, so "payment" and "PAYMENT" give the same label. An unknown or empty
// category reads as the general one, which keeps a category this code does not know displayable.
QString supportCategoryLabel(const QString &category, bool ru)
{
    const QString c = category.toUpper();
    if (c == QLatin1String("CONNECTION")) {
        return screenText(ru, "Подключение", "Connection");
    }
    if (c == QLatin1String("PAYMENT")) {
        return screenText(ru, "Оплата", "Payment");
    }
    if (c == QLatin1String("ACCOUNT")) {
        return screenText(ru, "Аккаунт", "Account");
    }
    if (c == QLatin1String("FAMILY")) {
        return QStringLiteral("Family");
    }
    return screenText(ru, "Общее", "General");
}

QString supportStatusLabel(SupportTicketStatus status, bool ru)
{
    switch (status) {
    case SupportTicketStatus::open:
        return screenText(ru, "Открыто", "Open");
    case SupportTicketStatus::inProgress:
        return screenText(ru, "В работе", "In progress");
    case SupportTicketStatus::waitingUser:
        return screenText(ru, "Ждёт ответа", "Waiting for you");
    case SupportTicketStatus::closed:
        return screenText(ru, "Закрыто", "Closed");
    }
    // Reached only by a value outside the four statuses. As the switch has no default, a compiler
    // that checks enum switches can point out a status added later without a label.
    return QString();
}

namespace {

// Blends `over` onto `under`: 1.0 gives `over`, 0.0 gives `under`. Fractions are cut, not rounded:
// 255 over 0 at 0.28 is 71.4 and becomes 71. Alpha is ignored and the result is opaque, so it can
// be painted without regard to what lies behind it.
QColor mix(const QColor &over, const QColor &under, double amount)
{
    const auto channel = [&](int a, int b) { return int(a * amount + b * (1.0 - amount)); };
    return QColor(channel(over.red(), under.red()), channel(over.green(), under.green()),
                  channel(over.blue(), under.blue()));
}

} // namespace

// Computed from the active theme on each call and not kept in step with it: a palette held across
// a theme change keeps the old colours until it is asked for again.
SupportPalette SupportPalette::current()
{
    const AppTheme &theme = activeAppTheme();
    SupportPalette p;
    p.primaryContainer = mix(theme.primary, theme.card, 0.28);
    p.secondaryContainer = mix(theme.secondary, theme.card, 0.22);
    p.highestContainer = mix(theme.onSurface, theme.card, 0.08);
    return p;
}

namespace {

QColor statusColour(SupportTicketStatus status)
{
    const AppTheme &theme = activeAppTheme();
    // Covers a status outside the enum, for which the switch below assigns nothing.
    QColor colour = theme.primary;
    switch (status) {
    case SupportTicketStatus::open:
        colour = theme.primary;
        break;
    case SupportTicketStatus::inProgress:
        // The theme has no tertiary role: the secondary one stands in.
        colour = theme.secondary;
        break;
    case SupportTicketStatus::waitingUser:
        colour = theme.secondary;
        break;
    case SupportTicketStatus::closed:
        colour = theme.bodyMedium;
        break;
    }
    // The light theme's accents are too pale for text on white: deepened towards the text colour.
    return theme.dark ? colour : mix(colour, theme.onSurface, 0.55);
}

} // namespace

QString supportTabBarStyle(const AppTheme &theme)
{
    return QStringLiteral("QTabBar { background: transparent; }"
                          " QTabBar::tab { background: transparent; color: %1; border: none; border-radius: 10px;"
                          " padding: 8px 6px; margin: 0px 2px; font-weight: 600; }"
                          " QTabBar::tab:selected { background: %2; color: %3; }")
        .arg(cssColor(theme.bodyLarge), cssColor(theme.primary), cssColor(theme.filledButtonText));
}

// The arguments fill the placeholders in rising order: three colours for %1 to %3, the radius for
// %4, three more colours for %5 to %7. A placeholder used several times, such as %2, is replaced
// everywhere at once. A new value therefore has to be added both in the text and at its place in
// this order.
QString supportCategoryBoxStyle(const AppTheme &theme)
{
    return QStringLiteral("QComboBox { background-color: %1; color: %2; border: 1px solid %3; border-radius: %4px;"
                          " padding: 10px 40px 10px 14px; }"
                          " QComboBox:focus { border: 2px solid %5; }"
                          " QComboBox::drop-down { border: none; width: 0px; }"
                          " QComboBox::down-arrow { image: none; width: 0px; height: 0px; }"
                          " QComboBox QAbstractItemView { background-color: %6; color: %2; border: 1px solid %3;"
                          " selection-background-color: %7; selection-color: %2; outline: none; padding: 4px; }")
        .arg(cssColor(theme.textFieldFill), cssColor(theme.bodyLarge), cssColor(theme.textFieldBorder))
        .arg(AppTheme::kTextFieldRadius)
        .arg(cssColor(theme.textFieldFocusedBorder), cssColor(theme.card),
             cssColor(withAlpha(theme.primary, 0.18)));
}

// Label and colours are fixed at creation, and nothing here updates them: a new status, language
// or theme needs a new chip or a new style. The fill and the border are the text colour at lower
// alpha, so one status colour decides the whole look.
QLabel *makeSupportStatusChip(SupportTicketStatus status, bool ru, QWidget *parent)
{
    auto *chip = new QLabel(supportStatusLabel(status, ru), parent);
    chip->setObjectName(QStringLiteral("supportStatusChip"));
    chip->setTextFormat(Qt::PlainText);
    const QColor colour = statusColour(status);
    chip->setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: %2; border: 1px solid %3;"
                                       " border-radius: 11px; padding: 2px 10px; font-size: 12px; font-weight: 700; }")
                            .arg(cssColor(colour), cssColor(withStyleSheetAlpha(colour, 0.12)), cssColor(withStyleSheetAlpha(colour, 0.35))));
    // Keeps a layout from stretching the chip; it stays as large as its text and padding ask for.
    chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return chip;
}

SupportErrorView::SupportErrorView(const QString &message, const QString &retryLabel, std::function<void()> onRetry,
                                   QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("supportErrorView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    // This stretch and its twin at the end share the spare height equally, which keeps icon,
    // message and button centred as a group.
    layout->addStretch(1);
    auto *icon = new QLabel(this);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(appGlyphPixmap(AppGlyph::cloudOff, activeAppTheme().bodyMedium, 44));
    layout->addWidget(icon);
    auto *text = new QLabel(message, this);
    text->setObjectName(QStringLiteral("supportErrorMessage"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text);
    auto *retry = new QPushButton(retryLabel, this);
    retry->setObjectName(QStringLiteral("supportErrorRetry"));
    retry->setProperty("tovraRole", QStringLiteral("outlined"));
    // The callback is copied into the connection and so lives as long as the button. An empty one
    // is allowed: calling it would throw, hence the test, and the click then does nothing.
    connect(retry, &QPushButton::clicked, this, [onRetry] {
        if (onRetry) {
            onRetry();
        }
    });
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(retry);
    row->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
}

namespace {

// The category box of a scrolling form: the wheel scrolls the form unless the
// box has the keyboard focus, so that scrolling past it never changes the choice.
class FormComboBox final : public QComboBox {
public:
    // QComboBox takes focus from the wheel by default. It would then already have the focus when
    // wheelEvent asks, and the test there would let the choice change; StrongFocus leaves only Tab
    // and a click.
    explicit FormComboBox(QWidget *parent) : QComboBox(parent) { setFocusPolicy(Qt::StrongFocus); }

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        if (hasFocus()) {
            QComboBox::wheelEvent(event);
        } else {
            event->ignore(); // on to the scrolling form
        }
    }
};

// What a field holds after an edit, at most `limit` characters: longer input is
// refused; a field already full keeps what it had, and one that was not (a paste)
// keeps the edit's first characters up to the limit.
QString withinLimit(const QString &accepted, const QString &edited, int limit)
{
    // Counted in graphemes, so an emoji built from several code points uses up one place of the
    // limit.
    if (graphemeCount(edited) <= limit) {
        return edited;
    }
    // With a limit of 5, typing into a full "hello" gives back "hello", while pasting "abcdef"
    // after "hel" gives "helab". A kept text equal to `accepted` thus means the edit was refused,
    // and cursorAfterLimit relies on that.
    return graphemeCount(accepted) == limit ? accepted : graphemeLeft(edited, limit);
}

// Where the cursor stands once an edit was held to the limit: where it stood before
// a refused edit, and no further than the text's end after a cut one.
int cursorAfterLimit(int position, const QString &edited, const QString &kept, const QString &accepted)
{
    // The surplus length is what the refused edit put in before the cursor. Pasting "XY" at 2 into
    // a full "hello" gives "heXYllo" with the cursor at 4, and 4 - (7 - 5) brings it back to 2.
    // All lengths are UTF-16 units, as Qt's cursor positions are.
    if (kept == accepted) {
        return std::clamp(position - int(edited.size() - kept.size()), 0, int(kept.size()));
    }
    return std::min(position, int(kept.size()));
}

// Whether `typed`, put in at `position` of a text of `size` units read by `at`, adds
// a character rather than joining the one beside it (a mark, a skin tone, a flag's
// second half): told from the characters around the place, never the whole text.
bool addsACharacter(const std::function<QChar(qsizetype)> &at, qsizetype size, qsizetype position, const QString &typed)
{
    // UTF-16 units read on each side. The fixed window keeps the cost of a key the same however
    // long the text is.
    constexpr qsizetype kAround = 32;
    QString before;
    QString after;
    for (qsizetype i = std::max<qsizetype>(0, position - kAround); i < position; ++i) {
        before += at(i);
    }
    for (qsizetype i = position; i < std::min(size, position + kAround); ++i) {
        after += at(i);
    }
    // Counting with and without the typed text shows whether it joins a neighbour. A combining
    // accent after "e" leaves the count at 1, so it may still go into a full field; an "x" there
    // raises it to 2.
    return graphemeCount(before + typed + after) > graphemeCount(before + after);
}

// Turns away, before the field sees it, a key that would add a character to a field
// that holds its limit already: nothing is set again, and the key costs nothing that
// grows with the text. Pastes and input methods still go the long way, through the
// field's change.
class FullFieldKeys final : public QObject {
public:
    // Getters in place of a widget pointer let one filter serve both the line edit and the text
    // edit, which share no common interface for this. They are called on key presses, so they need
    // to be cheap.
    struct Field {
        std::function<bool()> full;
        std::function<bool()> hasSelection;
        std::function<qsizetype()> cursor;
        std::function<qsizetype()> size;
        std::function<QChar(qsizetype)> at;
        bool multiLine = false;
    };
    // The field becomes the parent and deletes the filter with itself, so callers create it with
    // `new` and need not keep the pointer.
    FullFieldKeys(QWidget *field, Field how) : QObject(field), _how(std::move(how)) { field->installEventFilter(this); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // With a selection, a typed character replaces text and may well fit, so the key is let
        // through and the change handler decides on the result.
        if (event->type() != QEvent::KeyPress || !_how.full() || _how.hasSelection()) {
            return QObject::eventFilter(watched, event);
        }
        const auto *key = static_cast<QKeyEvent *>(event);
        // A combination that does insert text after all is still held to the limit by the field's
        // change handler.
        if (key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier)) {
            return false; // shortcuts
        }
        QString typed = key->text();
        // The Return key's own text is a control character, which the test below would let pass as
        // a non-printing key. In a multi-line field it adds a line, so it is counted as the
        // separator the document stores for one. In a single-line field it passes on untouched.
        if (_how.multiLine && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            typed = QString(QChar::ParagraphSeparator);
        } else if (typed.isEmpty() || !QChar::isPrint(typed.toUcs4().value(0))) {
            return false; // moves, deletions and the like
        }
        // True swallows the key; false lets it reach the field, where it merges with the character
        // beside it.
        return addsACharacter(_how.at, _how.size(), _how.cursor(), typed);
    }

private:
    Field _how;
};

} // namespace

// Asks for its whole form, so the dialog grows to it up to the window; only
// beyond that does the form scroll.
class CreateTicketDialog::FormScroll final : public QScrollArea {
public:
    explicit FormScroll(QWidget *parent) : QScrollArea(parent) {}

    // QScrollArea bounds its own hint to a moderate size, which would make a tall form scroll even
    // with room to spare. The frame is added on both sides so that the form itself gets its full
    // size.
    QSize sizeHint() const override
    {
        const int frame = 2 * frameWidth();
        const QSize form = widget() ? widget()->sizeHint() : QSize();
        return QSize(form.width() + frame, form.height() + frame);
    }
    // Scrolls `target` into view now and again whenever the form or the view is
    // resized, until the next call: showing an error resizes both a turn later.
    void reveal(QWidget *target)
    {
        // Held in a QPointer, so a target deleted meanwhile ends the following by itself. The
        // target has to lie inside the form, and null stops the following.
        _reveal = target;
        if (_reveal) {
            ensureWidgetVisible(_reveal, 0, 8);
        }
    }

protected:
    // QScrollArea installs itself as event filter on the widget given to setWidget, which is why
    // the form's events arrive here without a further call. The base class goes first, so the
    // scroll bars already have their new range when the target is scrolled to.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const bool handled = QScrollArea::eventFilter(watched, event);
        if (watched == widget()) {
            if (event->type() == QEvent::LayoutRequest) {
                // The form's own hint has changed, for instance through an error label that
                // appeared; this makes the surrounding layout ask sizeHint again.
                updateGeometry();
            } else if (event->type() == QEvent::Resize && _reveal) {
                ensureWidgetVisible(_reveal, 0, 8);
            }
        }
        return handled;
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QScrollArea::resizeEvent(event);
        if (_reveal) {
            ensureWidgetVisible(_reveal, 0, 8);
        }
    }

private:
    QPointer<QWidget> _reveal;
};

// The order is that of the box's entries, and an index in the box is used directly as an index
// here. A code added to the list also needs a case in supportCategoryLabel, or it shows as the
// general one.
const QStringList &CreateTicketDialog::categories()
{
    static const QStringList list{QStringLiteral("GENERAL"), QStringLiteral("CONNECTION"), QStringLiteral("PAYMENT"),
                                  QStringLiteral("ACCOUNT"), QStringLiteral("FAMILY")};
    return list;
}

// Fields are filled before their change handlers are connected, so the initial texts are cut to
// the limits here and the counters are set once by hand.
CreateTicketDialog::CreateTicketDialog(bool ru, const QString &initialSubject, const QString &initialMessage,
                                       QWidget *parent)
    : QWidget(parent)
    , _ru(ru)
{
    setObjectName(QStringLiteral("createTicketDialog"));
    // A ticket that arrives with a prepared message starts as a connection matter. This has to
    // precede the building of the box, which selects its entry from _category.
    if (!initialMessage.isEmpty()) {
        _category = QStringLiteral("CONNECTION");
    }
    const AppTheme &theme = activeAppTheme();
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 16);
    outer->setSpacing(10);

    auto *title = new QLabel(screenText(ru, "Новое обращение", "New support ticket"), this);
    title->setObjectName(QStringLiteral("createTicketTitle"));
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    outer->addWidget(title);

    // Outside the scrolling form, so that it is seen however far the form scrolls.
    _failure = new QLabel(this);
    _failure->setObjectName(QStringLiteral("createTicketFailure"));
    _failure->setTextFormat(Qt::PlainText);
    _failure->setWordWrap(true);
    _failure->setStyleSheet(QStringLiteral("color: %1;").arg(theme.error.name()));
    _failure->hide();
    outer->addWidget(_failure);

    auto *scroll = new FormScroll(this);
    _scroll = scroll;
    scroll->setObjectName(QStringLiteral("createTicketScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMaximumWidth(480);
    // The form sits on the dialog's own surface.
    auto *form = new QWidget(scroll);
    form->setObjectName(QStringLiteral("createTicketForm"));
    const QString surface = currentThemeRoles().surface.name();
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget#createTicketForm,"
                                         " QScrollArea > QWidget { background-color: %1; }")
                              .arg(surface));
    auto *layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    const auto fieldLabel = [&](const QString &text) {
        auto *label = new QLabel(text, form);
        label->setProperty("tovraRole", QStringLiteral("fieldLabel"));
        label->setTextFormat(Qt::PlainText);
        layout->addWidget(label);
    };
    const auto errorLabel = [&](const char *name) {
        auto *label = new QLabel(form);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setStyleSheet(QStringLiteral("color: %1;").arg(theme.error.name()));
        label->hide();
        return label;
    };
    const auto counterLabel = [&](const char *name) {
        auto *label = new QLabel(form);
        label->setObjectName(QString::fromLatin1(name));
        label->setAlignment(Qt::AlignRight);
        label->setProperty("tovraRole", QStringLiteral("bodyMedium"));
        return label;
    };

    fieldLabel(screenText(ru, "Категория", "Category"));
    _categoryBox = new FormComboBox(form);
    _categoryBox->setObjectName(QStringLiteral("createTicketCategory"));
    for (const QString &category : categories()) {
        _categoryBox->addItem(supportCategoryLabel(category, ru), category);
    }
    // Done before the signal is connected, so it only shows the present category and does not
    // write it back.
    _categoryBox->setCurrentIndex(int(categories().indexOf(_category)));
    // The style sheet hides the platform's arrow; the app's chevron takes its place.
    auto *boxRow = new QHBoxLayout(_categoryBox);
    boxRow->setContentsMargins(0, 0, 14, 0);
    boxRow->addStretch(1);
    auto *chevron = new AppGlyphView(AppGlyph::chevronDown, theme.bodyMedium, 20, _categoryBox);
    chevron->setObjectName(QStringLiteral("createTicketCategoryChevron"));
    // Lets clicks on the chevron through to the box beneath, which opens its list as usual.
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    boxRow->addWidget(chevron, 0, Qt::AlignVCenter);
    // Reads the active theme inside the callback instead of capturing the constructor's `theme`,
    // so each run gives the colours of that moment to both the chevron and the box.
    setThemedStyleSheet(_categoryBox, [chevron] {
        const AppTheme &now = activeAppTheme();
        chevron->setGlyph(AppGlyph::chevronDown, now.bodyMedium);
        return supportCategoryBoxStyle(now);
    });
    // An index of -1, meaning no selection, lies outside the list and gives GENERAL.
    connect(_categoryBox, &QComboBox::currentIndexChanged, this,
            [this](int index) { _category = categories().value(index, QStringLiteral("GENERAL")); });
    layout->addWidget(_categoryBox);

    fieldLabel(screenText(ru, "Тема", "Subject"));
    _subject = new QLineEdit(form);
    _subject->setObjectName(QStringLiteral("createTicketSubject"));
    _subject->setPlaceholderText(screenText(ru, "Кратко опишите проблему", "Briefly describe the issue"));
    _subject->setText(graphemeLeft(initialSubject, kSubjectLimit));
    layout->addWidget(_subject);
    _subjectCounter = counterLabel("createTicketSubjectCounter");
    layout->addWidget(_subjectCounter);
    _subjectError = errorLabel("createTicketSubjectError");
    layout->addWidget(_subjectError);

    fieldLabel(screenText(ru, "Сообщение", "Message"));
    _message = new QPlainTextEdit(form);
    _message->setObjectName(QStringLiteral("createTicketMessage"));
    _message->setPlainText(graphemeLeft(initialMessage, kMessageLimit));
    // Four to eight text lines plus 16 pixels: with a line spacing of 20 the field is between 96
    // and 176 pixels high. Longer messages scroll inside it.
    const int line = _message->fontMetrics().lineSpacing();
    _message->setMinimumHeight(line * 4 + 16);
    _message->setMaximumHeight(line * 8 + 16);
    layout->addWidget(_message);
    _messageCounter = counterLabel("createTicketMessageCounter");
    layout->addWidget(_messageCounter);
    _messageError = errorLabel("createTicketMessageError");
    layout->addWidget(_messageError);

    // The limits and the counters count what the user sees as characters.
    const auto updateCounters = [this] {
        // The counts are stored because the key filters read them on key presses, where counting
        // the whole text again would cost more the longer it is.
        _subjectCount = graphemeCount(_subject->text());
        _messageCount = graphemeCount(_message->toPlainText());
        _subjectCounter->setText(QStringLiteral("%1/%2").arg(_subjectCount).arg(kSubjectLimit));
        _messageCounter->setText(QStringLiteral("%1/%2").arg(_messageCount).arg(kMessageLimit));
    };
    new FullFieldKeys(_subject, {.full = [this] { return _subjectCount >= kSubjectLimit; },
                                 .hasSelection = [this] { return _subject->hasSelectedText(); },
                                 .cursor = [this] { return qsizetype(_subject->cursorPosition()); },
                                 .size = [this] { return _subject->text().size(); },
                                 .at = [this](qsizetype i) { return _subject->text().at(i); },
                                 .multiLine = false});
    // characterCount() includes the document's closing paragraph separator, so one is taken off:
    // an empty message has a size of 0.
    new FullFieldKeys(_message, {.full = [this] { return _messageCount >= kMessageLimit; },
                                 .hasSelection = [this] { return _message->textCursor().hasSelection(); },
                                 .cursor = [this] { return qsizetype(_message->textCursor().position()); },
                                 .size = [this] { return qsizetype(_message->document()->characterCount() - 1); },
                                 .at = [this](qsizetype i) { return _message->document()->characterAt(int(i)); },
                                 .multiLine = true});
    // `accepted` lives inside the handler and carries the last allowed text from one change to the
    // next; `mutable` is what lets it be updated. withinLimit needs it to restore a full field.
    connect(_subject, &QLineEdit::textChanged, this,
            [this, updateCounters, accepted = _subject->text()](const QString &text) mutable {
                const QString kept = withinLimit(accepted, text, kSubjectLimit);
                if (kept != text) {
                    // Read before setText, which moves the cursor to the end.
                    const int position = cursorAfterLimit(_subject->cursorPosition(), text, kept, accepted);
                    // Without the block, setText would call this handler again from within itself.
                    // The counters are therefore refreshed explicitly below.
                    QSignalBlocker block(_subject);
                    _subject->setText(kept);
                    _subject->setCursorPosition(position);
                }
                accepted = kept;
                updateCounters();
            });
    connect(_message, &QPlainTextEdit::textChanged, this,
            [this, updateCounters, accepted = _message->toPlainText()]() mutable {
                const QString text = _message->toPlainText();
                const QString kept = withinLimit(accepted, text, kMessageLimit);
                if (kept != text) {
                    // The position fits the plain text because a line break takes one unit in
                    // both. It has to be taken first, as setPlainText puts the cursor back at the
                    // start.
                    const int position = cursorAfterLimit(_message->textCursor().position(), text, kept, accepted);
                    QSignalBlocker block(_message);
                    _message->setPlainText(kept);
                    QTextCursor cursor = _message->textCursor();
                    cursor.setPosition(position);
                    _message->setTextCursor(cursor);
                }
                accepted = kept;
                updateCounters();
            });
    updateCounters();

    scroll->setWidget(form);
    outer->addWidget(scroll, 1);

    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    auto *cancel = new QPushButton(screenText(ru, "Отмена", "Cancel"), this);
    cancel->setObjectName(QStringLiteral("createTicketCancel"));
    cancel->setProperty("tovraRole", QStringLiteral("text"));
    connect(cancel, &QPushButton::clicked, this, [this] { closeAppDialog(this); });
    auto *sendButton = new QPushButton(screenText(ru, "Отправить", "Send"), this);
    sendButton->setObjectName(QStringLiteral("createTicketSend"));
    connect(sendButton, &QPushButton::clicked, this, [this] { send(); });
    actions->addWidget(cancel);
    actions->addWidget(sendButton);
    outer->addLayout(actions);

    // Waits until control returns to the event loop. With the field as context object the call is
    // dropped if the dialog is destroyed before then.
    QTimer::singleShot(0, _subject, [subject = _subject] { subject->setFocus(); });
}

// Checks both fields at once, so both errors can show together, and leaves the dialog open if
// either fails. Both error labels are set on each attempt, which also clears one that no longer
// applies.
void CreateTicketDialog::send()
{
    const QString subject = _subject->text().trimmed();
    const QString message = _message->toPlainText().trimmed();
    // The minimums count code points of the trimmed text, while the counters show graphemes of the
    // untrimmed one: "  ab " reads as 5 beside the field but counts as 2 here and is refused.
    const bool subjectOk = subject.toUcs4().size() >= 3;
    const bool messageOk = message.toUcs4().size() >= 10;
    _subjectError->setText(screenText(_ru, "Минимум 3 символа", "At least 3 characters"));
    _subjectError->setVisible(!subjectOk);
    _messageError->setText(
        screenText(_ru, "Опишите проблему подробнее — минимум 10 символов", "Please provide at least 10 characters"));
    _messageError->setVisible(!messageOk);
    if (!subjectOk || !messageOk) {
        // The first error, with its field's counter, is brought into view.
        _scroll->reveal(subjectOk ? _messageError : _subjectError);
        return;
    }
    // Ends the following begun by an earlier failed attempt.
    _scroll->reveal(nullptr);
    // The variant has to hold exactly a CreateTicketInput, the type showCreateTicketDialog asks
    // for. Cancel closes the dialog without passing one.
    closeAppDialog(this, QVariant::fromValue(CreateTicketInput{subject, message, _category}));
}

// Puts back what the user wrote in an attempt that failed, replacing any initial texts. Setting
// the fields runs their change handlers, so counters and accepted texts follow without further
// calls.
void CreateTicketDialog::restore(const CreateTicketFailure &failure)
{
    _subject->setText(graphemeLeft(failure.unsent.subject, kSubjectLimit));
    _message->setPlainText(graphemeLeft(failure.unsent.message, kMessageLimit));
    // A category outside the list leaves the current choice alone. Otherwise the box's signal
    // updates _category; if the index is unchanged no signal comes, but _category already matches.
    if (const qsizetype index = categories().indexOf(failure.unsent.category); index >= 0) {
        _categoryBox->setCurrentIndex(int(index));
    }
    _failure->setText(failure.error);
    _failure->setVisible(!failure.error.isEmpty());
}

// Texts and failure are taken by value, so the coroutine owns them and the caller's copies may go
// away while the dialog is open.
QCoro::Task<std::optional<CreateTicketInput>> showCreateTicketDialog(QWidget *host, bool ru, QString initialSubject,
                                                                     QString initialMessage,
                                                                     std::optional<CreateTicketFailure> failure)
{
    auto *content = new CreateTicketDialog(ru, initialSubject, initialMessage);
    // Done before the dialog is shown, so the user sees the earlier text and the error from the
    // start.
    if (failure) {
        content->restore(*failure);
    }
    co_return co_await showAppDialogFor<CreateTicketInput>(host, content, true);
}

} // namespace tovra
