#include "features/subscription/presentation/plan_widgets.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "engine/ui/dialogs.h"
#include "features/settings/data/local_settings_state.h"
#include "features/subscription/data/tariff_pricing.h"
#include "shared/widgets/motion.h"
#include "shared/widgets/screen_text.h"
#include "shared/widgets/themed_style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace tovra {

void setLabelFont(QLabel *label, int pixelSize, bool bold)
{
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    label->setFont(font);
}

namespace {

class WholeLinesKeeper : public QObject {
public:
    explicit WholeLinesKeeper(QLabel *label)
        : QObject(label)
        , _label(label)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == _label && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange)) {
            const int needed = _label->heightForWidth(_label->width());
            if (needed > 0 && needed != _label->minimumHeight()) {
                _label->setMinimumHeight(needed);
            }
        }
        return false;
    }

private:
    QLabel *_label;
};

} // namespace

void keepWholeLines(QLabel *label)
{
    label->installEventFilter(new WholeLinesKeeper(label));
}

void setLabelColor(QWidget *label, const QColor &color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

QString choiceSegmentStyle(const AppTheme &theme, double t, int fontPixelSize)
{
    const QColor fill = mixColors(withAlpha(theme.primary, 0.0), theme.primary, t);
    const QString font = fontPixelSize > 0 ? QStringLiteral(" font-size: %1px;").arg(fontPixelSize) : QString();
    return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px;"
                          " padding: 8px 2px; font-weight: 600;%3 }")
        .arg(cssColor(fill), cssColor(mixColors(theme.bodyLarge, theme.filledButtonText, t)), font);
}

QString sectionCardStyle(const QString &objectName, const AppTheme &theme, const QColor &border, double borderWidth)
{
    const QColor edge = border.isValid() ? border : theme.divider;
    // Widths below 2 draw as 1 in style sheets; a wider edge stands for the emphasis.
    const int width = borderWidth > 1.2 ? 2 : 1;
    return QStringLiteral("QFrame#%1 { background: %2; border: %3px solid %4; border-radius: 20px; }"
                          " QFrame#%1 QLabel { color: %5; border: none; background: transparent; }")
        .arg(objectName, cssColor(theme.card))
        .arg(width)
        .arg(cssColor(edge), cssColor(theme.bodyLarge));
}

QFrame *sectionCard(const QString &objectName, const AppTheme &theme, const QColor &border, double borderWidth)
{
    auto *frame = new QFrame;
    frame->setObjectName(objectName);
    frame->setStyleSheet(sectionCardStyle(objectName, theme, border, borderWidth));
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    return frame;
}

QPushButton *filledButton(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    return button;
}

QPushButton *outlinedButton(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *button = filledButton(text, objectName, parent);
    button->setProperty("tovraRole", QStringLiteral("outlined"));
    return button;
}

QPushButton *textButton(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *button = filledButton(text, objectName, parent);
    button->setProperty("tovraRole", QStringLiteral("text"));
    return button;
}

StepperButton::StepperButton(const QString &glyph, bool enabled, std::function<void()> onTap, QWidget *parent)
    : QPushButton(glyph, parent)
{
    setFixedSize(38, 38);
    setEnabled(enabled);
    const AppTheme &theme = activeAppTheme();
    setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 12px;"
                                 " padding: 0px; font-size: 18px; font-weight: 700; }"
                                 " QPushButton:disabled { background: %3; color: %4; }")
                      .arg(cssColor(theme.primary), cssColor(theme.filledButtonText), cssColor(withAlpha(theme.bodyMedium, 0.12)), cssColor(withAlpha(theme.bodyMedium, 0.6))));
    connect(this, &QPushButton::clicked, this, [this, onTap = std::move(onTap)] {
        if (isEnabled() && onTap) {
            onTap();
        }
    });
}

StepperRow::StepperRow(Options options, QWidget *parent) : QWidget(parent)
{
    setObjectName(options.key);
    const AppTheme &theme = activeAppTheme();
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto *label = plainLabel(options.label, this, options.key + QStringLiteral("-label"));
    setLabelFont(label, 14, true);
    column->addWidget(label);

    auto *box = new QFrame(this);
    box->setObjectName(options.key + QStringLiteral("-box"));
    box->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 14px; background: transparent; }")
                           .arg(box->objectName(), cssColor(theme.divider)));
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(6, 6, 6, 6);
    auto *minus = new StepperButton(QString(QChar(0x2212)), options.canDecrement, options.onDecrement, box);
    minus->setObjectName(options.key + QStringLiteral("-minus"));
    auto *plus = new StepperButton(QStringLiteral("+"), options.canIncrement, options.onIncrement, box);
    plus->setObjectName(options.key + QStringLiteral("-plus"));

    const bool tappable = bool(options.onValueTap);
    auto *value = new QPushButton(tappable ? options.value + QStringLiteral("  \u270E") : options.value, box);
    value->setObjectName(options.key + QStringLiteral("-value"));
    value->setFlat(true);
    value->setEnabled(tappable);
    value->setFocusPolicy(tappable ? Qt::StrongFocus : Qt::NoFocus);
    // The value reads as text, not as a button, and stays legible when it is not tappable.
    value->setStyleSheet(QStringLiteral("QPushButton, QPushButton:disabled { background: transparent; border: none;"
                                        " color: %1; font-size: 16px; font-weight: 700; padding: 4px; }")
                             .arg(cssColor(theme.bodyLarge)));
    if (tappable) {
        connect(value, &QPushButton::clicked, value, [tap = options.onValueTap] { tap(); });
    }
    row->addWidget(minus);
    row->addWidget(value, 1);
    row->addWidget(plus);
    column->addWidget(box);
}

DialogChoiceGroup::DialogChoiceGroup(const QString &key, const QString &title, int value, const QList<int> &options,
                                     const std::function<QString(int)> &labelBuilder,
                                     std::function<void(int)> onSelected, MotionMemory *motion, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(key);
    const AppTheme &theme = activeAppTheme();
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto *label = plainLabel(title, this, key + QStringLiteral("-title"));
    setLabelFont(label, 14, true);
    column->addWidget(label);
    auto *box = new QFrame(this);
    box->setObjectName(key + QStringLiteral("-box"));
    box->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 14px; background: transparent; }")
                           .arg(box->objectName(), cssColor(theme.divider)));
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(6);
    for (int option : options) {
        const bool selected = option == value;
        auto *tile = new QPushButton(labelBuilder(option), box);
        tile->setObjectName(key + QLatin1Char('-') + QString::number(option));
        tile->setCheckable(true);
        tile->setChecked(selected);
        tile->setMinimumWidth(0);
        tile->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        animateToggle(motion, tile->objectName(), tile, selected, kSelectionFillDuration,
                      [tile, theme](double t) { tile->setStyleSheet(choiceSegmentStyle(theme, t, 13)); });
        connect(tile, &QPushButton::clicked, tile, [tile, selected, onSelected, option] {
            tile->setChecked(selected); // the group's value decides, not the tile
            onSelected(option);
        });
        row->addWidget(tile, 1);
    }
    column->addWidget(box);
}

FamilyModeOptionCard::FamilyModeOptionCard(const QString &objectName, const QString &glyph, const QString &title,
                                           const QString &subtitle, bool selected, std::function<void()> onTap,
                                           MotionMemory *motion, QWidget *parent)
    : QFrame(parent)
    , _selected(selected)
    , _onTap(std::move(onTap))
{
    setObjectName(objectName);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);
    auto *icon = plainLabel(glyph, this);
    icon->setWordWrap(false);
    icon->setAlignment(Qt::AlignCenter);
    icon->setFixedSize(40, 40);
    setLabelFont(icon, 18, true);
    row->addWidget(icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *titleLabel = plainLabel(title, this, objectName + QStringLiteral("-title"));
    setLabelFont(titleLabel, 14, true);
    auto *subtitleLabel = plainLabel(subtitle, this, objectName + QStringLiteral("-subtitle"));
    setLabelFont(subtitleLabel, 12, selected);
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    row->addLayout(texts, 1);
    auto *mark = plainLabel(selected ? QStringLiteral("\u2713") : QString(), this, objectName + QStringLiteral("-mark"));
    mark->setWordWrap(false);
    mark->setAlignment(Qt::AlignCenter);
    mark->setFixedSize(22, 22);
    row->addWidget(mark);

    const AppTheme &theme = activeAppTheme();
    const auto draw = [this, icon, titleLabel, subtitleLabel, mark, theme](double t) {
        const QColor fg = mixColors(theme.bodyLarge, theme.filledButtonText, t);
        const QColor sub = mixColors(theme.bodyMedium, theme.filledButtonText, t);
        setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: %3px solid %4; border-radius: 18px; }"
                                     " QFrame#%1 QLabel { border: none; background: transparent; }")
                          .arg(this->objectName(), cssColor(mixColors(theme.card, theme.primary, t)))
                          .arg(t > 0.5 ? 2 : 1)
                          .arg(cssColor(mixColors(theme.divider, theme.primary, t))));
        icon->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 10px; color: %2; }")
                                .arg(cssColor(withAlpha(fg, 0.12)), cssColor(fg)));
        setLabelColor(titleLabel, fg);
        titleLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(fg)));
        subtitleLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(sub)));
        mark->setStyleSheet(QStringLiteral("QLabel { border: 2px solid %1; border-radius: 11px; color: %2; font-weight: 700; }")
                                .arg(cssColor(mixColors(theme.divider, theme.filledButtonText, t)), cssColor(theme.filledButtonText)));
    };
    animateToggle(motion, objectName, this, selected, kSelectionFillDuration, draw);
}

void FamilyModeOptionCard::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) {
        _onTap();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void FamilyModeOptionCard::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && _onTap) {
        _onTap();
        return;
    }
    QFrame::keyPressEvent(event);
}

FamilyDeviceModeSelector::FamilyDeviceModeSelector(LocalFamilyDeviceMode value,
                                                   std::function<void(LocalFamilyDeviceMode)> onChanged, bool isRu,
                                                   MotionMemory *motion, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("device-mode"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto *title = plainLabel(screenText(isRu, "Режим устройств", "Device mode"), this, QStringLiteral("device-mode-title"));
    setLabelFont(title, 14, true);
    column->addWidget(title);
    column->addWidget(new FamilyModeOptionCard(
        QStringLiteral("device-mode-per-user"), QStringLiteral("\u263A"), screenText(isRu, "На пользователя", "Per user"),
        screenText(isRu, "От 1 до 7 устройств на каждого участника", "From 1 to 7 devices for each member"),
        value == LocalFamilyDeviceMode::perUser, [onChanged] { onChanged(LocalFamilyDeviceMode::perUser); }, motion,
        this));
    column->addWidget(new FamilyModeOptionCard(
        QStringLiteral("device-mode-shared-total"), QStringLiteral("\u25A6"),
        screenText(isRu, "Общее число устройств", "Total number of devices"),
        screenText(isRu, "Единый лимит устройств на всех участников", "A shared device limit for all members"),
        value == LocalFamilyDeviceMode::sharedTotal, [onChanged] { onChanged(LocalFamilyDeviceMode::sharedTotal); },
        motion, this));
}

namespace {

// A dialog's buttons in one row at its end while the row fits the dialog's width;
// when it does not (longer labels in another language in the narrow window), one
// under the other, each as wide as its label at the row's end, rather than each
// squeezed below its label's width.
class DialogActionsLayout final : public QHBoxLayout {
public:
    QSize minimumSize() const override
    {
        int widest = 0;
        for (int i = 0; i < count(); ++i) {
            widest = std::max(widest, itemAt(i)->minimumSize().width());
        }
        const QMargins margins = contentsMargins();
        return {widest + margins.left() + margins.right(), QHBoxLayout::minimumSize().height()};
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        if (fitsInRow(width)) {
            return QHBoxLayout::sizeHint().height();
        }
        const QMargins margins = contentsMargins();
        int height = margins.top() + margins.bottom();
        int shown = 0;
        for (QLayoutItem *item : buttons()) {
            height += item->sizeHint().height();
            ++shown;
        }
        return height + std::max(0, shown - 1) * spacing();
    }
    void setGeometry(const QRect &rect) override
    {
        if (fitsInRow(rect.width())) {
            QHBoxLayout::setGeometry(rect);
            return;
        }
        QLayout::setGeometry(rect);
        const QRect inner = rect.marginsRemoved(contentsMargins());
        int top = inner.top();
        for (QLayoutItem *item : buttons()) {
            const QSize hint = item->sizeHint();
            const int width = std::min(hint.width(), inner.width());
            item->setGeometry(QRect(inner.right() + 1 - width, top, width, hint.height()));
            top += hint.height() + spacing();
        }
    }

private:
    bool fitsInRow(int width) const { return width >= QHBoxLayout::sizeHint().width(); }
    QList<QLayoutItem *> buttons() const
    {
        QList<QLayoutItem *> out;
        for (int i = 0; i < count(); ++i) {
            QLayoutItem *item = itemAt(i);
            if (!item->isEmpty() && !item->spacerItem()) {
                out.append(item);
            }
        }
        return out;
    }
};

} // namespace

DialogFrame makeDialogFrame(const QString &objectName, const QString &title)
{
    DialogFrame frame;
    frame.content = new QWidget;
    frame.content->setObjectName(objectName);
    auto *column = new QVBoxLayout(frame.content);
    column->setContentsMargins(22, 20, 22, 14);
    column->setSpacing(14);
    frame.title = plainLabel(title, frame.content, objectName + QStringLiteral("-title"));
    setLabelFont(frame.title, 18, true);
    column->addWidget(frame.title);
    frame.body = new QVBoxLayout;
    frame.body->setSpacing(12);
    column->addLayout(frame.body, 1);
    frame.actions = new DialogActionsLayout;
    frame.actions->setSpacing(8);
    frame.actions->addStretch(1);
    column->addLayout(frame.actions);
    return frame;
}

QCoro::Task<std::optional<int>> showNumberInputDialog(QWidget *context, int current, bool isRu, QString label,
                                                      int max, int min, QString title)
{
    DialogFrame frame = makeDialogFrame(QStringLiteral("number-input"), title);
    QWidget *content = frame.content;
    auto *fieldLabel = plainLabel(label, content, QStringLiteral("number-input-label"));
    fieldLabel->setProperty("tovraRole", QStringLiteral("fieldLabel"));
    frame.body->addWidget(fieldLabel);
    auto *field = new QLineEdit(QString::number(current), content);
    field->setObjectName(QStringLiteral("number-input-field"));
    field->setInputMethodHints(Qt::ImhDigitsOnly);
    field->setPlaceholderText(isRu ? QStringLiteral("От %1 до %2").arg(min).arg(max)
                                   : translateCurrentAppStringTemplate(QStringLiteral("From {0} to {1}"), {min, max}));
    frame.body->addWidget(field);
    auto *error = plainLabel(QString(), content, QStringLiteral("number-input-error"));
    setLabelColor(error, activeAppTheme().error);
    error->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(activeAppTheme().error)));
    error->hide();
    frame.body->addWidget(error);
    auto *range = plainLabel(isRu ? QStringLiteral("Допустимый диапазон: от %1 до %2").arg(min).arg(max)
                                  : translateCurrentAppStringTemplate(QStringLiteral("Allowed range: from {0} to {1}"),
                                                                      {min, max}),
                             content, QStringLiteral("number-input-range"));
    setLabelFont(range, 12, false);
    range->setProperty("tovraRole", QStringLiteral("bodyMedium"));
    frame.body->addWidget(range);

    auto *cancel = textButton(screenText(isRu, "Отмена", "Cancel"), QStringLiteral("number-input-cancel"), content);
    auto *apply = filledButton(screenText(isRu, "Применить", "Apply"), QStringLiteral("number-input-apply"), content);
    frame.actions->addWidget(cancel);
    frame.actions->addWidget(apply);
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { closeAppDialog(content); });
    // The error stays until the next submit: typing does not clear it.
    const auto submit = [content, field, error, min, max, isRu] {
        const auto parsed = parseBoundedInteger(field->text(), min, max, isRu);
        if (const int *value = std::get_if<int>(&parsed)) {
            closeAppDialog(content, *value);
            return;
        }
        error->setText(std::get<QString>(parsed));
        error->show();
    };
    QObject::connect(apply, &QPushButton::clicked, content, submit);
    QObject::connect(field, &QLineEdit::returnPressed, content, submit);
    field->selectAll();
    field->setFocus();
    auto dialog = showAppDialogFor<int>(context, content);
    field->setFocus();
    co_return co_await std::move(dialog);
}

} // namespace tovra
