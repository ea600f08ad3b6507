#pragma once

#include "engine/ui/navigator.h"
#include "features/split_tunneling/data/catalog_load_single_flight.h"
#include "features/split_tunneling/data/split_app_catalog_service.h"
#include "features/split_tunneling/data/split_recommendation_rules.h"
#include "features/split_tunneling/data/split_recommended_catalog.h"
#include "features/split_tunneling/data/split_tunneling_state.h"

#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;
class QStackedWidget;

namespace tovra {

class FittedLabel;

// Edits split tunnelling: the active mode and the applications of that mode.
// Everything shown is read from the store at each redraw.
class FilteringScreen : public QWidget, public NavigatorRoute {
    Q_OBJECT
public:
    explicit FilteringScreen(QWidget *parent = nullptr);
    // For tests: a store and a discovery service of their own.
    FilteringScreen(SplitTunnelingState &state, std::unique_ptr<SplitAppCatalogService> catalogService,
                    QWidget *parent = nullptr);
    ~FilteringScreen() override;

    bool isLoading() const { return _loading; }
    bool isScanning() const { return _scanning; }
    bool showsAllRules() const { return _showAllRules; }

    // Test seam: the name a manually chosen executable gets.
    static QString displayNameFromExePathForTests(const QString &path) { return _displayNameFromExePath(path); }

    // The review's words for why an application was suggested.
    static QString recommendationReasonText(const SplitRecommendationMatch &match);

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The screen's actions, behind its buttons.
    QCoro::Task<bool> _refreshInstalledApps();
    QCoro::Task<void> _clearCurrentModeRules();
    // Awaits a change of the rules: one the settings file did not take holds all the
    // same and is said here, unless the file's own notice tells it. True when saved.
    QCoro::Task<bool> _saved(QCoro::Task<SettingsWrite> change);
    QCoro::Task<void> _told(QCoro::Task<SettingsWrite> change);
    QCoro::Task<void> _handleAutofill();
    QCoro::Task<void> _showAppPicker(bool onlyBrowsers = false);
    QCoro::Task<void> _handleChooseBrowser();
    QCoro::Task<void> _pickManualExeAndAdd();
    QCoro::Task<bool> _addInstalledAppRule(InstalledAppEntry entry);
    QCoro::Task<std::optional<QString>> _pickWindowsExecutable(std::optional<QString> displayName = std::nullopt);

    QList<InstalledAppEntry> _selectableApps() const;
    QList<InstalledAppEntry> _browserApps() const;
    static QString _appPickerSubtitle(const InstalledAppEntry &entry);
    static QString _displayNameFromExePath(const QString &path);

    QCoro::Task<void> _loadSplitTunnelingState();
    QCoro::Task<void> _refreshInstalledAppsSilently();
    QCoro::Task<void> _scanInstalledApps();
    QCoro::Task<void> _showRecommendedAppsReview();
    QCoro::Task<std::optional<QList<SplitRecommendationCandidate>>> _showRecommendedCandidatesSheet(
        QList<SplitRecommendationCandidate> candidates);
    QList<SplitRecommendationCandidate> _recommendedCandidatesForMode(SplitTunnelingMode mode) const;
    bool _isSilentCatalogRefreshDue() const;
    void _redraw();
    void _setFixedTexts();
    QWidget *_buildModeCard();
    QWidget *_buildPendingCard();
    QWidget *_buildAppsCard();
    QWidget *_buildWebsitesCard();
    void _showMessage(const QString &text);

    SplitTunnelingState &_splitState;
    // Shared with the loads in flight: a scan outlives a screen closed meanwhile.
    std::shared_ptr<SplitAppCatalogService> _catalogService;
    MockSplitRecommendedCatalogService _recommendedCatalogService;
    std::optional<SplitRecommendedCatalog> _recommendedCatalog;
    std::shared_ptr<CatalogLoadSingleFlight<QList<InstalledAppEntry>>> _catalogLoad;
    bool _loading = true;
    bool _scanning = false;
    bool _showAllRules = false;
    bool _started = false;

    FittedLabel *_title = nullptr;
    QLabel *_overlayTitle = nullptr;
    QLabel *_overlayText = nullptr;
    QStackedWidget *_pages = nullptr;
    QWidget *_content = nullptr;
    QVBoxLayout *_cards = nullptr;
    QWidget *_overlay = nullptr;
};

} // namespace tovra
