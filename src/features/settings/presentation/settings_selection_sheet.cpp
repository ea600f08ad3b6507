/*
 * Shows a list of options as cards in a bottom sheet and keeps that sheet in step with an
 * asynchronous choice. showSettingsSelectionSheet builds the content, sizes the sheet to it, then
 * waits until the sheet is closed. A tapped card starts a detached coroutine that awaits the
 * caller's onSelected; its outcome closes the sheet, shows a text in it or leaves it as it was.
 * The helpers find labels and cards again by object name and by the "optionValue" property, so
 * those strings must stay the same where they are set and where they are looked up.
 */
#include "features/settings/presentation/settings_selection_sheet.h"

#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/ui/bottom_sheet.h"
#include "engine/ui/mounted_guard.h"
#include "shared/widgets/plain_label.h"
#include "shared/widgets/themed_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

namespace tovra {

namespace {

constexpr double kMaxSheetFraction = 0.84;

// The ring at the card's right: filled with a check when selected.
class SelectionMark : public QWidget {
public:
    SelectionMark(bool selected, QWidget *parent) : QWidget(parent), _selected(selected) { setFixedSize(24, 24); }
    void setSelected(bool selected)
    {
        _selected = selected;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppTheme &theme = activeAppTheme();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The 24 px square less 2 px on each side gives a 20 px circle, which leaves room for the
        // antialiased outline inside the widget.
        const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
        if (_selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(theme.primary);
            painter.drawEllipse(ring);
            QPen check(theme.filledButtonText, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            painter.setPen(check);
            const QPointF c = ring.center();
            // Offsets are from the centre (12, 12), so the stroke runs (7.5, 12.2), (10.8, 15.4),
            // (16.8, 8.8): short arm down, long arm up.
            painter.drawPolyline(QList<QPointF>{c + QPointF(-4.5, 0.2), c + QPointF(-1.2, 3.4), c + QPointF(4.8, -3.2)});
        } else {
            painter.setPen(QPen(theme.unselectedOptionOutline, 1.6));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(ring);
        }
    }

private:
    bool _selected;
};

// Used for the column layout and for the growth in showSheetFailure. The height estimate in
// showSettingsSelectionSheet writes the same 8 as a literal, so change both together.
constexpr int kColumnSpacing = 8;

// A label whose colour follows a later theme switch: the sheet stays open when its
// choice of theme was not saved, and the new theme is in force all the same.
QLabel *sheetLabel(const QString &text, int pixelSize, bool bold, QColor AppTheme::*colour, QWidget *parent)
{
    QLabel *label = plainLabel(text, pixelSize, bold, activeAppTheme().*colour, parent);
    // The closure keeps the member pointer, not a colour, so each run reads the theme active at
    // that moment. HexArgb keeps the alpha channel, which the default name() drops.
    setThemedStyleSheet(label, [colour] {
        return QStringLiteral("color: %1; background: transparent;").arg((activeAppTheme().*colour).name(QColor::HexArgb));
    });
    return label;
}

// A failure the sheet stays open with: its text under the title, and the chosen
// option marked, as the settings now hold it.
void retitleSheet(QWidget *content, const SettingsSheetTexts &texts)
{
    if (auto *heading = content->findChild<QLabel *>(QStringLiteral("settingsSheetTitle"))) {
        heading->setText(texts.title);
    }
    // The description label exists only if the sheet opened with a non-blank description, so a
    // text that appears later has nowhere to go and is skipped.
    if (auto *description = content->findChild<QLabel *>(QStringLiteral("settingsSheetDescription"))) {
        description->setText(texts.description.trimmed());
    }
    // Cards are matched by value, not by position. A card whose value is missing from the new
    // texts keeps its title, and a new option gets no card.
    for (SettingsOptionCard *card : content->findChildren<SettingsOptionCard *>()) {
        for (const SettingsSelectionOption &option : texts.options) {
            if (card->property("optionValue") == option.value) {
                card->setTitle(option.title);
            }
        }
    }
}

void showSheetFailure(QWidget *content, const QVariant &chosen, const QString &text)
{
    auto *error = content->findChild<QLabel *>(QStringLiteral("settingsSheetError"));
    if (!error) {
        return;
    }
    // Read before show(), because afterwards the box no longer counts as hidden and the sheet
    // would not grow.
    const bool wasHidden = error->isHidden();
    error->setText(text);
    error->show();
    for (SettingsOptionCard *card : content->findChildren<SettingsOptionCard *>()) {
        card->setSelected(card->property("optionValue") == chosen);
    }
    // The sheet grows by the text, so that the options keep the room they had.
    BottomSheetOverlay *overlay = bottomSheetOf(content);
    // Grows only when the box first appears; a second failure replaces the text without adding
    // height again. For example, a 40 px text plus 8 px spacing in an 800 px overlay adds 48 / 800
    // = 0.06 to the fraction.
    if (wasHidden && overlay && overlay->height() > 0) {
        const int width = qMax(1, error->width() > 0 ? error->width() : content->width() - 40);
        const int height = error->heightForWidth(width) + kColumnSpacing;
        overlay->setFraction(overlay->fraction() + double(height) / overlay->height());
    }
}

} // namespace

SettingsOptionCard::SettingsOptionCard(const SettingsSelectionOption &option, bool selected, QWidget *parent)
    : QWidget(parent)
    , _selected(selected)
    , _enabled(option.enabled)
{
    setObjectName(QStringLiteral("settingsOption"));
    setProperty("optionValue", option.value);
    setProperty("optionTitle", option.title);
    setAttribute(Qt::WA_Hover);
    setCursor(option.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 14, 12);
    row->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    // A disabled option gets the secondary text colour. This is settled here once, as nothing
    // changes _enabled after construction.
    auto *title = sheetLabel(option.title, 15, true, option.enabled ? &AppTheme::bodyLarge : &AppTheme::bodyMedium, this);
    title->setObjectName(QStringLiteral("settingsOptionTitle"));
    texts->addWidget(title);
    const QString subtitle = option.subtitle.trimmed();
    if (!subtitle.isEmpty()) {
        auto *sub = sheetLabel(subtitle, 13, false, &AppTheme::bodyMedium, this);
        sub->setObjectName(QStringLiteral("settingsOptionSubtitle"));
        texts->addWidget(sub);
    }
    row->addLayout(texts, 1);
    _mark = new SelectionMark(selected, this);
    row->addWidget(_mark, 0, Qt::AlignVCenter);
}

void SettingsOptionCard::setSelected(bool selected)
{
    if (selected == _selected) {
        return;
    }
    _selected = selected;
    // The cast holds because the constructor is the one place that sets _mark, and it stores a
    // SelectionMark. That type is local to this source file, so the header can hold it only as a
    // QWidget.
    static_cast<SelectionMark *>(_mark)->setSelected(selected);
    update();
}

void SettingsOptionCard::setTitle(const QString &title)
{
    // Property and label change together, so that "optionTitle" keeps naming what the card shows.
    setProperty("optionTitle", title);
    if (auto *label = findChild<QLabel *>(QStringLiteral("settingsOptionTitle"))) {
        label->setText(title);
    }
}

void SettingsOptionCard::tap()
{
    // The check sits here rather than in the mouse handler, so a tap made from code is refused on
    // a disabled card just as a click is.
    if (_enabled) {
        emit tapped();
    }
}

void SettingsOptionCard::mouseReleaseEvent(QMouseEvent *event)
{
    // Releasing outside the card cancels the tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        tap();
    }
}

void SettingsOptionCard::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = activeAppTheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double width = _selected ? 1.5 : 1.0;
    painter.setPen(QPen(_selected ? theme.primary : theme.divider, width));
    painter.setBrush(_selected ? theme.selectedOptionBackground : theme.card);
    // A pen is drawn centred on its path, so the rectangle shrinks by half the pen width (0.75
    // when selected, 0.5 otherwise) to keep the outline from being clipped at the edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), 16, 16);
}

QCoro::Task<void> showSettingsSelectionSheet(QWidget *host, QString title, QString description,
                                             QList<SettingsSelectionOption> options, QVariant selected,
                                             std::function<QCoro::Task<std::optional<QString>>(QVariant)> onSelected,
                                             std::function<SettingsSheetTexts()> textsNow)
{
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("settingsSelectionSheet"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 4, 20, 20);
    column->setSpacing(kColumnSpacing);
    auto *heading = sheetLabel(title, 20, true, &AppTheme::bodyLarge, content);
    heading->setObjectName(QStringLiteral("settingsSheetTitle"));
    column->addWidget(heading);
    if (!description.trimmed().isEmpty()) {
        auto *text = sheetLabel(description.trimmed(), 14, false, &AppTheme::bodyMedium, content);
        text->setObjectName(QStringLiteral("settingsSheetDescription"));
        column->addWidget(text);
    }
    auto *error = new QLabel(content);
    error->setObjectName(QStringLiteral("settingsSheetError"));
    error->setTextFormat(Qt::PlainText);
    error->setWordWrap(true);
    QFont errorFont = error->font();
    errorFont.setPixelSize(14);
    error->setFont(errorFont);
    setThemedStyleSheet(error, [] {
        const AppTheme &theme = activeAppTheme();
        return QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 14px; padding: 10px 12px;")
            .arg(theme.errorBoxText.name(QColor::HexArgb), theme.errorBoxBackground.name(QColor::HexArgb),
                 theme.errorBoxBorder.name(QColor::HexArgb));
    });
    error->hide();
    column->addWidget(error);
    column->addSpacing(6);

    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("settingsSheetOptions"));
    list->setAttribute(Qt::WA_TranslucentBackground);
    auto *listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(10);
    // One choice at a time per opening of the sheet.
    auto handling = std::make_shared<bool>(false);
    // The sheet can be dismissed while a choice is still being saved. The coroutine therefore
    // holds this guarded pointer, which turns null when the content is destroyed, instead of a raw
    // one.
    QPointer<QWidget> sheet(content);
    for (const SettingsSelectionOption &option : options) {
        auto *card = new SettingsOptionCard(option, option.value == selected, list);
        listLayout->addWidget(card);
        const QVariant value = option.value;
        QObject::connect(card, &SettingsOptionCard::tapped, content, [handling, sheet, value, onSelected, textsNow] {
            if (*handling) {
                return;
            }
            *handling = true;
            // The lambda captures nothing and takes all it needs as parameters by value:
            // parameters are copied into the coroutine frame, whereas captures would die with the
            // lambda object once the tap handler returns, while the coroutine may still be
            // suspended.
            const auto choose = [](std::shared_ptr<bool> handling, QPointer<QWidget> sheet, QVariant value,
                                   std::function<QCoro::Task<std::optional<QString>>(QVariant)> onSelected,
                                   std::function<SettingsSheetTexts()> textsNow) -> QCoro::Task<void> {
                std::exception_ptr failure;
                std::optional<QString> text;
                try {
                    // onSelected is called inside the try, so an exception thrown before it even
                    // returns a task is handled like one from the awaited task.
                    QCoro::Task<std::optional<QString>> action = onSelected(value);
                    text = co_await std::move(action);
                } catch (...) {
                    failure = std::current_exception();
                }
                // Checked after the await, since the sheet's state may have changed during it.
                const bool open = sheet && !isDisposed(sheet.data());
                if (failure) {
                    *handling = false;
                    std::rethrow_exception(failure); // left unhandled: the sheet stays open
                }
                // On success the handling flag stays true, so a further tap while the sheet is
                // closing does nothing. The other two outcomes clear it to allow another try.
                if (!text) {
                    if (open) {
                        closeBottomSheet(sheet.data());
                    }
                } else {
                    *handling = false;
                    if (open) {
                        if (textsNow) {
                            retitleSheet(sheet.data(), textsNow());
                        }
                        showSheetFailure(sheet.data(), value, *text);
                    }
                }
            };
            detach(choose(handling, sheet, value, onSelected, textsNow), QStringLiteral("settings selection"));
        });
    }

    auto *scroll = new QScrollArea(content);
    scroll->setObjectName(QStringLiteral("settingsSheetScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    scroll->setWidget(list);
    column->addWidget(scroll, 1);

    // Only as tall as the options need, within the sheet's limit.
    QWidget *window = host->window();
    const int windowHeight = qMax(1, window->height());
    // The 40 is the column's left and right margins of 20 each: a 400 px wide window leaves 360
    // px, if the sheet's maximum width allows it.
    const int inner = qMin(window->width(), BottomSheetOverlay::kMaximumWidth) - 40;
    const auto heightAt = [inner](QWidget *widget) {
        return widget->hasHeightForWidth() ? widget->heightForWidth(inner) : widget->sizeHint().height();
    };
    // Estimates the height before anything is laid out: 4 and 20 are the column's vertical
    // margins, 6 the extra gap above the options, the 8s its spacing. The error box is hidden and
    // not counted; showSheetFailure makes room for it later.
    int wanted = BottomSheetOverlay::kHandleAreaHeight + 4 + heightAt(heading) + 8 + 6 + 8 + 20 + 4;
    if (auto *text = content->findChild<QLabel *>(QStringLiteral("settingsSheetDescription"))) {
        wanted += heightAt(text) + 8;
    }
    const QList<SettingsOptionCard *> cards = list->findChildren<SettingsOptionCard *>();
    for (SettingsOptionCard *card : cards) {
        // A layout returns -1 from heightForWidth when nothing in it wraps, and the size hint is
        // used then.
        wanted += card->layout()->heightForWidth(inner) > 0 ? card->layout()->heightForWidth(inner)
                                                           : card->sizeHint().height();
    }
    // Gaps lie between cards: three cards add 2 * 10 = 20, and an empty list adds 0 rather than a
    // negative gap.
    wanted += listLayout->spacing() * qMax(0, int(cards.size()) - 1);
    BottomSheetOptions sheetOptions;
    sheetOptions.maxFraction = kMaxSheetFraction;
    // In an 800 px window, 500 px of content opens at 0.625, while 900 px would be 1.125 and is
    // held at 0.84, with the options scrolling.
    sheetOptions.initialFraction = qMin(kMaxSheetFraction, double(wanted) / windowHeight);
    // The minimum must not exceed the opening size: content of 120 px in 800 opens at 0.15, so the
    // minimum drops from 0.2 to 0.15.
    sheetOptions.minFraction = qMin(0.2, sheetOptions.initialFraction);
    QCoro::Task<QVariant> shown = showBottomSheet(host, content, sheetOptions);
    co_await std::move(shown);
}

} // namespace tovra
