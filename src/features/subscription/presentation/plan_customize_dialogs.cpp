/*
 * Lets the user set up a custom Premium or Family Premium plan in a modal dialog and hands the
 * chosen configuration back to an awaiting caller. Each dialog holds its choice in plain fields; a
 * control changes a field through a handler, and _redraw then builds a new page of controls and
 * price from the fields. The scroll area and the motion memory outlive these pages, so they are
 * made once in the constructor, before the first _redraw. Apply packs result() into a variant map
 * to close the dialog with, and the show functions at the end unpack that map into a
 * configuration, or into nullopt when there is none.
 */
#include "features/subscription/presentation/plan_customize_dialogs.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "engine/async/detach.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/mounted_guard.h"
#include "features/subscription/data/tariff_pricing.h"
#include "features/subscription/presentation/plan_widgets.h"
#include "shared/widgets/motion.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace tovra {

namespace {

// As tall as its content wants, so the dialog grows to it; the dialog's bounds cap it
// and the rest scrolls.
class FittingScrollArea final : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // Measures the content at the width it will get, since wrapped labels grow taller as the width
    // shrinks. A viewport of 100 px or less is not used as a measure and 300 stands in for it; one
    // of 420 px measures the page at 420. Content 500 px high then gives a hint of 340 by 502.
    QSize sizeHint() const override
    {
        QWidget *inner = widget();
        // Between takeWidget and setWidget the area has no page, so the hint falls back to Qt's
        // own.
        if (!inner) {
            return QScrollArea::sizeHint();
        }
        const int w = viewport()->width() > 100 ? viewport()->width() : 300;
        const int h = inner->hasHeightForWidth() ? inner->heightForWidth(w) : inner->sizeHint().height();
        return {340, h + 2};
    }
    // A small fixed minimum lets the layout squeeze the area well below its content's height,
    // which is what makes the content scroll rather than force the dialog taller.
    QSize minimumSizeHint() const override { return {200, 120}; }
};

QScrollArea *makeScroll(QWidget *parent)
{
    auto *scroll = new FittingScrollArea(parent);
    scroll->setObjectName(QStringLiteral("customize-scroll"));
    // The page follows the viewport's width. With the horizontal bar switched off below, a page
    // that kept a wider size of its own would be cut off with no way to reach the rest.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The second selector reaches the viewport's child, which is the page, so each page that
    // freshPage puts in is transparent too without a style of its own.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    return scroll;
}

// Replaces the scroll area's page, keeping where the user had scrolled to.
QVBoxLayout *freshPage(QScrollArea *scroll)
{
    const int position = scroll->verticalScrollBar()->value();
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("customize-page"));
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 6, 0);
    column->setSpacing(14);
    // The old page may hold the button whose click asked for this redraw.
    if (QWidget *old = scroll->takeWidget()) {
        // takeWidget passes ownership to the caller, so the old page has to be deleted here.
        // deleteLater waits for the event loop, by which time the click handler that led here has
        // returned; a plain delete would destroy the button while its signal is still being
        // delivered.
        old->deleteLater();
    }
    scroll->setWidget(page);
    scroll->verticalScrollBar()->setValue(position);
    // Tells the surrounding layout that its stored size hint for this area is stale. The page is
    // still empty at this point; the callers fill the returned column right after.
    scroll->updateGeometry();
    return column;
}

QString languageCode()
{
    return planLanguageCode(currentAppLanguage());
}

// Builds the price, the summary and, where there is one, the currency note as a widget without a
// parent, which the caller hands to a SwitchingBlock. The price and the note are given the same
// language and rates, so the note speaks of the price shown above it.
QWidget *priceBlock(const QString &key, int price, const QString &summary, const std::optional<CurrencyRatesSnapshot> &rates)
{
    const AppTheme &theme = activeAppTheme();
    auto *block = new QWidget;
    block->setObjectName(QStringLiteral("customize-price"));
    block->setProperty("blockKey", key);
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(4);
    auto *priceLabel = plainLabel(formatSubscriptionPrice(price, languageCode(), rates), block,
                                  QStringLiteral("customize-price-text"));
    priceLabel->setAlignment(Qt::AlignCenter);
    setLabelFont(priceLabel, 28, true);
    priceLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(theme.primary.name()));
    column->addWidget(priceLabel);
    auto *summaryLabel = plainLabel(summary, block, QStringLiteral("customize-summary"));
    summaryLabel->setAlignment(Qt::AlignCenter);
    setLabelFont(summaryLabel, 14, false);
    column->addWidget(summaryLabel);
    if (const auto note = subscriptionCurrencyDisclosure(languageCode(), rates)) {
        auto *noteLabel = plainLabel(*note, block, QStringLiteral("customize-disclosure"));
        noteLabel->setAlignment(Qt::AlignCenter);
        setLabelFont(noteLabel, 11, false);
        keepWholeLines(noteLabel);
        noteLabel->setProperty("tovraRole", QStringLiteral("bodyMedium"));
        column->addWidget(noteLabel);
    }
    return block;
}

QPushButton *resetButton(const QString &key, bool ru, bool enabled, QWidget *parent)
{
    auto *button = textButton(QStringLiteral("\u21BA  ") + screenText(ru, "Сбросить к стандарту", "Reset to standard"),
                              key, parent);
    button->setEnabled(enabled);
    return button;
}

// Copies the constant durations into the QList that the choice group is given.
QList<int> customDurations()
{
    return {kCustomPlanDurations.begin(), kCustomPlanDurations.end()};
}

// Maps a term that is not offered to 30 and does not look for the nearest one: 14 stays 14, but 10
// becomes 30. The list is written out here separately from kCustomPlanDurations, so a new term has
// to be added in both places, or a dialog opened with it would start at 30.
int customDuration(int days)
{
    return (days == 7 || days == 14 || days == 21 || days == 30) ? days : 30;
}

// The frame both dialogs share: title, the scrolled values, Cancel and Apply.
struct CustomizeFrame {
    QScrollArea *scroll;
};

// Lays out the fixed parts, which stay for the life of the dialog; only the page inside the
// returned scroll area is replaced later. The plan key ends up in the button keys, so "family"
// gives "apply-tariff-family".
CustomizeFrame buildFrame(QWidget *dialog, const QString &title, const QString &planKey, bool ru,
                          std::function<void()> onApply)
{
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(20, 20, 14, 14);
    column->setSpacing(12);
    auto *titleLabel = plainLabel(title, dialog, QStringLiteral("customize-title"));
    setLabelFont(titleLabel, 18, true);
    column->addWidget(titleLabel);
    auto *scroll = makeScroll(dialog);
    // The stretch gives spare height to the values, while the title and the buttons keep their
    // own.
    column->addWidget(scroll, 1);
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    auto *cancel = textButton(screenText(ru, "Отмена", "Cancel"), QStringLiteral("cancel-tariff-") + planKey, dialog);
    auto *apply = filledButton(screenText(ru, "Применить", "Apply"), QStringLiteral("apply-tariff-") + planKey, dialog);
    // The dialog is the context object of both connections, so they end with it and the captured
    // pointer is not used after its destruction. Cancel closes without a value, where Apply passes
    // a map.
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { closeAppDialog(dialog); });
    QObject::connect(apply, &QPushButton::clicked, dialog, std::move(onApply));
    actions->addWidget(cancel);
    actions->addWidget(apply);
    column->addLayout(actions);
    return {scroll};
}

// Opens the number input from a dialog and hands a number to `apply` while the dialog is open.
void askNumber(QWidget *dialog, int current, bool ru, QString label, int max, int min, QString title,
               std::function<void(int)> apply)
{
    // The lambda captures nothing on purpose of lifetime: a coroutine's parameters are kept in its
    // frame, but captures live in the lambda object, which is gone once askNumber returns with the
    // input still open. Anything new it needs should be passed as a parameter by value.
    auto run = [](QWidget *dialog, int current, bool ru, QString label, int max, int min, QString title,
                  std::function<void(int)> apply) -> QCoro::Task<void> {
        MountedGuard guard(dialog);
        auto asking = showNumberInputDialog(dialog, current, ru, std::move(label), max, min, std::move(title));
        const std::optional<int> value = co_await std::move(asking);
        // The dialog may have been closed during the wait, and `apply` holds a bare pointer to it,
        // so the guard is asked before the call. A cancelled input has no value and changes
        // nothing.
        if (value && guard.mounted()) {
            apply(*value);
        }
    };
    // The click handler that asks for a number cannot await, so the task is left to run by itself
    // under a name.
    detach(run(dialog, current, ru, std::move(label), max, min, std::move(title), std::move(apply)),
           QStringLiteral("number input"));
}

// Writes "mode" only for a configuration that has a device mode. configFromVariant tells the two
// plans apart by that key alone, so a Premium map must not contain it.
QVariant configToVariant(const LocalCustomPlanConfig &config)
{
    QVariantMap map;
    map[QStringLiteral("days")] = config.durationDays();
    map[QStringLiteral("accounts")] = config.accountsLimit();
    map[QStringLiteral("devices")] = config.devicesLimit();
    if (config.familyDeviceMode()) {
        map[QStringLiteral("mode")] = int(*config.familyDeviceMode());
    }
    return map;
}

// Reverses configToVariant and must use the same keys: a missing one would not fail but read as 0
// through toInt. Without "mode" the result is a Premium plan built from devices and days, and the
// stored account count is not read.
std::optional<LocalCustomPlanConfig> configFromVariant(const std::optional<QVariantMap> &map)
{
    if (!map) {
        return std::nullopt;
    }
    const int days = map->value(QStringLiteral("days")).toInt();
    const int devices = map->value(QStringLiteral("devices")).toInt();
    if (!map->contains(QStringLiteral("mode"))) {
        return LocalCustomPlanConfig::premium(devices, days);
    }
    // The mode travels as the enum's integer value, so this cast is valid only for maps written by
    // configToVariant.
    return LocalCustomPlanConfig::family(map->value(QStringLiteral("accounts")).toInt(),
                                         static_cast<LocalFamilyDeviceMode>(map->value(QStringLiteral("mode")).toInt()),
                                         devices, days);
}

} // namespace

// ---------------------------------------------------------------------------

PremiumCustomizeDialog::PremiumCustomizeDialog(const LocalCustomPlanConfig &initialConfig, bool isRu,
                                               std::optional<CurrencyRatesSnapshot> rates, QWidget *parent)
    : QWidget(parent)
    , _isRu(isRu)
    , _rates(std::move(rates))
    , _devices(clampPremiumDevices(initialConfig.devicesLimit()))
    , _durationDays(customDuration(initialConfig.durationDays()))
    , _motion(new MotionMemory(this))
{
    setObjectName(QStringLiteral("customize-dialog-premium"));
    // The Apply handler calls result() when clicked, not now, so it returns the values as they
    // stand at that moment. The scroll area must be stored before _redraw, which puts its page
    // there.
    _scroll = buildFrame(this, screenText(isRu, "Настроить тариф · Premium", "Customize plan · Premium"),
                         QStringLiteral("premium"), isRu,
                         [this] { closeAppDialog(this, configToVariant(result())); })
                  .scroll;
    _redraw();
}

int PremiumCustomizeDialog::price() const
{
    return premiumCustomPrice(_devices, _durationDays);
}

LocalCustomPlanConfig PremiumCustomizeDialog::result() const
{
    return LocalCustomPlanConfig::premium(_devices, _durationDays);
}

// Ignores a number out of range instead of clamping it, so the current value stays and nothing is
// redrawn. Both the stepper buttons and the typed number come through here.
void PremiumCustomizeDialog::_setDevices(int devices)
{
    if (devices < LocalCustomPlanConfig::kMinPremiumDevices || devices > LocalCustomPlanConfig::kMaxPremiumDevices) {
        return;
    }
    _devices = devices;
    _redraw();
}

// Rebuilds the whole page from _devices and _durationDays, so a handler only has to change a field
// and call this. The widgets hold no state that must be carried over by hand; _motion is the
// object shared between one page and the next.
void PremiumCustomizeDialog::_redraw()
{
    const bool ru = _isRu;
    QVBoxLayout *page = freshPage(_scroll);
    // Premium has a single account, so this row gets no callbacks and just shows 1.
    StepperRow::Options accounts;
    accounts.key = QStringLiteral("stepper-accounts");
    accounts.label = screenText(ru, "Аккаунты", "Accounts");
    accounts.value = QStringLiteral("1");
    page->addWidget(new StepperRow(std::move(accounts)));
    page->addWidget(new StepperRow(
        {.key = QStringLiteral("stepper-devices"),
         .label = screenText(ru, "Устройства", "Devices"),
         .value = QString::number(_devices),
         .canDecrement = _devices > LocalCustomPlanConfig::kMinPremiumDevices,
         .canIncrement = _devices < LocalCustomPlanConfig::kMaxPremiumDevices,
         .onDecrement = [this] { _setDevices(_devices - 1); },
         .onIncrement = [this] { _setDevices(_devices + 1); },
         .onValueTap =
             [this, ru] {
                 // The limits given to the input are the same ones _setDevices checks, so a number
                 // accepted there is not dropped here.
                 askNumber(this, _devices, ru, screenText(ru, "Количество устройств", "Number of devices"),
                           LocalCustomPlanConfig::kMaxPremiumDevices, LocalCustomPlanConfig::kMinPremiumDevices,
                           screenText(ru, "Устройства · Premium", "Devices · Premium"), [this](int value) { _setDevices(value); });
             }}));
    page->addWidget(new DialogChoiceGroup(
        QStringLiteral("duration"), screenText(ru, "Срок", "Duration"), _durationDays, customDurations(),
        [ru](int days) { return dialogDurationLabel(days, ru); },
        [this](int days) {
            _durationDays = days;
            _redraw();
        },
        _motion));
    // The button is enabled only when there is something to reset. The 4 devices and 30 days
    // tested here must match the ones the click handler below assigns, or the button would stay
    // enabled after a reset.
    auto *reset = resetButton(QStringLiteral("dialog-reset-tariff-premium"), ru, !(_devices == 4 && _durationDays == 30),
                              nullptr);
    connect(reset, &QPushButton::clicked, this, [this] {
        _devices = 4;
        _durationDays = 30;
        _redraw();
    });
    page->addWidget(reset, 0, Qt::AlignLeft);
    // The key changes with the choice: 4 devices for 30 days start it with "premium_430", and the
    // price follows. The same key goes to the switching block and to the price block inside it.
    const QString key = QStringLiteral("premium_%1%2%3").arg(_devices).arg(_durationDays).arg(price());
    page->addWidget(new SwitchingBlock(_motion, QStringLiteral("customize-price-slot"), key,
                                       priceBlock(key, price(), premiumDialogSummary(_devices, _durationDays, ru), _rates)));
    // The page is stretched to the viewport, so when it is taller than the controls the spare
    // height gathers at the bottom and not between the rows.
    page->addStretch(1);
}

// ---------------------------------------------------------------------------

FamilyCustomizeDialog::FamilyCustomizeDialog(const LocalCustomPlanConfig &initialConfig, bool isRu,
                                             std::optional<CurrencyRatesSnapshot> rates, QWidget *parent)
    : QWidget(parent)
    , _isRu(isRu)
    , _rates(std::move(rates))
    , _accounts(clampFamilyAccounts(initialConfig.accountsLimit()))
    , _durationDays(customDuration(initialConfig.durationDays()))
    , _deviceMode(initialConfig.familyDeviceMode().value_or(LocalFamilyDeviceMode::perUser))
    , _deviceValue(boundFamilyDeviceValue(_deviceMode, initialConfig.devicesLimit(), _accounts))
    , _motion(new MotionMemory(this))
{
    // The starting value is bounded too: a plan in force of one shared device gives
    // two accounts here, and a value below them would never be shown as valid.
    setObjectName(QStringLiteral("customize-dialog-family"));
    // _deviceValue was computed from _deviceMode and _accounts. C++ initialises members in the
    // order the class declares them, not in the order of the list above, so the class has to
    // declare those two ahead of _deviceValue.
    _scroll = buildFrame(this, screenText(isRu, "Настроить тариф · Family Premium", "Customize plan · Family Premium"),
                         QStringLiteral("family"), isRu, [this] { closeAppDialog(this, configToVariant(result())); })
                  .scroll;
    _redraw();
}

// _deviceValue means devices for each account in perUser mode and the family's total otherwise.
// With 4 accounts, a perUser value of 4 gives 16, and a shared value of 16 gives 16 as well.
int FamilyCustomizeDialog::totalDevices() const
{
    return _deviceMode == LocalFamilyDeviceMode::perUser ? _accounts * _deviceValue : _deviceValue;
}

int FamilyCustomizeDialog::price() const
{
    // Accounts and devices are added into one count for pricing: 4 accounts with 16 devices are
    // priced as 20, in whichever mode the 16 was reached.
    return familyCustomPrice(_accounts + totalDevices(), _durationDays);
}

LocalCustomPlanConfig FamilyCustomizeDialog::result() const
{
    return LocalCustomPlanConfig::family(_accounts, _deviceMode, _deviceValue, _durationDays);
}

// Needed after each change of _accounts, because the bounds of a shared total move with it. A
// total of 4 is the minimum for 4 accounts but is below the minimum of 5 once a fifth is added.
void FamilyCustomizeDialog::_normalizeDevicesAfterAccountChange()
{
    _deviceValue = boundFamilyDeviceValue(_deviceMode, _deviceValue, _accounts);
}

void FamilyCustomizeDialog::_setAccounts(int accounts)
{
    if (accounts < LocalCustomPlanConfig::kMinFamilyAccounts || accounts > LocalCustomPlanConfig::kMaxFamilyAccounts) {
        return;
    }
    _accounts = accounts;
    // Has to run after _accounts is set, as it bounds against the new count, and before the
    // redraw, which shows the value and prices it.
    _normalizeDevicesAfterAccountChange();
    _redraw();
}

// The same stored number changes its meaning with the mode, and so do its limits, so it is bounded
// again under the new mode before it is drawn.
void FamilyCustomizeDialog::_setMode(LocalFamilyDeviceMode mode)
{
    _deviceMode = mode;
    _deviceValue = boundFamilyDeviceValue(_deviceMode, _deviceValue, _accounts);
    _redraw();
}

// Works out the limits from the current mode and account count on each call and drops a value
// outside them. For 5 accounts a shared total starts at 5, one device each, and ends at 5 times
// kMaxDevicesPerUser.
void FamilyCustomizeDialog::_setDeviceValue(int value)
{
    const bool perUser = _deviceMode == LocalFamilyDeviceMode::perUser;
    const int min = perUser ? LocalCustomPlanConfig::kMinDevicesPerUser : _accounts;
    const int max = perUser ? LocalCustomPlanConfig::kMaxDevicesPerUser : _accounts * LocalCustomPlanConfig::kMaxDevicesPerUser;
    if (value < min || value > max) {
        return;
    }
    _deviceValue = value;
    _redraw();
}

// Rebuilds the page from the four fields, as the Premium dialog does, but the labels, limits and
// standard value of the devices row also depend on the mode.
void FamilyCustomizeDialog::_redraw()
{
    const bool ru = _isRu;
    QVBoxLayout *page = freshPage(_scroll);
    page->addWidget(new StepperRow(
        {.key = QStringLiteral("stepper-accounts"),
         .label = screenText(ru, "Аккаунты", "Accounts"),
         .value = QString::number(_accounts),
         .canDecrement = _accounts > LocalCustomPlanConfig::kMinFamilyAccounts,
         .canIncrement = _accounts < LocalCustomPlanConfig::kMaxFamilyAccounts,
         .onDecrement = [this] { _setAccounts(_accounts - 1); },
         .onIncrement = [this] { _setAccounts(_accounts + 1); },
         .onValueTap =
             [this, ru] {
                 askNumber(this, _accounts, ru, screenText(ru, "Количество аккаунтов", "Number of accounts"),
                           LocalCustomPlanConfig::kMaxFamilyAccounts, LocalCustomPlanConfig::kMinFamilyAccounts,
                           screenText(ru, "Аккаунты · Family Premium", "Accounts · Family Premium"),
                           [this](int value) { _setAccounts(value); });
             }}));
    page->addWidget(new FamilyDeviceModeSelector(
        _deviceMode, [this](LocalFamilyDeviceMode mode) { _setMode(mode); }, ru, _motion));

    const bool perUser = _deviceMode == LocalFamilyDeviceMode::perUser;
    // The same limits as in _setDeviceValue; the two must be changed together. If they were wider
    // here, the plus or minus button would be enabled but a click would do nothing.
    const int min = perUser ? LocalCustomPlanConfig::kMinDevicesPerUser : _accounts;
    const int max = perUser ? LocalCustomPlanConfig::kMaxDevicesPerUser : _accounts * LocalCustomPlanConfig::kMaxDevicesPerUser;
    const QString inputTitle = perUser ? screenText(ru, "Устройства на пользователя · Family Premium",
                                                   "Devices per user · Family Premium")
                                       : screenText(ru, "Общее число устройств · Family Premium", "Total devices · Family Premium");
    page->addWidget(new StepperRow(
        {.key = QStringLiteral("stepper-devices"),
         .label = perUser ? screenText(ru, "Устройств на пользователя", "Devices per user")
                          : screenText(ru, "Общее число устройств", "Total number of devices"),
         .value = QString::number(_deviceValue),
         .canDecrement = _deviceValue > min,
         .canIncrement = _deviceValue < max,
         .onDecrement = [this] { _setDeviceValue(_deviceValue - 1); },
         .onIncrement = [this] { _setDeviceValue(_deviceValue + 1); },
         .onValueTap =
             [this, ru, min, max, inputTitle] {
                 // The limits and the title are copied as of this redraw, since the locals are
                 // gone when the row is tapped. The typed number still passes through
                 // _setDeviceValue, which checks it against the state at that time.
                 askNumber(this, _deviceValue, ru, screenText(ru, "Количество устройств", "Number of devices"), max, min,
                           inputTitle, [this](int value) { _setDeviceValue(value); });
             }}));
    page->addWidget(new DialogChoiceGroup(
        QStringLiteral("duration"), screenText(ru, "Срок", "Duration"), _durationDays, customDurations(),
        [ru](int days) { return dialogDurationLabel(days, ru); },
        [this](int days) {
            _durationDays = days;
            _redraw();
        },
        _motion));
    // The standard differs by mode but means the same plan: 4 devices for each of 4 accounts, or
    // 16 shared by them.
    const int standardValue = perUser ? 4 : 16;
    auto *reset = resetButton(QStringLiteral("dialog-reset-tariff-family"), ru,
                              !(_accounts == 4 && _durationDays == 30 && _deviceValue == standardValue), nullptr);
    // Resets the accounts, term and device value but keeps the chosen mode. standardValue is
    // captured for the mode of this page, and a mode change redraws the page with a button of its
    // own.
    connect(reset, &QPushButton::clicked, this, [this, standardValue] {
        _accounts = 4;
        _durationDays = 30;
        _deviceValue = standardValue;
        _redraw();
    });
    page->addWidget(reset, 0, Qt::AlignLeft);
    // The mode is part of the key because the same number of devices means a different plan in
    // each mode. A perUser choice of 4 accounts, 30 days and 4 devices starts with
    // "family_430perUser4", followed by the price.
    const QString key = QStringLiteral("family_%1%2%3%4%5")
                            .arg(_accounts)
                            .arg(_durationDays)
                            .arg(perUser ? QStringLiteral("perUser") : QStringLiteral("sharedTotal"))
                            .arg(_deviceValue)
                            .arg(price());
    page->addWidget(new SwitchingBlock(
        _motion, QStringLiteral("customize-price-slot"), key,
        priceBlock(key, price(), familyDialogSummary(_accounts, _deviceMode, _deviceValue, _durationDays, ru), _rates)));
    page->addStretch(1);
}

// ---------------------------------------------------------------------------

QCoro::Task<std::optional<LocalCustomPlanConfig>> showPremiumCustomizeDialog(
    QWidget *context, LocalCustomPlanConfig initialConfig, bool isRu, std::optional<CurrencyRatesSnapshot> rates)
{
    // The configuration and the rates are taken by value, so the coroutine owns its copies and
    // does not depend on the caller's objects while it waits for the dialog.
    auto *dialog = new PremiumCustomizeDialog(initialConfig, isRu, std::move(rates));
    co_return configFromVariant(co_await showAppDialogFor<QVariantMap>(context, dialog));
}

QCoro::Task<std::optional<LocalCustomPlanConfig>> showFamilyCustomizeDialog(
    QWidget *context, LocalCustomPlanConfig initialConfig, bool isRu, std::optional<CurrencyRatesSnapshot> rates)
{
    auto *dialog = new FamilyCustomizeDialog(initialConfig, isRu, std::move(rates));
    // Apply on this dialog always writes a mode, so the map is read back as a family plan.
    co_return configFromVariant(co_await showAppDialogFor<QVariantMap>(context, dialog));
}

} // namespace tovra
