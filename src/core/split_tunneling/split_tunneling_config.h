#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTime>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace tovra {

// A stored split-tunnelling document that cannot be read as a whole.
class SplitConfigFormatException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class SplitTunnelingMode { includeToVpn, excludeFromVpn };
enum class SplitRuleSource { user, recommended, inverseImport };

QString splitTunnelingModeToJson(SplitTunnelingMode mode);
// Anything but "exclude_from_vpn" (exact text) is the include mode.
SplitTunnelingMode splitTunnelingModeFromJson(const QString &text);
SplitTunnelingMode oppositeSplitTunnelingMode(SplitTunnelingMode mode);
QString splitRuleSourceToJson(SplitRuleSource source);
SplitRuleSource splitRuleSourceFromJson(const QString &text);

// A stored date-time: the calendar fields of a local time (no zone), or a UTC time
// when it was read with a zone designator. Microseconds are kept because the stored
// text carries them and a read-and-write must give the same text back.
struct SplitDateTime {
    QDate date;
    QTime time;          // to the millisecond
    int microsecond = 0; // 0..999 below the millisecond
    bool isUtc = false;

    // The wall-clock fields of `dateTime` as a local date-time.
    static SplitDateTime fromLocal(const QDateTime &dateTime);
    // The scheduler's local time.
    static SplitDateTime now();
    // ISO 8601 date or date-time (date alone, "T" or blank before the time, optional
    // fraction and zone); nothing when the text is not one.
    static std::optional<SplitDateTime> parse(const QString &text);

    // 2026-01-01T15:00:00.000, then three microsecond digits when not zero, then "Z" for UTC.
    QString toIsoString() const;
    bool operator==(const SplitDateTime &) const = default;
};

struct InstalledAppEntry {
    QString appId;
    QString displayName;
    QString platform;
    std::optional<QString> platformAppId;
    bool isSystemApp = false;
    bool isVisibleToUser = true;
    SplitDateTime firstSeenAt;
    SplitDateTime lastSeenAt;
    bool isNewSinceLastRefresh = false;
    std::optional<QString> executablePath;
    bool isManualEntry = false;

    struct Changes {
        std::optional<QString> platformAppId{};
        std::optional<SplitDateTime> lastSeenAt{};
        std::optional<bool> isNewSinceLastRefresh{};
        std::optional<QString> executablePath{};
    };
    InstalledAppEntry copyWith(const Changes &changes) const;

    nlohmann::ordered_json toJson() const;
    static InstalledAppEntry fromJson(const nlohmann::ordered_json &json);
    bool operator==(const InstalledAppEntry &) const = default;
};

struct AppSplitRule {
    QString appId;
    QString displayName;
    SplitRuleSource source = SplitRuleSource::user;
    SplitDateTime createdAt;
    SplitDateTime updatedAt;
    std::optional<QString> platformAppId;
    std::optional<QString> executablePath;
    bool isManualEntry = false;

    static AppSplitRule fromInstalledApp(const InstalledAppEntry &entry, SplitRuleSource source);

    nlohmann::ordered_json toJson() const;
    static AppSplitRule fromJson(const nlohmann::ordered_json &json);
    bool operator==(const AppSplitRule &) const = default;
};

struct SplitRuleBucket {
    QList<AppSplitRule> userRules;
    QList<AppSplitRule> recommendedRules;
    QList<AppSplitRule> pendingRecommendedRules;
    QStringList dismissedRecommendedRuleIds;
    std::optional<QString> lastRecommendedVersionApplied;
    std::optional<QString> pendingRecommendedVersion;

    struct Changes {
        std::optional<QList<AppSplitRule>> userRules{};
        std::optional<QList<AppSplitRule>> recommendedRules{};
        std::optional<QList<AppSplitRule>> pendingRecommendedRules{};
        std::optional<QStringList> dismissedRecommendedRuleIds{};
        std::optional<QString> lastRecommendedVersionApplied{};
        bool clearLastRecommendedVersionApplied = false;
        bool clearPendingRecommendedVersion = false;
    };
    SplitRuleBucket copyWith(const Changes &changes) const;

    // The rules in force: surviving recommended rules, then the user rules of other
    // applications; one rule per application id.
    QList<AppSplitRule> visibleRules() const;
    bool hasPendingRecommendedUpdate() const { return !pendingRecommendedRules.isEmpty(); }

    nlohmann::ordered_json toJson() const;
    static SplitRuleBucket fromJson(const nlohmann::ordered_json &json);
    bool operator==(const SplitRuleBucket &) const = default;
};

struct SplitAppDiscoveryState {
    QStringList newAppIds;
    std::optional<SplitDateTime> lastCatalogRefreshAt;

    SplitAppDiscoveryState copyWith(std::optional<SplitDateTime> lastCatalogRefreshAt, QStringList newAppIds) const;

    nlohmann::ordered_json toJson() const;
    static SplitAppDiscoveryState fromJson(const nlohmann::ordered_json &json);
    bool operator==(const SplitAppDiscoveryState &) const = default;
};

struct SplitTunnelingConfig {
    bool isEnabled = false;
    SplitTunnelingMode activeMode = SplitTunnelingMode::includeToVpn;
    SplitRuleBucket includeApps;
    SplitRuleBucket excludeApps;
    QList<InstalledAppEntry> installedApps;
    SplitAppDiscoveryState discovery;

    static SplitTunnelingConfig initial() { return {}; }

    struct Changes {
        std::optional<bool> isEnabled{};
        std::optional<SplitTunnelingMode> activeMode{};
        std::optional<SplitRuleBucket> includeApps{};
        std::optional<SplitRuleBucket> excludeApps{};
        std::optional<QList<InstalledAppEntry>> installedApps{};
        std::optional<SplitAppDiscoveryState> discovery{};
    };
    SplitTunnelingConfig copyWith(const Changes &changes) const;

    const SplitRuleBucket &bucketForMode(SplitTunnelingMode mode) const
    {
        return mode == SplitTunnelingMode::includeToVpn ? includeApps : excludeApps;
    }

    nlohmann::ordered_json toJson() const;
    // Throws SplitConfigFormatException when a present field has the wrong JSON type.
    static SplitTunnelingConfig fromJson(const nlohmann::ordered_json &json);
    // Compact JSON text.
    QString toRawJson() const;
    // Throws SplitConfigFormatException when the text is not a JSON object or fromJson fails.
    static SplitTunnelingConfig fromRawJson(const QString &text);
    bool operator==(const SplitTunnelingConfig &) const = default;
};

// A usable absolute Windows executable path (drive or network), with a quoted form,
// a trailing icon index and a long-path prefix accepted; nothing otherwise.
std::optional<QString> normalizeWindowsExecutablePath(const std::optional<QString> &value);
std::optional<QString> windowsExecutablePathForApp(const InstalledAppEntry &entry);
bool isWindowsAppRoutable(const InstalledAppEntry &entry);

} // namespace tovra
