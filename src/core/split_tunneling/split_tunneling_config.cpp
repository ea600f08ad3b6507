/*
 * Reads and writes the split-tunnelling configuration as JSON, and turns Windows executable paths
 * into the one form the process rules use. fromRawJson parses the text and fromJson builds the
 * tree downwards, from the config to its buckets, rules and app entries, through the shared read
 * helpers; toRawJson goes the same way back. Missing fields take defaults, while a field of the
 * wrong type throws SplitConfigFormatException and ends the whole read, so no half-read config is
 * returned. The copyWith methods leave the original untouched and return a changed copy.
 */
#include "core/split_tunneling/split_tunneling_config.h"

#include "core/api/json_fields.h"
#include "platform/bounded_json.h"
#include "engine/async/scheduler.h"

#include <QHash>
#include <QRegularExpression>

#include <cstdlib>

namespace tovra {

using Json = nlohmann::ordered_json;

namespace {

QString fromUtf8(const std::string &text)
{
    return QString::fromStdString(text);
}

std::string toUtf8(const QString &text)
{
    return text.toStdString();
}

// An absent value is written as JSON null, so the key is present in the output either way.
Json optionalText(const std::optional<QString> &value)
{
    return value ? Json(toUtf8(*value)) : Json(nullptr);
}

// Handed to the json_fields readers as their failure callback. It must not return, because the
// callers go on as if the type were right.
[[noreturn]] void wrongType(const char *key, const char *expected)
{
    throw SplitConfigFormatException(std::string("split tunnelling field \"") + key + "\" is not " + expected);
}

// A missing field and JSON null both take the default.
bool readBool(const Json &object, const char *key, bool fallback)
{
    return json_fields::boolean(object, key, wrongType).value_or(fallback);
}

std::optional<QString> readOptionalText(const Json &object, const char *key)
{
    return json_fields::optionalText(object, key, wrongType);
}

// Makes a missing text and an empty one the same; use readOptionalText where the difference
// matters.
QString readText(const Json &object, const char *key)
{
    return readOptionalText(object, key).value_or(QString());
}

// A date that cannot be read is not a failure: it becomes nothing here.
std::optional<SplitDateTime> readOptionalDate(const Json &object, const char *key)
{
    const auto text = readOptionalText(object, key);
    return text ? SplitDateTime::parse(*text) : std::nullopt;
}

// A missing or unreadable date becomes the present, so such an entry gets a new time on each read
// until it is written back.
SplitDateTime readDate(const Json &object, const char *key)
{
    if (auto date = readOptionalDate(object, key)) {
        return *date;
    }
    return SplitDateTime::now();
}

// A null pointer means there is nothing to read, and callers then give an empty list. The pointer
// leads into object and lives no longer than it does.
const Json *readArray(const Json &object, const char *key)
{
    const Json *value = json_fields::value(object, key);
    if (value && !value->is_array()) {
        wrongType(key, "an array");
    }
    return value;
}

const Json &readObject(const Json &object, const char *key)
{
    // Static because a reference to it is returned. Reading a bucket or discovery state from this
    // empty object gives one with its defaults, so the callers need no case for a missing part.
    static const Json empty = Json::object();
    const Json *value = json_fields::value(object, key);
    if (!value) {
        return empty;
    }
    if (!value->is_object()) {
        wrongType(key, "an object");
    }
    return *value;
}

// Ids stored as numbers (or anything else) are kept in their text form.
QStringList readTextForms(const Json &object, const char *key)
{
    QStringList result;
    if (const Json *array = readArray(object, key)) {
        for (const Json &element : *array) {
            // Strings are taken by value because dump would keep their quotes: "a" must give a,
            // while the number 42 gives 42.
            result.append(element.is_string() ? fromUtf8(element.get<std::string>()) : fromUtf8(element.dump()));
        }
    }
    return result;
}

template<typename T>
QList<T> readObjects(const Json &object, const char *key)
{
    QList<T> result;
    if (const Json *array = readArray(object, key)) {
        for (const Json &element : *array) {
            // One element that is no object fails the whole list instead of being skipped, so a
            // damaged entry does not vanish silently.
            if (!element.is_object()) {
                wrongType(key, "an array of objects");
            }
            result.append(T::fromJson(element));
        }
    }
    return result;
}

template<typename T>
Json writeObjects(const QList<T> &items)
{
    // Starts as an array because a default Json is null: an empty list has to be written as [] and
    // not as null.
    Json array = Json::array();
    for (const T &item : items) {
        array.push_back(item.toJson());
    }
    return array;
}

Json writeTexts(const QStringList &texts)
{
    Json array = Json::array();
    for (const QString &text : texts) {
        array.push_back(toUtf8(text));
    }
    return array;
}

} // namespace

// ---------------------------------------------------------------------------

QString splitTunnelingModeToJson(SplitTunnelingMode mode)
{
    return mode == SplitTunnelingMode::excludeFromVpn ? QStringLiteral("exclude_from_vpn")
                                                      : QStringLiteral("include_to_vpn");
}

SplitTunnelingMode splitTunnelingModeFromJson(const QString &text)
{
    // Any other text, the empty one of a missing field included, means the include mode.
    return text == QLatin1String("exclude_from_vpn") ? SplitTunnelingMode::excludeFromVpn
                                                     : SplitTunnelingMode::includeToVpn;
}

SplitTunnelingMode oppositeSplitTunnelingMode(SplitTunnelingMode mode)
{
    return mode == SplitTunnelingMode::includeToVpn ? SplitTunnelingMode::excludeFromVpn
                                                    : SplitTunnelingMode::includeToVpn;
}

QString splitRuleSourceToJson(SplitRuleSource source)
{
    switch (source) {
    case SplitRuleSource::recommended:
        return QStringLiteral("recommended");
    case SplitRuleSource::inverseImport:
        return QStringLiteral("inverse_import");
    // The user case leaves the switch for the shared return below, which also answers for a value
    // outside the enum. The reader mirrors this by taking unknown texts as user.
    case SplitRuleSource::user:
        break;
    }
    return QStringLiteral("user");
}

SplitRuleSource splitRuleSourceFromJson(const QString &text)
{
    if (text == QLatin1String("recommended")) {
        return SplitRuleSource::recommended;
    }
    if (text == QLatin1String("inverse_import")) {
        return SplitRuleSource::inverseImport;
    }
    return SplitRuleSource::user;
}

// ---------------------------------------------------------------------------

SplitDateTime SplitDateTime::fromLocal(const QDateTime &dateTime)
{
    // Copies the clock digits as they stand and leaves isUtc alone, so the digits carry no zone.
    // QTime stops at milliseconds, so the microseconds are not filled either.
    SplitDateTime result;
    result.date = dateTime.date();
    result.time = dateTime.time();
    return result;
}

SplitDateTime SplitDateTime::now()
{
    return fromLocal(Scheduler::instance().localNow());
}

// Accepts dates with or without dashes and an optional time and zone. A value with a zone is
// shifted to UTC and marked so; one without keeps its digits as local time. For example
// "2024-03-05T10:20:30.1234567+02:00" becomes 08:20:30 UTC with millisecond 123 and microsecond
// 456. Text that does not fit, or a day or time that does not exist, gives nothing.
std::optional<SplitDateTime> SplitDateTime::parse(const QString &text)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        R"(([+-]?\d{4,10})-?(\d\d)-?(\d\d)(?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?)")));
    const auto match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // Groups left out count as zero, so "2024-03-05 10" means 10:00:00. A year too large for int
    // also reads as 0, and since QDate has no year 0 the date is then refused.
    const auto number = [&](int group) { return match.captured(group).isEmpty() ? 0 : match.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    if (!date.isValid()) {
        return std::nullopt;
    }
    // Fractions longer than microseconds are cut, not rounded.
    const QString fraction = (match.captured(7) + QStringLiteral("000000")).left(6);
    // The padded fraction always has six digits: the first three are milliseconds, the rest
    // microseconds. ".5" becomes "500000", which gives 500 and 0.
    const int millisecond = fraction.left(3).toInt();
    const QTime time(number(4), number(5), number(6), millisecond);
    if (!time.isValid()) {
        return std::nullopt;
    }
    SplitDateTime result;
    result.date = date;
    result.time = time;
    result.microsecond = fraction.mid(3).toInt();
    // Group 8 is the whole zone and group 9 only the sign of a numeric offset. "Z" therefore
    // passes with an offset of 0 and still marks the value as UTC.
    if (!match.captured(8).isEmpty()) {
        int offsetSeconds = 0;
        if (!match.captured(9).isEmpty()) {
            const int hours = number(10);
            const int minutes = number(11);
            if (hours > 23 || minutes > 59) {
                return std::nullopt;
            }
            // The offset says how far local time is ahead of UTC, so it is subtracted below: 01:00
            // at +02:00 is 23:00 of the day before, which is why the date is taken back along with
            // the time. Whole seconds leave the microseconds as they are.
            offsetSeconds = (hours * 3600 + minutes * 60) * (match.captured(9) == QLatin1String("-") ? -1 : 1);
        }
        if (offsetSeconds != 0) {
            // Beyond QDateTime's range the shifted value is invalid: refused, not misread.
            const QDateTime utc = QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
            if (!utc.isValid()) {
                return std::nullopt;
            }
            result.date = utc.date();
            result.time = utc.time();
        }
        result.isUtc = true;
    }
    return result;
}

QString SplitDateTime::toIsoString() const
{
    // Years before 1 take a leading minus ahead of at least four digits, as the reader
    // expects; QString::arg would put the sign among the padding zeros.
    const int year = date.year();
    // The widening before std::abs keeps the most negative int from overflowing. Year 5 gives
    // "0005" and year -44 gives "-0044".
    const QString yearText = (year < 0 ? QStringLiteral("-") : QString())
                             + QStringLiteral("%1").arg(std::abs(static_cast<qint64>(year)), 4, 10, QLatin1Char('0'));
    QString text = QStringLiteral("%1-%2-%3T%4:%5:%6.%7")
                       .arg(yearText)
                       .arg(date.month(), 2, 10, QLatin1Char('0'))
                       .arg(date.day(), 2, 10, QLatin1Char('0'))
                       .arg(time.hour(), 2, 10, QLatin1Char('0'))
                       .arg(time.minute(), 2, 10, QLatin1Char('0'))
                       .arg(time.second(), 2, 10, QLatin1Char('0'))
                       .arg(time.msec(), 3, 10, QLatin1Char('0'));
    // Written straight after the milliseconds, padded to three digits: 123 and 45 give ".123045".
    // Without the padding, parse would read ".12345" as microsecond 450.
    if (microsecond != 0) {
        text += QStringLiteral("%1").arg(microsecond, 3, 10, QLatin1Char('0'));
    }
    // No suffix means local time, which is how parse reads it back.
    if (isUtc) {
        text += QLatin1Char('Z');
    }
    return text;
}

// ---------------------------------------------------------------------------

InstalledAppEntry InstalledAppEntry::copyWith(const Changes &changes) const
{
    InstalledAppEntry copy = *this;
    // An unset change means "keep", here and in the other fields.
    if (changes.platformAppId) {
        copy.platformAppId = changes.platformAppId;
    }
    if (changes.lastSeenAt) {
        copy.lastSeenAt = *changes.lastSeenAt;
    }
    if (changes.isNewSinceLastRefresh) {
        copy.isNewSinceLastRefresh = *changes.isNewSinceLastRefresh;
    }
    if (changes.executablePath) {
        copy.executablePath = changes.executablePath;
    }
    return copy;
}

Json InstalledAppEntry::toJson() const
{
    Json json = Json::object();
    json["appId"] = toUtf8(appId);
    json["displayName"] = toUtf8(displayName);
    json["platform"] = toUtf8(platform);
    json["platformAppId"] = optionalText(platformAppId);
    json["isSystemApp"] = isSystemApp;
    json["isVisibleToUser"] = isVisibleToUser;
    json["firstSeenAt"] = toUtf8(firstSeenAt.toIsoString());
    json["lastSeenAt"] = toUtf8(lastSeenAt.toIsoString());
    json["isNewSinceLastRefresh"] = isNewSinceLastRefresh;
    json["executablePath"] = optionalText(executablePath);
    json["isManualEntry"] = isManualEntry;
    return json;
}

InstalledAppEntry InstalledAppEntry::fromJson(const Json &json)
{
    InstalledAppEntry entry;
    entry.appId = readText(json, "appId");
    entry.displayName = readText(json, "displayName");
    entry.platform = readText(json, "platform");
    // Must be read before platformAppId, whose fallback below derives from it.
    entry.executablePath = readOptionalText(json, "executablePath");
    if (json_fields::value(json, "platformAppId")) {
        entry.platformAppId = readOptionalText(json, "platformAppId");
    } else {
        // Written before the field existed: derive it as those versions did.
        const QString platform = entry.platform.trimmed().toLower();
        const QString id = entry.appId.trimmed();
        const QString path = entry.executablePath.value_or(QString()).trimmed();
        // The platform decides which field serves: on Android an id with a dot, such as
        // "org.example.app", and on Windows the executable path. Anything else leaves
        // platformAppId unset.
        if (platform == QLatin1String("android") && id.contains(QLatin1Char('.'))) {
            entry.platformAppId = id;
        } else if (platform.startsWith(QLatin1String("windows")) && !path.isEmpty()) {
            entry.platformAppId = path;
        }
    }
    entry.isSystemApp = readBool(json, "isSystemApp", false);
    // The one flag that defaults to true: an entry without the field stays visible.
    entry.isVisibleToUser = readBool(json, "isVisibleToUser", true);
    entry.firstSeenAt = readDate(json, "firstSeenAt");
    entry.lastSeenAt = readDate(json, "lastSeenAt");
    entry.isNewSinceLastRefresh = readBool(json, "isNewSinceLastRefresh", false);
    entry.isManualEntry = readBool(json, "isManualEntry", false);
    return entry;
}

// ---------------------------------------------------------------------------

AppSplitRule AppSplitRule::fromInstalledApp(const InstalledAppEntry &entry, SplitRuleSource source)
{
    AppSplitRule rule;
    rule.appId = entry.appId;
    rule.displayName = entry.displayName;
    rule.source = source;
    rule.createdAt = SplitDateTime::now();
    // Copied from createdAt instead of asking the clock again, so both times of a new rule are
    // equal.
    rule.updatedAt = rule.createdAt;
    rule.platformAppId = entry.platformAppId;
    rule.executablePath = entry.executablePath;
    rule.isManualEntry = entry.isManualEntry;
    return rule;
}

Json AppSplitRule::toJson() const
{
    Json json = Json::object();
    json["appId"] = toUtf8(appId);
    json["displayName"] = toUtf8(displayName);
    json["source"] = toUtf8(splitRuleSourceToJson(source));
    json["createdAt"] = toUtf8(createdAt.toIsoString());
    json["updatedAt"] = toUtf8(updatedAt.toIsoString());
    json["platformAppId"] = optionalText(platformAppId);
    json["executablePath"] = optionalText(executablePath);
    json["isManualEntry"] = isManualEntry;
    return json;
}

AppSplitRule AppSplitRule::fromJson(const Json &json)
{
    AppSplitRule rule;
    rule.appId = readText(json, "appId");
    rule.displayName = readText(json, "displayName");
    rule.source = splitRuleSourceFromJson(readText(json, "source"));
    rule.createdAt = readDate(json, "createdAt");
    rule.updatedAt = readDate(json, "updatedAt");
    // Read ahead of platformAppId for the same reason as in InstalledAppEntry: the fallback needs
    // the path.
    rule.executablePath = readOptionalText(json, "executablePath");
    if (json_fields::value(json, "platformAppId")) {
        rule.platformAppId = readOptionalText(json, "platformAppId");
    } else {
        const QString path = rule.executablePath.value_or(QString()).trimmed();
        const QString id = rule.appId.trimmed();
        // A rule holds no platform to go by, so a path, when there is one, wins over the id. An id
        // with a dot serves only when the path is blank, and an id without one leaves the field
        // unset.
        if (!path.isEmpty()) {
            rule.platformAppId = path;
        } else if (id.contains(QLatin1Char('.'))) {
            rule.platformAppId = id;
        }
    }
    rule.isManualEntry = readBool(json, "isManualEntry", false);
    return rule;
}

// ---------------------------------------------------------------------------

SplitRuleBucket SplitRuleBucket::copyWith(const Changes &changes) const
{
    SplitRuleBucket copy = *this;
    if (changes.userRules) {
        copy.userRules = *changes.userRules;
    }
    if (changes.recommendedRules) {
        copy.recommendedRules = *changes.recommendedRules;
    }
    if (changes.pendingRecommendedRules) {
        copy.pendingRecommendedRules = *changes.pendingRecommendedRules;
    }
    if (changes.dismissedRecommendedRuleIds) {
        copy.dismissedRecommendedRuleIds = *changes.dismissedRecommendedRuleIds;
    }
    // Since an unset change means "keep", removing the version needs its own flag, and the flag
    // wins when a new version is given too.
    if (changes.clearLastRecommendedVersionApplied) {
        copy.lastRecommendedVersionApplied.reset();
    } else if (changes.lastRecommendedVersionApplied) {
        copy.lastRecommendedVersionApplied = changes.lastRecommendedVersionApplied;
    }
    // The pending version can only be kept or removed here; there is no change that sets another.
    if (changes.clearPendingRecommendedVersion) {
        copy.pendingRecommendedVersion.reset();
    }
    return copy;
}

// Merges the recommended and user rules into one list with a single rule per appId. position maps
// each id to its index, so a later rule replaces an earlier one in place and the order stays
// stable. With recommended A, B, C, dismissed B and user rules C2 (the id of C) and D, the result
// is A, C2, D. Pending rules are not part of it.
QList<AppSplitRule> SplitRuleBucket::visibleRules() const
{
    QList<AppSplitRule> ordered;
    QHash<QString, qsizetype> position;
    const auto put = [&](const AppSplitRule &rule) {
        const auto it = position.constFind(rule.appId);
        if (it != position.constEnd()) {
            // The stored indexes stay right because the list is only appended to or overwritten,
            // never shortened.
            ordered[*it] = rule;
        } else {
            position.insert(rule.appId, ordered.size());
            ordered.append(rule);
        }
    };
    for (const AppSplitRule &rule : recommendedRules) {
        if (!dismissedRecommendedRuleIds.contains(rule.appId)) {
            put(rule);
        }
    }
    // User rules go last so that they win over recommended ones. Dismissal is not checked here: a
    // user rule shows even when its id was dismissed as a recommendation.
    for (const AppSplitRule &rule : userRules) {
        put(rule);
    }
    return ordered;
}

Json SplitRuleBucket::toJson() const
{
    Json json = Json::object();
    json["userRules"] = writeObjects(userRules);
    json["recommendedRules"] = writeObjects(recommendedRules);
    json["pendingRecommendedRules"] = writeObjects(pendingRecommendedRules);
    json["dismissedRecommendedRuleIds"] = writeTexts(dismissedRecommendedRuleIds);
    json["lastRecommendedVersionApplied"] = optionalText(lastRecommendedVersionApplied);
    json["pendingRecommendedVersion"] = optionalText(pendingRecommendedVersion);
    return json;
}

SplitRuleBucket SplitRuleBucket::fromJson(const Json &json)
{
    SplitRuleBucket bucket;
    bucket.userRules = readObjects<AppSplitRule>(json, "userRules");
    bucket.recommendedRules = readObjects<AppSplitRule>(json, "recommendedRules");
    bucket.pendingRecommendedRules = readObjects<AppSplitRule>(json, "pendingRecommendedRules");
    // Ids are compared as text by visibleRules, so numeric ids are turned into text on reading.
    bucket.dismissedRecommendedRuleIds = readTextForms(json, "dismissedRecommendedRuleIds");
    bucket.lastRecommendedVersionApplied = readOptionalText(json, "lastRecommendedVersionApplied");
    bucket.pendingRecommendedVersion = readOptionalText(json, "pendingRecommendedVersion");
    return bucket;
}

// ---------------------------------------------------------------------------

SplitAppDiscoveryState SplitAppDiscoveryState::copyWith(std::optional<SplitDateTime> refreshedAt, QStringList ids) const
{
    // Starts from a fresh state, unlike the other copyWith methods: both fields come from the
    // arguments, and passing no time leaves the copy without one.
    SplitAppDiscoveryState copy;
    copy.lastCatalogRefreshAt = refreshedAt;
    copy.newAppIds = std::move(ids);
    return copy;
}

Json SplitAppDiscoveryState::toJson() const
{
    Json json = Json::object();
    json["newAppIds"] = writeTexts(newAppIds);
    json["lastCatalogRefreshAt"] = lastCatalogRefreshAt ? Json(toUtf8(lastCatalogRefreshAt->toIsoString())) : Json(nullptr);
    return json;
}

SplitAppDiscoveryState SplitAppDiscoveryState::fromJson(const Json &json)
{
    SplitAppDiscoveryState state;
    state.newAppIds = readTextForms(json, "newAppIds");
    // A missing or unreadable date stays absent here and does not become the present as in
    // readDate, so no refresh is claimed that was not recorded.
    state.lastCatalogRefreshAt = readOptionalDate(json, "lastCatalogRefreshAt");
    return state;
}

// ---------------------------------------------------------------------------

SplitTunnelingConfig SplitTunnelingConfig::copyWith(const Changes &changes) const
{
    SplitTunnelingConfig copy = *this;
    if (changes.isEnabled) {
        copy.isEnabled = *changes.isEnabled;
    }
    if (changes.activeMode) {
        copy.activeMode = *changes.activeMode;
    }
    // A bucket is replaced whole, not merged. To change one list, take the bucket's own copyWith
    // first and pass its result.
    if (changes.includeApps) {
        copy.includeApps = *changes.includeApps;
    }
    if (changes.excludeApps) {
        copy.excludeApps = *changes.excludeApps;
    }
    if (changes.installedApps) {
        copy.installedApps = *changes.installedApps;
    }
    if (changes.discovery) {
        copy.discovery = *changes.discovery;
    }
    return copy;
}

Json SplitTunnelingConfig::toJson() const
{
    Json json = Json::object();
    json["isEnabled"] = isEnabled;
    json["activeMode"] = toUtf8(splitTunnelingModeToJson(activeMode));
    json["includeApps"] = includeApps.toJson();
    json["excludeApps"] = excludeApps.toJson();
    json["installedApps"] = writeObjects(installedApps);
    json["discovery"] = discovery.toJson();
    return json;
}

SplitTunnelingConfig SplitTunnelingConfig::fromJson(const Json &json)
{
    // Checked first because the field readers below expect an object; valid JSON such as [] or 5
    // ends here.
    if (!json.is_object()) {
        throw SplitConfigFormatException("split tunnelling configuration is not a JSON object");
    }
    SplitTunnelingConfig config;
    config.isEnabled = readBool(json, "isEnabled", false);
    config.activeMode = splitTunnelingModeFromJson(readText(json, "activeMode"));
    config.includeApps = SplitRuleBucket::fromJson(readObject(json, "includeApps"));
    config.excludeApps = SplitRuleBucket::fromJson(readObject(json, "excludeApps"));
    config.installedApps = readObjects<InstalledAppEntry>(json, "installedApps");
    config.discovery = SplitAppDiscoveryState::fromJson(readObject(json, "discovery"));
    return config;
}

QString SplitTunnelingConfig::toRawJson() const
{
    // The ordered Json type keeps keys in the order toJson sets them, so equal configurations give
    // equal text.
    return fromUtf8(toJson().dump());
}

SplitTunnelingConfig SplitTunnelingConfig::fromRawJson(const QString &text)
{
    Json json;
    try {
        json = parseOutsideJson(toUtf8(text));
    } catch (const JsonInputError &error) {
        throw SplitConfigFormatException(std::string("split tunnelling configuration is not JSON: ") + error.what());
    }
    return fromJson(json);
}

// ---------------------------------------------------------------------------

namespace {

// "\\?\C:\x.exe" and "\\.\C:\x.exe" name the file of "C:\x.exe", and "\\?\UNC\server\share\x.exe"
// that of "\\server\share\x.exe". The plain form is the one kept: Windows reports a running
// process's image in it, and the tunnel's process rules compare against that text.
QString withoutWin32LongPathPrefix(const QString &path)
{
    static const QRegularExpression drive(QStringLiteral(R"(^\\\\[?.]\\(?=[a-zA-Z]:\\))"));
    static const QRegularExpression network(QStringLiteral(R"(^\\\\[?.]\\UNC\\)"),
                                            QRegularExpression::CaseInsensitiveOption);
    // The lookahead tests for the drive without taking it into the match. For "\\?\C:\x.exe" only
    // the four characters of the prefix match, and the rest begins at "C:".
    if (const auto match = drive.match(path); match.hasMatch()) {
        return path.mid(match.capturedLength());
    }
    // Here the match takes "UNC" and its separator too, so the two leading backslashes have to be
    // put back in front of the server name.
    if (const auto match = network.match(path); match.hasMatch()) {
        return QStringLiteral("\\\\") + path.mid(match.capturedLength());
    }
    return path;
}

} // namespace

// Returns the plain path of an executable, or nothing when the text is not surely one. Quotes, an
// icon index and the long-path prefix are removed; letter case and slashes stay as given. For
// example "C:\App\app.exe",0 in its quotes gives C:\App\app.exe.
std::optional<QString> normalizeWindowsExecutablePath(const std::optional<QString> &value)
{
    if (!value) {
        return std::nullopt;
    }
    const QString text = value->trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    // A quoted path with an icon index is how registry icon values name an executable.
    // The path ends at the first ".exe" followed by blanks, unless what follows runs on
    // into a folder separator ("C:\My.exe Folder\real.exe"): otherwise arguments after
    // the executable could end in a second ".exe" and pass for part of its path.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(
            QStringLiteral(R"re("?((?:(?!\.exe\s++(?![^\s\\/"]+[\\/]))[^"\r\n])+?\.exe)"?(?:\s*,\s*-?\d+)?)re")),
        QRegularExpression::CaseInsensitiveOption);
    // The whole text has to match, so "C:\a.exe -x" gives nothing and is not shortened to
    // C:\a.exe. The blanks in the pattern are matched possessively: if one of two blanks before
    // "Folder\real.exe" could be given back, the folder test would start on a blank, fail, and cut
    // the path at the first ".exe".
    const auto match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // The prefix has to go before the colon test below: in "\\?\C:\x.exe" the drive's colon stands
    // at index 5 and would be refused.
    const QString path = withoutWin32LongPathPrefix(match.captured(1).trimmed());
    if (path.isEmpty()) {
        return std::nullopt;
    }
    // A colon stands in a Windows path only after its drive letter: one anywhere else
    // belongs to an argument ("C:\a.exe --out=C:\b.exe") and the text is no path.
    if (path.indexOf(QLatin1Char(':'), 2) >= 0) {
        return std::nullopt;
    }
    static const QRegularExpression drive(QStringLiteral(R"(^[a-zA-Z]:[\\/])"));
    // Only a full path passes, from a drive with its separator or from two leading backslashes.
    // "app.exe" and "C:app.exe" depend on a current folder and give nothing.
    if (drive.match(path).hasMatch() || path.startsWith(QLatin1String("\\\\"))) {
        return path;
    }
    return std::nullopt;
}

// The executable path is preferred, and platformAppId serves when that is missing or unusable. An
// id such as "org.example.app" does not end in ".exe" and is refused by the same check.
std::optional<QString> windowsExecutablePathForApp(const InstalledAppEntry &entry)
{
    if (auto path = normalizeWindowsExecutablePath(entry.executablePath)) {
        return path;
    }
    return normalizeWindowsExecutablePath(entry.platformAppId);
}

// Shares the lookup above, so an app counts as routable exactly when a path for its rule can be
// had.
bool isWindowsAppRoutable(const InstalledAppEntry &entry)
{
    return windowsExecutablePathForApp(entry).has_value();
}

} // namespace tovra
