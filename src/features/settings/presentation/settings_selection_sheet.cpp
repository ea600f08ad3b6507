#include "features/settings/presentation/settings_selection_sheet.h"

#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/ui/bottom_sheet.h"
#include "engine/ui/mounted_guard.h"
#include "shared/widgets/plain_label.h"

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

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppTheme &theme = activeAppTheme();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
        if (_selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(theme.primary);
            painter.drawEllipse(ring);
            QPen check(theme.filledButtonText, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            painter.setPen(check);
            const QPointF c = ring.center();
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
    const AppTheme &theme = activeAppTheme();
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 14, 12);
    row->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = plainLabel(option.title, 15, true, option.enabled ? theme.bodyLarge : theme.bodyMedium, this);
    title->setObjectName(QStringLiteral("settingsOptionTitle"));
    texts->addWidget(title);
    const QString subtitle = option.subtitle.trimmed();
    if (!subtitle.isEmpty()) {
        auto *sub = plainLabel(subtitle, 13, false, theme.bodyMedium, this);
        sub->setObjectName(QStringLiteral("settingsOptionSubtitle"));
        texts->addWidget(sub);
    }
    row->addLayout(texts, 1);
    row->addWidget(new SelectionMark(selected, this), 0, Qt::AlignVCenter);
}

void SettingsOptionCard::tap()
{
    if (_enabled) {
        emit tapped();
    }
}

void SettingsOptionCard::mouseReleaseEvent(QMouseEvent *event)
{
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
    painter.drawRoundedRect(QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), 16, 16);
}

QCoro::Task<void> showSettingsSelectionSheet(QWidget *host, QString title, QString description,
                                             QList<SettingsSelectionOption> options, QVariant selected,
                                             std::function<QCoro::Task<void>(QVariant)> onSelected)
{
    const AppTheme &theme = activeAppTheme();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("settingsSelectionSheet"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 4, 20, 20);
    column->setSpacing(8);
    auto *heading = plainLabel(title, 20, true, theme.bodyLarge, content);
    heading->setObjectName(QStringLiteral("settingsSheetTitle"));
    column->addWidget(heading);
    if (!description.trimmed().isEmpty()) {
        auto *text = plainLabel(description.trimmed(), 14, false, theme.bodyMedium, content);
        text->setObjectName(QStringLiteral("settingsSheetDescription"));
        column->addWidget(text);
    }
    column->addSpacing(6);

    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("settingsSheetOptions"));
    list->setAttribute(Qt::WA_TranslucentBackground);
    auto *listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(10);
    // One choice at a time per opening of the sheet.
    auto handling = std::make_shared<bool>(false);
    QPointer<QWidget> sheet(content);
    for (const SettingsSelectionOption &option : options) {
        auto *card = new SettingsOptionCard(option, option.value == selected, list);
        listLayout->addWidget(card);
        const QVariant value = option.value;
        QObject::connect(card, &SettingsOptionCard::tapped, content, [handling, sheet, value, onSelected] {
            if (*handling) {
                return;
            }
            *handling = true;
            const auto choose = [](std::shared_ptr<bool> handling, QPointer<QWidget> sheet, QVariant value,
                                   std::function<QCoro::Task<void>(QVariant)> onSelected) -> QCoro::Task<void> {
                try {
                    QCoro::Task<void> action = onSelected(value);
                    co_await std::move(action);
                } catch (...) {
                    *handling = false;
                    throw; // left unhandled: the sheet stays open
                }
                if (sheet && !isDisposed(sheet.data())) {
                    closeBottomSheet(sheet.data());
                }
            };
            detach(choose(handling, sheet, value, onSelected), QStringLiteral("settings selection"));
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
    const int inner = qMin(window->width(), BottomSheetOverlay::kMaximumWidth) - 40;
    const auto heightAt = [inner](QWidget *widget) {
        return widget->hasHeightForWidth() ? widget->heightForWidth(inner) : widget->sizeHint().height();
    };
    int wanted = BottomSheetOverlay::kHandleAreaHeight + 4 + heightAt(heading) + 8 + 6 + 8 + 20 + 4;
    if (auto *text = content->findChild<QLabel *>(QStringLiteral("settingsSheetDescription"))) {
        wanted += heightAt(text) + 8;
    }
    const QList<SettingsOptionCard *> cards = list->findChildren<SettingsOptionCard *>();
    for (SettingsOptionCard *card : cards) {
        wanted += card->layout()->heightForWidth(inner) > 0 ? card->layout()->heightForWidth(inner)
                                                           : card->sizeHint().height();
    }
    wanted += listLayout->spacing() * qMax(0, int(cards.size()) - 1);
    BottomSheetOptions sheetOptions;
    sheetOptions.maxFraction = kMaxSheetFraction;
    sheetOptions.initialFraction = qMin(kMaxSheetFraction, double(wanted) / windowHeight);
    sheetOptions.minFraction = qMin(0.2, sheetOptions.initialFraction);
    QCoro::Task<QVariant> shown = showBottomSheet(host, content, sheetOptions);
    co_await std::move(shown);
}

} // namespace tovra
