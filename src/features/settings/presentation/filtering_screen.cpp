/*
 * Draws the screen that chooses which apps go through the VPN or around it, one app list per mode.
 * The split tunneling store holds the rules, and _redraw rebuilds the cards from it on each change
 * signal, so the widgets keep no rules of their own. The first show starts a load that awaits the
 * store, then the recommended catalog, then a scan of installed apps if none are stored. Buttons
 * start detached coroutines that change the store through _saved, which reports a write problem.
 * The screen may close while a coroutine is suspended, so MountedGuard or QPointer tells it
 * whether members may still be touched.
 */
#include "features/settings/presentation/filtering_screen.h"

#include "features/split_tunneling/data/split_recommendation_rules.h"
#include "shared/widgets/fitted_text.h"
#include "shared/widgets/screen_app_bar.h"
#include "shared/widgets/screen_text.h"
#include "shared/widgets/themed_style.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "core/storage/settings_write.h"
#include "engine/async/detach.h"
#include "engine/ui/bottom_sheet.h"
#include "engine/ui/dialogs.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/snack_bar.h"
#include "engine/ui/theme_roles.h"
#include "features/split_tunneling/data/browser_catalog.h"
#include "features/split_tunneling/data/windows_split_app_catalog_service.h"
#include "platform/platform_services.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace tovra {

namespace {

// App names and file paths come from outside, so the format is fixed to plain text; with Qt's
// automatic detection a name containing tags could be drawn as rich text. Wrapping lets long
// translations grow downwards instead of widening the page.
QLabel *plainLabel(const QString &value, QWidget *parent = nullptr, bool bold = false)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(value);
    if (bold) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    }
    return label;
}

// The object name doubles as the style selector, so the border and background apply to this frame
// and not to frames nested in it. Colours are read once, at the call: the cards built by _redraw
// get new ones because they are rebuilt. The frame is returned without a parent, and the layout it
// is added to gives it one.
QFrame *card(const QString &name, bool accent = false)
{
    auto *frame = new QFrame;
    frame->setObjectName(name);
    const QColor border = accent ? currentThemeRoles().primary : currentThemeRoles().outline;
    // Texts take the card's own foreground, so they stay readable whatever the page behind.
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 16px; }"
                                        " QFrame#%1 QLabel { color: %4; border: none; background: transparent; }")
                             .arg(name, currentThemeRoles().surface.name(), border.name(),
                                  currentThemeRoles().onSurface.name()));
    return frame;
}

// Glyphs the bundled fonts have, standing for the category pictures.
QString categoryMark(SplitRecommendedCategory category)
{
    // There is no default branch, so a compiler can warn when a category is added without a glyph.
    // manualList, like a value outside the enum, falls through to the mark at the end.
    switch (category) {
    case SplitRecommendedCategory::blockedRu: return QStringLiteral("\u25C8");      // VPN lock
    case SplitRecommendedCategory::ai: return QStringLiteral("\u2726");             // sparkles
    case SplitRecommendedCategory::games: return QStringLiteral("\u2684");          // game pad
    case SplitRecommendedCategory::downloads: return QStringLiteral("\u2193");      // download arrow
    case SplitRecommendedCategory::messengers: return QStringLiteral("\u2709");     // chat bubble
    case SplitRecommendedCategory::video: return QStringLiteral("\u25B6");          // play button
    case SplitRecommendedCategory::social: return QStringLiteral("\u263A");         // people
    case SplitRecommendedCategory::development: return QStringLiteral("\u2328");    // code
    case SplitRecommendedCategory::russianServices: return QStringLiteral("\u25CE"); // globe
    case SplitRecommendedCategory::manualList: break;
    }
    return QStringLiteral("\u2630"); // tuning
}

QString sourceTooltip(SplitRuleSource source)
{
    // A value outside the enum gives an empty string, and Qt shows no tooltip for an empty text.
    switch (source) {
    case SplitRuleSource::user:
        return screenText("Добавлено вручную", "Added manually");
    case SplitRuleSource::recommended:
        return screenText("Рекомендовано", "Recommended");
    case SplitRuleSource::inverseImport:
        return screenText("Обратная сборка", "Inverse import");
    }
    return {};
}

// Takes the list by value, so sorting works on a copy and leaves the caller's order alone.
// Comparing lowercased names puts "firefox" before "Zoom", which a plain comparison would reverse
// because capitals have lower code values. The sort is stable, so rules with equal names keep
// their incoming order and do not swap places between redraws.
QList<AppSplitRule> sortedByName(QList<AppSplitRule> rules)
{
    std::stable_sort(rules.begin(), rules.end(), [](const AppSplitRule &a, const AppSplitRule &b) {
        return a.displayName.toLower() < b.displayName.toLower();
    });
    return rules;
}

QString lowerName(const InstalledAppEntry &entry)
{
    return entry.displayName.toLower();
}

} // namespace

// Binds the screen to the shared store and to the service the factory creates; the other
// constructor lets the caller supply both.
FilteringScreen::FilteringScreen(QWidget *parent)
    : FilteringScreen(SplitTunnelingState::instance(), SplitAppCatalogServiceFactory::create(), parent)
{
}

// The store is kept by reference and must outlive the screen. The catalog service and the flight
// object are shared instead, because a scan takes its own references to them and may finish after
// the screen is gone.
FilteringScreen::FilteringScreen(SplitTunnelingState &state, std::unique_ptr<SplitAppCatalogService> catalogService,
                                 QWidget *parent)
    : QWidget(parent)
    , _splitState(state)
    , _catalogService(std::move(catalogService))
    , _catalogLoad(std::make_shared<CatalogLoadSingleFlight<QList<InstalledAppEntry>>>())
{
    setObjectName(QStringLiteral("filteringScreen"));
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    auto *bar = new ScreenAppBar(QStringLiteral("filtering"), this);
    _title = bar->title();
    root->addWidget(bar);

    // Page order matters: _redraw selects by index, 0 for the loading page added first and 1 for
    // the scrolling cards added second.
    _pages = new QStackedWidget;
    auto *loadingPage = new QWidget;
    auto *loadingLayout = new QVBoxLayout(loadingPage);
    auto *spinner = new QProgressBar;
    spinner->setObjectName(QStringLiteral("filteringLoading"));
    // An empty range of 0 to 0 turns a Qt progress bar into a busy indicator with no percentage,
    // which suits a load of unknown length.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    loadingLayout->addStretch();
    loadingLayout->addWidget(spinner);
    loadingLayout->addStretch();
    _pages->addWidget(loadingPage);

    auto *scroll = new QScrollArea;
    // The content widget follows the width of the viewport, so the wrapped labels in the cards
    // break their lines to fit instead of being scrolled sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    _content = new QWidget;
    _cards = new QVBoxLayout(_content);
    _cards->setContentsMargins(16, 8, 16, 16);
    _cards->setSpacing(12);
    scroll->setWidget(_content);
    _pages->addWidget(scroll);
    root->addWidget(_pages, 1);

    // The overlay is a direct child of the screen and belongs to no layout, because it has to lie
    // over the pages rather than beside them. Its geometry therefore has to be set by hand, in
    // resizeEvent and again before it is shown.
    _overlay = new QFrame(this);
    _overlay->setObjectName(QStringLiteral("filteringScanningOverlay"));
    setThemedStyleSheet(_overlay, [] {
        return QStringLiteral("QFrame#filteringScanningOverlay { background: %1; }")
            .arg(cssColor(activeAppTheme().busyOverlay));
    });
    auto *overlayLayout = new QVBoxLayout(_overlay);
    auto *overlayCard = card(QStringLiteral("filteringScanningCard"));
    auto *overlayCardLayout = new QVBoxLayout(overlayCard);
    auto *overlaySpinner = new QProgressBar;
    overlaySpinner->setRange(0, 0);
    overlaySpinner->setTextVisible(false);
    overlayCardLayout->addWidget(overlaySpinner);
    _overlayTitle = plainLabel(QString(), nullptr, true);
    overlayCardLayout->addWidget(_overlayTitle);
    _overlayText = plainLabel(QString());
    overlayCardLayout->addWidget(_overlayText);
    overlayLayout->addStretch();
    overlayLayout->addWidget(overlayCard);
    overlayLayout->addStretch();
    _overlay->hide();

    // Passing `this` as the context ends the connection when the screen is destroyed, which
    // matters because the store lives longer. Handlers such as the mode buttons do not redraw by
    // themselves and rely on this signal to show what they changed.
    connect(&_splitState, &ChangeNotifier::changed, this, [this] { _redraw(); });
    _setFixedTexts();
    _redraw();
}

FilteringScreen::~FilteringScreen() = default;

// Fills the texts of widgets that are created once in the constructor. _redraw does not touch
// them, so a new permanent text belongs here, or it would keep the old language after a switch.
void FilteringScreen::_setFixedTexts()
{
    _title->setFullText(screenText("Фильтрация приложений", "App filtering"));
    _overlayTitle->setText(screenText("Сканирование приложений...", "Scanning apps..."));
    _overlayText->setText(screenText("Подождите немного. Tovra обновляет список установленных приложений.",
                               "Please wait. Tovra is updating the installed apps list."));
}

void FilteringScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The root asks every screen to redo its texts after a change of language or theme.
    if (event->type() == QEvent::LanguageChange) {
        // Two steps are needed: the first renews the permanent texts, the second rebuilds the
        // cards, whose strings and colours are read while they are built.
        _setFixedTexts();
        _redraw();
    }
}

void FilteringScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A widget can be shown many times, for example after being hidden by navigation, but the load
    // must start once. The flag is set before the coroutine starts, so a further show event cannot
    // start a second one. An event handler cannot await, hence the detached task.
    if (!_started) {
        _started = true;
        detach(_loadSplitTunnelingState(), QStringLiteral("filtering screen load"));
    }
}

void FilteringScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _overlay->setGeometry(rect());
}

void FilteringScreen::_showMessage(const QString &message)
{
    showSnackBar(this, message);
}

// Awaits a store change, shows a message if the outcome calls for one, and returns whether the
// write was saved. The task is taken by value, so it stays alive in this coroutine's frame until
// it ends. After the await the screen is reached through the QPointer alone, since it may have
// closed meanwhile.
QCoro::Task<bool> FilteringScreen::_saved(QCoro::Task<SettingsWrite> change)
{
    QPointer<FilteringScreen> self(this);
    const SettingsWrite write = co_await std::move(change);
    // The change holds for this run; what it would have said instead, this says.
    const std::optional<QString> text = settingsWriteScreenText(write, currentAppLanguage());
    if (text && self && !isDisposed(self.data())) {
        self->_showMessage(*text);
    }
    // The result is returned even when the screen has gone, so a true value says nothing about the
    // screen; callers need their own guard check before they touch members.
    co_return write.saved();
}

// For handlers that have nothing to do after the write: _saved still shows a problem, and the
// boolean is dropped.
QCoro::Task<void> FilteringScreen::_told(QCoro::Task<SettingsWrite> change)
{
    co_await _saved(std::move(change));
}

// ---------------------------------------------------------------------------

QCoro::Task<void> FilteringScreen::_loadSplitTunnelingState()
{
    // The store outlives the screen; its calls go on after the screen has closed.
    SplitTunnelingState &store = _splitState;
    // The guard is taken before the first suspension and asked again after each one, because
    // closing the screen does not stop this coroutine.
    MountedGuard guard(this);
    co_await store.ensureLoaded();
    if (!guard) {
        co_return;
    }
    // The result waits in a local until the guard has been asked. Assigning straight to
    // _recommendedCatalog would write into a destroyed screen if it closed during the load.
    const SplitRecommendedCatalog catalog = co_await _recommendedCatalogService.loadCatalog();
    if (!guard) {
        co_return;
    }
    _recommendedCatalog = catalog;
    // With no stored apps there is nothing useful to offer, so the scan is awaited while the
    // loading page stays up. With stored apps the page opens at once and a rescan, if due, runs
    // behind it.
    if (store.config().installedApps.isEmpty()) {
        try {
            co_await _scanInstalledApps();
        } catch (...) {
            qWarning().noquote() << "Split app discovery failed during initial load: "
                                        + detail::describeException(std::current_exception());
        }
        // Reached after a failed scan as well as a good one, so an error ends the loading state
        // and opens the page with an empty catalog instead of leaving the spinner running.
        if (guard) {
            _loading = false;
            _redraw();
        }
        co_return;
    }
    _loading = false;
    _redraw();
    if (_isSilentCatalogRefreshDue()) {
        detach(_refreshInstalledAppsSilently(), QStringLiteral("silent split app refresh"));
    }
}

// Both times come from the app's scheduler rather than straight from the system clock, so the
// decision follows whatever clock the scheduler supplies. The stored time of the last refresh is
// compared with them in the free function.
bool FilteringScreen::_isSilentCatalogRefreshDue() const
{
    const Scheduler &clock = Scheduler::instance();
    return isSilentCatalogRefreshDue(_splitState.config().discovery.lastCatalogRefreshAt, clock.utcNow(),
                                     clock.localNow());
}

// Nobody awaits this task, so a failure is caught and logged here, and the user keeps working with
// the stored list. Nothing of the screen is used after the await, so no guard is needed.
QCoro::Task<void> FilteringScreen::_refreshInstalledAppsSilently()
{
    try {
        co_await _scanInstalledApps();
    } catch (...) {
        qWarning().noquote() << "Background split app discovery failed: "
                                    + detail::describeException(std::current_exception());
    }
}

namespace {

using CatalogFlight = CatalogLoadSingleFlight<QList<InstalledAppEntry>>;

// Plain parameters keep the flight and the service alive until the load ends, even
// when the screen that started it has been closed. The store outlives a closed screen
// but not the app, which can end while a scan runs: only a store still there takes it.
QCoro::Task<void> scanInto(std::shared_ptr<CatalogFlight> flight, std::shared_ptr<SplitAppCatalogService> service,
                           QPointer<SplitTunnelingState> store)
{
    // The lambda holds its own reference to the service, so the service stays alive for as long as
    // the flight keeps the lambda, whatever happens to the screen.
    QCoro::Task<QList<InstalledAppEntry>> load = flight->run([service]() { return service->loadCatalog(); });
    QList<InstalledAppEntry> apps = co_await std::move(load);
    if (store) {
        co_await store->refreshInstalledAppsCatalog(std::move(apps));
    }
}

} // namespace

QCoro::Task<void> FilteringScreen::_scanInstalledApps()
{
    // One scan at a time from this screen, on top of the process-wide single flight.
    return scanInto(_catalogLoad, _catalogService, &_splitState);
}

// Scans with the overlay shown and returns true when the scan ended without an exception. False
// covers three cases: a scan started here is still running, the screen closed before the scan
// began, or the scan threw. A caller that has to tell a closed screen from a failure must ask its
// own guard.
QCoro::Task<bool> FilteringScreen::_refreshInstalledApps()
{
    if (_scanning) {
        co_return false;
    }
    MountedGuard guard(this);
    // Set before the first suspension, so a second click handled during the yield or the scan
    // finds the flag and leaves. It is cleared below after success and failure alike.
    _scanning = true;
    _overlay->setGeometry(rect());
    _overlay->show();
    _overlay->raise();
    // show() only schedules painting. Giving the event loop a turn here lets the overlay appear
    // before the scan starts its work.
    co_await Scheduler::instance().yieldToLoop();
    if (!guard) {
        co_return false; // closed before the scan began: nothing to scan for
    }
    bool ok = true;
    try {
        co_await _scanInstalledApps();
    } catch (...) {
        // The exception becomes a plain false, because whether a failed scan matters depends on
        // the caller: with stored apps the autofill can still go on.
        ok = false;
    }
    if (guard) {
        _scanning = false;
        _overlay->hide();
    }
    co_return ok;
}

// ---------------------------------------------------------------------------

void FilteringScreen::_redraw()
{
    // The page is chosen first, then the old cards are removed in either state. While loading, the
    // function stops after the removal, so no card is built from a store that has not been read
    // yet.
    _pages->setCurrentIndex(_loading ? 0 : 1);
    // takeAt hands over the layout item but not the widget it points to, so each is disposed of
    // separately; the stretch at the end has no widget. deleteLater is needed because a redraw can
    // be started by a click on a button inside one of these cards, and deleting the sender during
    // its own signal would crash. Until the event loop deletes it, the old widget is still a child
    // of the content, hence the hide().
    while (QLayoutItem *item = _cards->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    if (_loading) {
        return;
    }
    _cards->addWidget(_buildModeCard());
    // Pending recommendations are kept per mode, so the card appears for the active mode alone;
    // those of the other mode wait until the user switches to it.
    if (_splitState.hasPendingRecommendedUpdateForMode(_splitState.config().activeMode)) {
        _cards->addWidget(_buildPendingCard());
    }
    _cards->addWidget(_buildAppsCard());
    _cards->addWidget(_buildWebsitesCard());
    _cards->addStretch();
}

QWidget *FilteringScreen::_buildModeCard()
{
    auto *frame = card(QStringLiteral("filteringModeCard"));
    auto *layout = new QVBoxLayout(frame);
    layout->addWidget(plainLabel(screenText("Режим работы", "Mode"), nullptr, true));
    layout->addWidget(plainLabel(screenText("У каждого режима свой отдельный список приложений.",
                                      "Each mode has its own separate app list.")));
    const SplitTunnelingMode active = _splitState.config().activeMode;
    // The two choices are data for the loop below. The object name identifies the button, and the
    // mode is what a click sends to the store.
    const struct {
        SplitTunnelingMode mode;
        QString name;
        QString title;
        QString description;
        QString mark;
    } options[] = {
        {SplitTunnelingMode::includeToVpn, QStringLiteral("filteringModeIncludeToVpn"),
         screenText("Выбранные идут через VPN", "Selected use VPN"),
         screenText("Только выбранные приложения будут работать через VPN.", "Only selected apps will use VPN."),
         QStringLiteral("\u25C8")},
        {SplitTunnelingMode::excludeFromVpn, QStringLiteral("filteringModeExcludeFromVpn"),
         screenText("Выбранные без VPN", "Selected without VPN"),
         screenText("Выбранные приложения будут работать без VPN.", "Selected apps will connect without VPN."),
         QStringLiteral("\u21C4")},
    };
    for (const auto &option : options) {
        const bool selected = option.mode == active;
        auto *button = new QPushButton;
        button->setObjectName(option.name);
        // A checkable button flips its own mark when clicked, before the store has answered. The
        // mark is set from the store on each rebuild, so the store has the last word.
        button->setCheckable(true);
        button->setChecked(selected);
        const QString color = selected ? currentThemeRoles().primary.name() : activeAppTheme().unselectedOptionOutline.name();
        // An outlined choice on the card: without its own background and text colour
        // it would take the filled button's, which hides the marks drawn in the primary colour.
        button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: %1px solid %2; border-radius: 12px;"
                                             " padding: 8px; background-color: transparent; color: %3; }")
                                  .arg(selected ? QStringLiteral("1.4") : QStringLiteral("1"), color,
                                       activeAppTheme().bodyLarge.name()));
        // The button has no text of its own; its face is a row of labels in a layout. Plain labels
        // do not take mouse clicks, so a press on them reaches the button underneath.
        auto *row = new QHBoxLayout(button);
        auto *mark = plainLabel(option.mark);
        mark->setStyleSheet(QStringLiteral("color: %1;").arg(color));
        row->addWidget(mark);
        auto *texts = new QVBoxLayout;
        texts->addWidget(plainLabel(option.title, nullptr, true));
        texts->addWidget(plainLabel(option.description));
        row->addLayout(texts, 1);
        auto *radio = plainLabel(selected ? QStringLiteral("\u25C9") : QStringLiteral("\u25CB"));
        radio->setStyleSheet(QStringLiteral("color: %1;").arg(color));
        row->addWidget(radio);
        // QPushButton computes its size hint from its own text and icon and ignores a layout
        // placed inside it. Without a minimum height the row would shrink to that of an empty
        // button and cut off the labels.
        button->setMinimumHeight(72);
        // Copied by value because the option table is a local of this function, long gone when the
        // click comes.
        const SplitTunnelingMode mode = option.mode;
        connect(button, &QPushButton::clicked, this,
                [this, mode] { detach(_told(_splitState.setActiveMode(mode)), QStringLiteral("set split mode")); });
        layout->addWidget(button);
    }
    return frame;
}

// Offers the new recommendations waiting for the active mode. Both buttons keep the mode the card
// was built for, so they act on the list whose count the user has read.
QWidget *FilteringScreen::_buildPendingCard()
{
    const SplitTunnelingMode mode = _splitState.config().activeMode;
    const auto count = _splitState.pendingRecommendedRulesForMode(mode).size();
    auto *frame = card(QStringLiteral("filteringPendingCard"), true);
    auto *layout = new QVBoxLayout(frame);
    layout->addWidget(plainLabel(screenText("Список обновлён", "List updated"), nullptr, true));
    // The Russian sentence is put together with the number already in it, while the English one is
    // a pattern whose {0} takes the same count: 3 waiting apps give "New recommended apps are
    // available: 3. Apply update?".
    layout->addWidget(plainLabel(screenTextWith(QStringLiteral("Доступны новые рекомендованные приложения: ") + QString::number(count)
                                              + QStringLiteral(". Применить обновление?"),
                                          "New recommended apps are available: {0}. Apply update?", qlonglong(count))));
    auto *buttons = new QHBoxLayout;
    auto *later = new QPushButton(screenText("Позже", "Later"));
    later->setObjectName(QStringLiteral("filteringPendingLater"));
    auto *apply = new QPushButton(screenText("Применить", "Apply"));
    apply->setObjectName(QStringLiteral("filteringPendingApply"));
    connect(later, &QPushButton::clicked, this, [this, mode] {
        detach(_told(_splitState.dismissPendingRecommendedApps(mode)), QStringLiteral("dismiss pending apps"));
    });
    connect(apply, &QPushButton::clicked, this, [this, mode] {
        detach(_told(_splitState.acceptPendingRecommendedApps(mode)), QStringLiteral("accept pending apps"));
    });
    buttons->addWidget(later);
    buttons->addWidget(apply);
    layout->addLayout(buttons);
    return frame;
}

QWidget *FilteringScreen::_buildAppsCard()
{
    const SplitTunnelingMode mode = _splitState.config().activeMode;
    const bool include = mode == SplitTunnelingMode::includeToVpn;
    auto *frame = card(QStringLiteral("filteringAppsCard"));
    auto *layout = new QVBoxLayout(frame);
    layout->addWidget(plainLabel(include ? screenText("Приложения через VPN", "Apps using VPN")
                                         : screenText("Приложения без VPN", "Apps without VPN"),
                                 nullptr, true));
    layout->addWidget(plainLabel(screenText("Выберите приложения вручную или используйте автозаполнение для поиска рекомендаций.",
                                      "Choose apps manually or use autofill to find recommendations.")));
    // Sorting is for display; what the removal buttons below send is the app id, so the order on
    // screen does not matter to the store.
    const QList<AppSplitRule> rules = sortedByName(_splitState.visibleRulesForMode(mode));
    if (rules.isEmpty()) {
        auto *empty = plainLabel(
            include ? screenText("Пока нет выбранных приложений. Добавьте приложения вручную или используйте автозаполнение.",
                           "No selected apps yet. Add apps manually or use autofill.")
                    : screenText("Пока нет приложений без VPN. Добавьте приложения, которые должны подключаться напрямую.",
                           "No apps without VPN yet. Add apps that should connect directly."));
        empty->setObjectName(QStringLiteral("filteringEmptyRules"));
        layout->addWidget(empty);
    } else {
        // Up to six rules are shown in full and get no toggle. With nine rules the collapsed card
        // shows the first six by name and a "Show all (9)" button; expanded, it shows nine and
        // "Collapse". The limit of six appears again in the condition for the toggle, and the two
        // must agree.
        const qsizetype shown = (rules.size() > 6 && !_showAllRules) ? 6 : rules.size();
        for (qsizetype i = 0; i < shown; ++i) {
            const AppSplitRule &rule = rules[i];
            auto *chip = new QFrame;
            chip->setObjectName(QStringLiteral("filteringRuleChip"));
            chip->setProperty("appId", rule.appId);
            chip->setToolTip(sourceTooltip(rule.source));
            chip->setStyleSheet(QStringLiteral("QFrame#filteringRuleChip { border: 1px solid %1; border-radius: 14px; }").arg(currentThemeRoles().outline.name()));
            auto *row = new QHBoxLayout(chip);
            row->setContentsMargins(10, 2, 4, 2);
            row->addWidget(plainLabel(rule.displayName), 1);
            auto *remove = new QToolButton;
            remove->setObjectName(QStringLiteral("filteringRuleRemove"));
            remove->setText(QStringLiteral("\u2715"));
            // The id is copied because `rule` refers into a list that dies with this function. The
            // mode is captured too, so the cross removes the rule from the list it was drawn in.
            const QString appId = rule.appId;
            connect(remove, &QToolButton::clicked, this, [this, appId, mode] {
                detach(_told(_splitState.removeAppRule(appId, mode)), QStringLiteral("remove split rule"));
            });
            row->addWidget(remove);
            layout->addWidget(chip);
        }
        if (rules.size() > 6) {
            auto *toggle = new QPushButton(
                _showAllRules ? screenText("Свернуть", "Collapse") + QStringLiteral(" \u25B4")
                              : screenTextWith(QStringLiteral("Показать все (") + QString::number(rules.size()) + QLatin1Char(')'),
                                         "Show all ({0})", qlonglong(rules.size()))
                                    + QStringLiteral(" \u25BE"));
            toggle->setObjectName(QStringLiteral("filteringShowAllToggle"));
            connect(toggle, &QPushButton::clicked, this, [this] {
                // This flag belongs to the screen and is not in the store, so no change signal
                // follows and the redraw has to be asked for here. It also disposes of the very
                // button that was clicked.
                _showAllRules = !_showAllRules;
                _redraw();
            });
            layout->addWidget(toggle);
        }
    }
    // The action number ties a row to its branch in the switch further down. A new row needs its
    // own number and case, because an unmatched number lands in the default branch, which clears
    // the list.
    const struct {
        const char *name;
        QString label;
        int action;
    } buttons[] = {
        {"filteringAdd", screenText("Добавить", "Add"), 0},
        {"filteringAutofill", screenText("Автозаполнение (beta)", "Autofill (beta)"), 1},
        {"filteringChooseBrowser", screenText("Выбрать браузер", "Choose browser"), 2},
        {"filteringClear", screenText("Очистить список", "Clear list"), 3},
    };
    for (const auto &b : buttons) {
        auto *button = new QPushButton(b.label);
        button->setObjectName(QString::fromLatin1(b.name));
        const int action = b.action;
        // Clearing makes no sense for an empty list, so the button is disabled then.
        // _clearCurrentModeRules tests again when it runs.
        if (action == 3) {
            button->setEnabled(!rules.isEmpty());
        }
        connect(button, &QPushButton::clicked, this, [this, action] {
            switch (action) {
            case 0:
                detach(_showAppPicker(false), QStringLiteral("app picker"));
                break;
            case 1:
                detach(_handleAutofill(), QStringLiteral("autofill"));
                break;
            case 2:
                detach(_handleChooseBrowser(), QStringLiteral("browser picker"));
                break;
            default:
                detach(_clearCurrentModeRules(), QStringLiteral("clear split rules"));
                break;
            }
        });
        layout->addWidget(button);
    }
    return frame;
}

// Has no controls: it explains that a site cannot be chosen here and follows the rule of the
// browser that opens it.
QWidget *FilteringScreen::_buildWebsitesCard()
{
    auto *frame = card(QStringLiteral("filteringWebsitesCard"));
    auto *layout = new QHBoxLayout(frame);
    auto *mark = plainLabel(QStringLiteral("\u2139"));
    mark->setStyleSheet(QStringLiteral("color: %1;").arg(currentThemeRoles().primary.name()));
    layout->addWidget(mark);
    auto *texts = new QVBoxLayout;
    texts->addWidget(plainLabel(screenText("Фильтрация сайтов", "Website filtering"), nullptr, true));
    texts->addWidget(plainLabel(screenText("Для сайтов добавьте браузер в список приложений.",
                                     "Add a browser to the app list for websites.")));
    layout->addLayout(texts, 1);
    return frame;
}

// ---------------------------------------------------------------------------

QCoro::Task<void> FilteringScreen::_clearCurrentModeRules()
{
    MountedGuard guard(this);
    // The mode is read once, before the dialog opens, and used for the clearing after it. If the
    // active mode changed while the question was open, the list cleared would still be the one
    // that was asked about.
    const SplitTunnelingMode mode = _splitState.config().activeMode;
    if (_splitState.visibleRulesForMode(mode).isEmpty()) {
        _showMessage(screenText("Список уже пуст.", "The list is already empty."));
        co_return;
    }
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("filteringClearDialog"));
    auto *layout = new QVBoxLayout(content);
    layout->addWidget(plainLabel(screenText("Очистить выбранные приложения?", "Clear selected apps?"), nullptr, true));
    layout->addWidget(plainLabel(screenText("Будет очищен только текущий режим. Другой список не изменится.",
                                      "Only the current mode will be cleared. The other list will not change.")));
    auto *row = new QHBoxLayout;
    auto *cancel = new QPushButton(screenText("Отмена", "Cancel"));
    cancel->setObjectName(QStringLiteral("filteringClearCancel"));
    auto *confirm = new QPushButton(screenText("Очистить", "Clear"));
    confirm->setObjectName(QStringLiteral("filteringClearConfirm"));
    // The dialog content is the context of both connections, so they end together with it. Each
    // button closes the dialog with its answer, which the await below receives.
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { closeAppDialog(content, false); });
    QObject::connect(confirm, &QPushButton::clicked, content, [content] { closeAppDialog(content, true); });
    row->addWidget(cancel);
    row->addWidget(confirm);
    layout->addLayout(row);
    const std::optional<bool> answer = co_await showAppDialogFor<bool>(this, content);
    // A dialog dismissed without a button gives no answer, which counts as a refusal, so clearing
    // takes an explicit confirmation.
    if (!guard || !answer.value_or(false)) {
        co_return;
    }
    const bool saved = co_await _saved(_splitState.clearRulesForMode(mode));
    // The card goes back to its collapsed form, so a list filled again later starts with six rows.
    // The success message depends on `saved`, since _saved reports a failed write itself and the
    // two messages would contradict each other.
    if (guard) {
        _showAllRules = false;
        _redraw();
        if (saved) {
            _showMessage(screenText("Список очищен.", "The list was cleared."));
        }
    }
}

// ---------------------------------------------------------------------------

QString FilteringScreen::recommendationReasonText(const SplitRecommendationMatch &match)
{
    // The first two reasons have fixed texts. A term match leaves the switch and quotes the term
    // that was found, so the term "game" reads "matched: game".
    switch (match.reason) {
    case SplitRecommendationMatchReason::exactId:
        return screenText("точное совпадение", "exact match");
    case SplitRecommendationMatchReason::sameName:
        return screenText("совпадение по названию", "name match");
    case SplitRecommendationMatchReason::term:
        break;
    }
    return screenTextWith(QStringLiteral("совпадение: ") + match.term, "matched: {0}", match.term);
}

QList<SplitRecommendationCandidate> FilteringScreen::_recommendedCandidatesForMode(SplitTunnelingMode mode) const
{
    // Without a loaded catalog there is nothing to match against and the result is empty, the same
    // as when no app fits; the autofill therefore loads the catalog before it asks.
    if (!_recommendedCatalog) {
        return {};
    }
    // The ids already listed for this mode are gathered in a set and passed to the matching along
    // with the installed apps, so it knows what the user has. Rules of the other mode are not
    // counted, as the lists are separate.
    QSet<QString> taken;
    for (const AppSplitRule &rule : _splitState.visibleRulesForMode(mode)) {
        taken.insert(rule.appId);
    }
    return recommendedCandidatesForMode(_splitState.config().installedApps, taken, *_recommendedCatalog, mode);
}

QCoro::Task<void> FilteringScreen::_handleAutofill()
{
    co_await _showRecommendedAppsReview();
}

QCoro::Task<void> FilteringScreen::_showRecommendedAppsReview()
{
    // Runs the autofill in order: make sure the catalog is there, rescan the installed apps, match
    // them for the active mode, let the user review the matches, then store the confirmed ones.
    // Nothing is written before the review sheet returns a choice.
    SplitTunnelingState &store = _splitState;
    if (_scanning) {
        co_return;
    }
    MountedGuard guard(this);
    // The catalog is loaded once and kept for later runs, unlike the app list, which is scanned
    // again each time.
    if (!_recommendedCatalog) {
        const SplitRecommendedCatalog catalog = co_await _recommendedCatalogService.loadCatalog();
        if (!guard) {
            co_return;
        }
        _recommendedCatalog = catalog;
    }
    const bool ok = co_await _refreshInstalledApps();
    if (!guard) {
        co_return;
    }
    // A failed scan stops the autofill only if no apps are stored. Otherwise the matching goes on
    // with the list from an earlier scan.
    if (!ok && store.config().installedApps.isEmpty()) {
        _showMessage(screenText("Не удалось получить список приложений.", "Failed to load the app list."));
        co_return;
    }
    // Read after the scan, so a switch made before this point is respected. From here on the
    // matching, the version key and the write use this one value, even if the active mode changes
    // while the sheet is open.
    const SplitTunnelingMode mode = store.config().activeMode;
    QList<SplitRecommendationCandidate> candidates = _recommendedCandidatesForMode(mode);
    if (candidates.isEmpty()) {
        _showMessage(mode == SplitTunnelingMode::includeToVpn
                         ? screenText("Подходящие приложения для VPN не найдены.", "No matching apps for VPN were found.")
                         : screenText("Подходящие приложения для режима без VPN не найдены.",
                                "No matching apps for without-VPN mode were found."));
        co_return;
    }
    const auto chosen = co_await _showRecommendedCandidatesSheet(std::move(candidates));
    // No value means the sheet was cancelled or dismissed, which ends quietly. An empty list is a
    // different outcome and gets its own message below.
    if (!guard || !chosen) {
        co_return;
    }
    if (chosen->isEmpty()) {
        _showMessage(screenText("Ничего не выбрано. Список не изменён.", "Nothing selected. The list was not changed."));
        co_return;
    }
    QList<InstalledAppEntry> apps;
    for (const auto &candidate : *chosen) {
        apps.append(candidate.app);
    }
    const QString version = recommendationReviewVersionKey(_recommendedCatalog, mode);
    const qsizetype count = chosen->size();
    const bool saved = co_await _saved(store.applyReviewedRecommendedApps(std::move(apps), mode, version));
    if (guard && saved) {
        // The list is expanded so that the apps just added can be seen, even when they sort after
        // the sixth row.
        _showAllRules = true;
        _redraw();
        _showMessage(screenTextWith(QStringLiteral("Добавлено приложений: ") + QString::number(count) + QLatin1Char('.'),
                              "Apps added: {0}.", qlonglong(count)));
    }
}

// Shows the candidates with check boxes and returns the confirmed ones in their original order, or
// no value if the sheet closes without a choice. The candidates are taken by value because they
// are needed again after the sheet has closed.
QCoro::Task<std::optional<QList<SplitRecommendationCandidate>>>
FilteringScreen::_showRecommendedCandidatesSheet(QList<SplitRecommendationCandidate> candidates)
{
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("filteringReviewSheet"));
    auto *layout = new QVBoxLayout(content);
    layout->addWidget(plainLabel(screenText("Найденные рекомендации", "Detected recommendations"), nullptr, true));
    layout->addWidget(plainLabel(screenText("Tovra ничего не добавит сам. Проверьте список и подтвердите только нужные приложения.",
                                      "Tovra will not add anything automatically. Review the list and confirm only the apps you need.")));
    auto *selectRow = new QHBoxLayout;
    auto *selectAll = new QPushButton(screenText("Выбрать все", "Select all"));
    selectAll->setObjectName(QStringLiteral("reviewSelectAll"));
    auto *clearAll = new QPushButton(screenText("Снять все", "Clear all"));
    clearAll->setObjectName(QStringLiteral("reviewClearAll"));
    selectRow->addWidget(selectAll);
    selectRow->addWidget(clearAll);
    layout->addLayout(selectRow);
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto *list = new QWidget;
    auto *listLayout = new QVBoxLayout(list);
    // Kept beside the layout so the handlers can reach the boxes directly. The lambdas copy this
    // list of pointers; the boxes belong to the sheet, and the connections use the sheet's content
    // as context, so they end with it.
    QList<QCheckBox *> boxes;
    for (const auto &candidate : candidates) {
        auto *row = new QHBoxLayout;
        auto *mark = plainLabel(categoryMark(candidate.recommendation.category));
        mark->setObjectName(QStringLiteral("reviewCategoryMark"));
        mark->setWordWrap(false);
        mark->setStyleSheet(QStringLiteral("color: %1;").arg(currentThemeRoles().primary.name()));
        row->addWidget(mark);
        auto *texts = new QVBoxLayout;
        texts->addWidget(plainLabel(candidate.app.displayName, nullptr, true));
        const SplitRecommendedCategory category = candidate.recommendation.category;
        auto *reason = plainLabel(screenText(splitRecommendedCategoryLabel(category, true),
                                             splitRecommendedCategoryLabel(category, false))
                                  + QStringLiteral(" · ") + recommendationReasonText(candidate.match));
        // Limits the reason to two lines and two spare pixels: a line spacing of 16 gives 34.
        // Longer text is cut off, which keeps the rows at a similar height.
        reason->setMaximumHeight(reason->fontMetrics().lineSpacing() * 2 + 2);
        texts->addWidget(reason);
        row->addLayout(texts, 1);
        auto *box = new QCheckBox;
        box->setObjectName(QStringLiteral("reviewCandidate"));
        // The id travels on the box itself. The Add handler collects the ids of the checked boxes,
        // and the code after the await uses them to find the candidates again.
        box->setProperty("appId", candidate.app.appId);
        box->setChecked(true);
        row->addWidget(box);
        boxes.append(box);
        listLayout->addLayout(row);
    }
    listLayout->addStretch();
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);
    auto *footer = new QHBoxLayout;
    auto *cancel = new QPushButton(screenText("Отмена", "Cancel"));
    cancel->setObjectName(QStringLiteral("reviewCancel"));
    auto *add = new QPushButton;
    add->setObjectName(QStringLiteral("reviewAdd"));
    footer->addWidget(cancel);
    footer->addWidget(add);
    layout->addLayout(footer);
    // Recounts from the boxes each time instead of keeping a running number, so the count cannot
    // drift from what is checked. Add is disabled at zero; leaving without adding is done through
    // Cancel.
    const auto refresh = [boxes, add] {
        const auto selected = std::count_if(boxes.begin(), boxes.end(), [](QCheckBox *b) { return b->isChecked(); });
        add->setText(screenTextWith(QStringLiteral("Добавить (") + QString::number(selected) + QLatin1Char(')'), "Add ({0})",
                              qlonglong(selected)));
        add->setEnabled(selected > 0);
    };
    // The boxes were checked before their signals were connected, so nothing has set the label or
    // the enabled state yet. This first call does.
    refresh();
    for (QCheckBox *box : boxes) {
        QObject::connect(box, &QCheckBox::toggled, content, refresh);
    }
    QObject::connect(selectAll, &QPushButton::clicked, content, [boxes] {
        // Each box whose state really changes emits toggled and so runs the refresh, which is why
        // the count needs no update here. Boxes already checked emit nothing.
        for (QCheckBox *b : boxes) {
            b->setChecked(true);
        }
    });
    QObject::connect(clearAll, &QPushButton::clicked, content, [boxes] {
        for (QCheckBox *b : boxes) {
            b->setChecked(false);
        }
    });
    // Closes without a value, which the await below sees as no result, the same as when the user
    // dismisses the sheet.
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { closeBottomSheet(content); });
    QObject::connect(add, &QPushButton::clicked, content, [content, boxes] {
        QStringList ids;
        for (QCheckBox *b : boxes) {
            if (b->isChecked()) {
                ids.append(b->property("appId").toString());
            }
        }
        closeBottomSheet(content, ids);
    });
    BottomSheetOptions options;
    options.initialFraction = 0.84;
    options.minFraction = 0.5;
    options.maxFraction = 0.95;
    const auto ids = co_await showBottomSheetFor<QStringList>(this, content, options);
    if (!ids) {
        co_return std::nullopt;
    }
    QList<SplitRecommendationCandidate> chosen;
    for (const auto &candidate : candidates) {
        // Walking the candidates rather than the ids keeps their order and recovers the full
        // entries, since the sheet hands back ids alone.
        if (ids->contains(candidate.app.appId)) {
            chosen.append(candidate);
        }
    }
    co_return chosen;
}

// ---------------------------------------------------------------------------

QList<InstalledAppEntry> FilteringScreen::_selectableApps() const
{
    QList<InstalledAppEntry> apps;
    for (const InstalledAppEntry &app : _splitState.config().installedApps) {
        // Browsers are left out because they have their own picker, opened by another button.
        // Hidden and system apps are left out too, so they cannot be picked from this sheet. The
        // filter affects the picker alone: the autofill matches against the unfiltered list.
        if (app.isVisibleToUser && !BrowserCatalog::isBrowserAppId(app.appId) && !app.isSystemApp) {
            apps.append(app);
        }
    }
    std::stable_sort(apps.begin(), apps.end(),
                     [](const InstalledAppEntry &a, const InstalledAppEntry &b) { return lowerName(a) < lowerName(b); });
    return apps;
}

QList<InstalledAppEntry> FilteringScreen::_browserApps() const
{
    return BrowserCatalog::browserAppsFrom(_splitState.config().installedApps);
}

QString FilteringScreen::_appPickerSubtitle(const InstalledAppEntry &entry)
{
    // The cases go from the most specific to the least. A manual entry with a path that is not
    // blank shows that path; an entry from another platform shows the platform name; a Windows
    // entry shows its executable if one can be found. What remains has no usable path, and the
    // text announces that adding it will ask for the EXE.
    if (entry.isManualEntry && entry.executablePath && !entry.executablePath->trimmed().isEmpty()) {
        return *entry.executablePath;
    }
    if (!entry.platform.startsWith(QLatin1String("windows"))) {
        return entry.platform;
    }
    if (const auto path = windowsExecutablePathForApp(entry)) {
        return *path;
    }
    return screenText("Найдено в Windows — при добавлении выберите EXE", "Detected on Windows — choose its EXE when adding");
}

QString FilteringScreen::_displayNameFromExePath(const QString &path)
{
    // Static, so the pattern is compiled once. \z anchors it to the very end, so ".exe" in the
    // middle of a name is kept.
    static const QRegularExpression exe(QStringLiteral("\\.exe\\z"), QRegularExpression::CaseInsensitiveOption);
    // Backslashes become slashes so that one search finds the last folder separator.
    // "C:\Tools\My.App.EXE" gives "My.App.EXE" and then "My.App". Without a separator lastIndexOf
    // returns -1, and mid(0) keeps the whole string. A path that ends in a slash, or a file named
    // just ".exe", leaves nothing and takes the fallback name.
    QString name = path.trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    name.remove(exe);
    name = name.trimmed();
    if (name.isEmpty()) {
        return screenText("Ручное приложение", "Manual app");
    }
    return name;
}

QCoro::Task<void> FilteringScreen::_handleChooseBrowser()
{
    // Checks first, so the user gets a message instead of an empty picker when no browser is among
    // the stored apps.
    if (!_browserApps().isEmpty()) {
        co_await _showAppPicker(true);
        co_return;
    }
    _showMessage(screenText("Браузеры не найдены.", "No browsers found."));
}

QCoro::Task<std::optional<QString>> FilteringScreen::_pickWindowsExecutable(std::optional<QString> displayName)
{
    // With a name, the dialog title says which app the file is for; without one, it asks for an
    // EXE in general.
    const QString title = displayName
                              ? screenTextWith(QStringLiteral("Выберите EXE для ") + *displayName, "Choose EXE for {0}", *displayName)
                              : screenText("Выберите EXE приложения", "Choose app EXE");
    const QStringList extensions{QStringLiteral("exe")};
    const std::optional<QString> chosen = co_await filePicker().pickFile(title, extensions);
    // A cancelled dialog and a blank path are treated alike and give no value, so callers have one
    // case to test. Any other path is normalised before it is returned.
    if (!chosen || chosen->trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    co_return normalizeWindowsExecutablePath(*chosen);
}

QCoro::Task<bool> FilteringScreen::_addInstalledAppRule(InstalledAppEntry entry)
{
    SplitTunnelingState &store = _splitState;
    MountedGuard guard(this);
    // An entry that cannot be routed, such as one found without its executable, needs a file from
    // the user first. Cancelling that dialog adds nothing. A chosen file becomes a manual entry
    // that replaces the original one, so the rule is made for the id of the new entry.
    if (!isWindowsAppRoutable(entry)) {
        const std::optional<QString> path = co_await _pickWindowsExecutable(entry.displayName);
        if (!path || !guard) {
            co_return false;
        }
        entry = co_await store.addManualInstalledApp(entry.displayName, *path);
    }
    const SplitTunnelingMode mode = store.config().activeMode;
    co_await _saved(store.addUserAppRule(entry, mode));
    co_return store.hasVisibleRule(entry.appId, store.config().activeMode);
}

QCoro::Task<void> FilteringScreen::_pickManualExeAndAdd()
{
    SplitTunnelingState &store = _splitState;
    MountedGuard guard(this);
    const std::optional<QString> path = co_await _pickWindowsExecutable();
    if (!path || !guard) {
        co_return;
    }
    // The user supplies a file and no name, so the display name is derived from the file name.
    const InstalledAppEntry entry = co_await store.addManualInstalledApp(_displayNameFromExePath(*path), *path);
    const SplitTunnelingMode mode = store.config().activeMode;
    const bool saved = co_await _saved(store.addUserAppRule(entry, mode));
    if (!guard) {
        co_return;
    }
    // Only a pick that put a rule in force is reported as added.
    if (saved && store.hasVisibleRule(entry.appId, mode)) {
        _showMessage(screenTextWith(entry.displayName + QStringLiteral(" добавлено вручную."), "{0} was added manually.",
                              entry.displayName));
    }
}

QCoro::Task<void> FilteringScreen::_showAppPicker(bool onlyBrowsers)
{
    MountedGuard guard(this);
    // One sheet serves both pickers. The flag changes the source list, the headings and the row
    // marks, and it drops the button for choosing an EXE from the browser variant.
    const QList<InstalledAppEntry> apps = onlyBrowsers ? _browserApps() : _selectableApps();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("appPickerSheet"));
    auto *layout = new QVBoxLayout(content);
    layout->addWidget(plainLabel(onlyBrowsers ? screenText("Выберите браузер", "Choose browser")
                                              : screenText("Выберите приложение", "Choose app"),
                                 nullptr, true));
    layout->addWidget(plainLabel(onlyBrowsers ? screenText("Добавьте браузер для того, чтобы VPN использовался и на сайтах.",
                                                     "Add a browser so VPN is also used for websites.")
                                              : screenText("Выберите приложение для текущего режима фильтрации.",
                                                     "Choose an app for the current filtering mode.")));
    auto *search = new QLineEdit;
    search->setObjectName(QStringLiteral("appPickerSearch"));
    search->setPlaceholderText(QStringLiteral("\u2315 ") + screenText("Поиск приложения", "Search app"));
    layout->addWidget(search);
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto *list = new QWidget;
    auto *listLayout = new QVBoxLayout(list);
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);
    auto *nothing = plainLabel(screenText("Ничего не найдено.", "Nothing found."));
    nothing->setObjectName(QStringLiteral("appPickerNothingFound"));
    // Placed at the top of the list and kept there for good; the filter shows it when no row is
    // left and hides it otherwise.
    listLayout->addWidget(nothing);
    const SplitTunnelingMode mode = _splitState.config().activeMode;
    QList<QPair<QPushButton *, QString>> rows;
    QPointer<FilteringScreen> self(this);
    for (const InstalledAppEntry &app : apps) {
        // Looked up once, when the sheet opens. An app that already has a rule in the active mode
        // gets a tick and a disabled row, so it cannot be added twice from here.
        const bool has = _splitState.hasVisibleRule(app.appId, mode);
        const QString mark = onlyBrowsers ? QStringLiteral("\u25CE") : (app.isManualEntry ? QStringLiteral("\u25A4") : QStringLiteral("\u25A6"));
        auto *row = new QPushButton;
        row->setObjectName(QStringLiteral("appPickerRow"));
        row->setProperty("appId", app.appId);
        row->setEnabled(!has);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->addWidget(plainLabel(mark));
        auto *texts = new QVBoxLayout;
        texts->addWidget(plainLabel(app.displayName, nullptr, true));
        auto *subtitle = new QLabel;
        subtitle->setTextFormat(Qt::PlainText);
        // This label does not wrap, unlike those from plainLabel. Paths can be long, so the text
        // is shortened to 260 pixels with an ellipsis at the end, and a deep folder cannot widen
        // the sheet.
        subtitle->setText(subtitle->fontMetrics().elidedText(_appPickerSubtitle(app), Qt::ElideRight, 260));
        texts->addWidget(subtitle);
        rowLayout->addLayout(texts, 1);
        auto *end = plainLabel(has ? QStringLiteral("\u2713") : QStringLiteral("+"));
        end->setObjectName(has ? QStringLiteral("appPickerChecked") : QStringLiteral("appPickerPlus"));
        if (has) {
            end->setStyleSheet(QStringLiteral("color: %1;").arg(currentThemeRoles().primary.name()));
        }
        rowLayout->addWidget(end);
        row->setMinimumHeight(56);
        listLayout->addWidget(row);
        // The searchable text of a row: name, id, platform and path in lower case, so an app can
        // also be found by its folder or id. The spaces keep the end of one field from joining the
        // start of the next.
        const QString haystack = (QStringList{app.displayName, app.appId, app.platform, app.executablePath.value_or(QString())})
                                     .join(QLatin1Char(' '))
                                     .toLower();
        rows.append({row, haystack});
        const InstalledAppEntry entry = app;
        QObject::connect(row, &QPushButton::clicked, content, [self, content, entry] {
            if (!self) {
                return;
            }
            // The lambda captures nothing and takes what it needs as parameters, because
            // parameters are copied into the coroutine's frame. Captures would live in the lambda
            // object, which is destroyed when this click handler returns, while the coroutine may
            // still be suspended.
            const auto add = [](QPointer<FilteringScreen> screen, QPointer<QWidget> sheet, InstalledAppEntry e) -> QCoro::Task<void> {
                const bool added = co_await screen->_addInstalledAppRule(e);
                // The sheet closes only once the app has a rule in force. After a cancelled file
                // dialog it stays open for another choice. The user may have closed it in the
                // meantime, hence the pointer check.
                if (added && sheet && !isDisposed(sheet.data())) {
                    closeBottomSheet(sheet.data());
                }
            };
            detach(add(self, content, entry), QStringLiteral("add app rule"));
        });
    }
    listLayout->addStretch();
    const auto filter = [rows, nothing](const QString &query) {
        // The query is lowercased and trimmed to match the prepared texts, so " FireFox " searches
        // for "firefox". An empty query, or one of spaces alone, shows the full list.
        const QString q = query.toLower().trimmed();
        int shown = 0;
        for (const auto &row : rows) {
            const bool visible = q.isEmpty() || row.second.contains(q);
            row.first->setVisible(visible);
            shown += visible ? 1 : 0;
        }
        nothing->setVisible(shown == 0);
    };
    // Run once by hand because textChanged does not fire for the initial empty field. It settles
    // whether "Nothing found" is visible, which it has to be when there are no apps at all.
    filter(QString());
    QObject::connect(search, &QLineEdit::textChanged, content, filter);
    if (!onlyBrowsers) {
        auto *manual = new QPushButton(QStringLiteral("\u25A4 ") + screenText("Не нашли приложение? Выбрать EXE", "App not found? Choose EXE"));
        manual->setObjectName(QStringLiteral("appPickerChooseExe"));
        // The button does not open the file dialog itself. It closes the sheet with the word
        // "manual", and the code after the await recognises it, so the dialog appears once the
        // sheet has returned its result.
        QObject::connect(manual, &QPushButton::clicked, content, [content] { closeBottomSheet(content, QStringLiteral("manual")); });
        layout->addWidget(manual);
    }
    BottomSheetOptions options;
    options.initialFraction = 0.82;
    options.minFraction = 0.45;
    options.maxFraction = 0.94;
    const QVariant result = co_await showBottomSheet(this, content, options);
    // Closing the sheet in another way, by a dismissal or after adding a row, carries no value; an
    // invalid QVariant converts to an empty string, which does not match.
    if (guard && result.toString() == QLatin1String("manual")) {
        co_await _pickManualExeAndAdd();
    }
}

} // namespace tovra
