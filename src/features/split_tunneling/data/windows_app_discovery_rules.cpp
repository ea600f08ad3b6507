/*
 * Turns the text printed by the discovery tools into records and judges which names are worth
 * offering. The two JSON readers share one path, from a lenient parse through a list of elements
 * to trimmed text fields, while the registry reader works line by line and gathers values until
 * the next key header. Bad input yields an empty or shorter result instead of an error. The
 * readers do not apply the name filters or the display-name clean-up, so a caller that wants them
 * must run them on the returned names. No mutable state is kept between calls: the word tables and
 * patterns are constants built on first use.
 */
#include "features/split_tunneling/data/windows_app_discovery_rules.h"

#include "platform/bounded_json.h"

#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

// The readers of what the discovery tools print: PowerShell's JSON and the text of
// `reg query`. Their output comes from outside the process and is read leniently.

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

// One object, or a list of them (ConvertTo-Json writes a single item bare).
std::optional<Json> parseJson(const QString &text)
{
    std::optional<Json> parsed = tryParseOutsideJson(text.toStdString());
    if (!parsed) {
        return std::nullopt;
    }
    Json value = std::move(*parsed);
    // Wrapping a lone value lets both readers loop the same way: {"name":"A"} becomes
    // [{"name":"A"}]. A bare number or null is wrapped too, and the readers then skip it because
    // it is not an object.
    if (!value.is_array()) {
        value = Json::array({value});
    }
    return value;
}

// Strings come back without their JSON quotes; other values come back as compact JSON, so 42 gives
// "42" and true gives "true". Null gives an empty string, which the readers treat as a missing
// field.
QString jsonText(const Json &value)
{
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    // The replace handler substitutes invalid UTF-8 inside nested strings; the default handler
    // would throw out of the reader.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Tries the keys in order and returns the first that is present and not null. A null under the
// first key therefore falls through to the second, but an empty string does not: it is returned as
// found.
QString field(const Json &object, const char *first, const char *second = nullptr)
{
    for (const char *key : {first, second}) {
        // The second key is optional, and a null pointer must not reach find().
        if (!key) {
            continue;
        }
        const auto it = object.find(key);
        if (it != object.end() && !it->is_null()) {
            return jsonText(*it).trimmed();
        }
    }
    return {};
}

// Matched against the whole name, so "paint" rejects "Paint" but leaves "Paint Studio" alone.
// Entries must be lower case and without outer spaces, because the name is lowered and trimmed
// before the lookup.
const QSet<QString> &uselessNames()
{
    static const QSet<QString> names = {
        QStringLiteral("about java"), QStringLiteral("administrative tools"), QStringLiteral("application verifier"),
        QStringLiteral("calculator"), QStringLiteral("calendar"), QStringLiteral("camera"),
        QStringLiteral("character map"), QStringLiteral("command prompt"), QStringLiteral("component services"),
        QStringLiteral("computer management"), QStringLiteral("control panel"),
        QStringLiteral("defragment and optimize drives"), QStringLiteral("disk cleanup"), QStringLiteral("event viewer"),
        QStringLiteral("file explorer"), QStringLiteral("internet explorer"), QStringLiteral("magnifier"),
        QStringLiteral("narrator"), QStringLiteral("notepad"), QStringLiteral("odbc data sources"),
        QStringLiteral("paint"), QStringLiteral("powershell"), QStringLiteral("print management"),
        QStringLiteral("quick assist"), QStringLiteral("remote desktop connection"), QStringLiteral("resource monitor"),
        QStringLiteral("services"), QStringLiteral("steps recorder"), QStringLiteral("system configuration"),
        QStringLiteral("system information"), QStringLiteral("task manager"), QStringLiteral("windows fax and scan"),
        QStringLiteral("windows media player"), QStringLiteral("windows memory diagnostic"), QStringLiteral("wordpad"),
    };
    return names;
}

// Matched anywhere inside the lowered name, so each entry must be lower case and a short one
// reaches into longer words: "redist" also catches "redistributable". The space at the end of
// "install " is deliberate input to the match: it catches "install tool" but not "installed tool".
// The order of entries does not affect the result.
const QStringList &uselessTerms()
{
    static const QStringList terms = {
        QStringLiteral("accessibility"), QStringLiteral("administrative tools"), QStringLiteral("application verifier"),
        QStringLiteral("app recovery"), QStringLiteral("check for updates"), QStringLiteral("configure java"),
        QStringLiteral("debugging tools"), QStringLiteral("developer command prompt"),
        QStringLiteral("developer powershell"), QStringLiteral("diagnostic"), QStringLiteral("documentation"),
        QStringLiteral("документация"), QStringLiteral("driver"), QStringLiteral("help"), QStringLiteral("справка"),
        QStringLiteral("install "), QStringLiteral("installer"), QStringLiteral("license"), QStringLiteral("лицензия"),
        QStringLiteral("maintenance"), QStringLiteral("manual"), QStringLiteral("readme"), QStringLiteral("recovery"),
        QStringLiteral("repair"), QStringLiteral("reset settings"), QStringLiteral("runtime"), QStringLiteral("sdk"),
        QStringLiteral("setup"), QStringLiteral("tools command prompt"), QStringLiteral("uninstall"),
        QStringLiteral("удалить"), QStringLiteral("деинсталляция"), QStringLiteral("update helper"),
        QStringLiteral("updater"), QStringLiteral("verifier"), QStringLiteral("website"), QStringLiteral("сайт"),
        QStringLiteral("windows kit"), QStringLiteral("windows sdk"), QStringLiteral("windows software development kit"),
        QStringLiteral("prerequisites"), QStringLiteral("ue4 prerequisites"),
        QStringLiteral("unreal engine prerequisites"), QStringLiteral("redistributable"), QStringLiteral("redist"),
        QStringLiteral("vc++"), QStringLiteral("visual c++"), QStringLiteral("visual c"),
        QStringLiteral("microsoft visual"), QStringLiteral("microsoft runtime"), QStringLiteral("dotnet"),
        QStringLiteral("framework"), QStringLiteral("runtime package"), QStringLiteral("runtime environment"),
        QStringLiteral("java update"), QStringLiteral("java updater"), QStringLiteral("java runtime"),
        QStringLiteral("jre"), QStringLiteral("jdk"), QStringLiteral("emulator"), QStringLiteral("virtual device"),
        QStringLiteral("device manager"), QStringLiteral("command line tools"), QStringLiteral("platform tools"),
        QStringLiteral("build tools"), QStringLiteral("ndk"), QStringLiteral("cmake"), QStringLiteral("gradle"),
        QStringLiteral("test mode"), QStringLiteral("benchmark"), QStringLiteral("profiler"), QStringLiteral("symbols"),
        QStringLiteral("debugger"), QStringLiteral("private browsing"), QStringLiteral("private window"),
        QStringLiteral("incognito"), QStringLiteral("приватный просмотр"), QStringLiteral("инкогнито"),
        QStringLiteral("vk play"), QStringLiteral("vkplay"), QStringLiteral("игровой центр vk"),
        QStringLiteral("вк play"),
        // Whole products that are never what a user routes.
        QStringLiteral("microsoft visual c++"), QStringLiteral("microsoft visual c"),
        QStringLiteral("visual c++ redistributable"), QStringLiteral("visual c redistributable"),
        QStringLiteral("microsoft .net"), QStringLiteral(".net runtime"), QStringLiteral(".net sdk"),
        QStringLiteral("windows driver package"), QStringLiteral("windows desktop runtime"),
        QStringLiteral("microsoft edge webview"), QStringLiteral("webview2 runtime"),
        QStringLiteral("java se development kit"), QStringLiteral("java runtime environment"),
        QStringLiteral("java auto updater"), QStringLiteral("microsoft update health tools"),
        QStringLiteral("windows pc health check"), QStringLiteral("ue4 prerequisites"),
        QStringLiteral("unreal engine prerequisites"), QStringLiteral("epic games launcher prerequisites"),
        QStringLiteral("vulkan runtime"), QStringLiteral("openal"), QStringLiteral("directx runtime"),
        QStringLiteral("microsoft gameinput"), QStringLiteral("microsoft asp.net"),
    };
    return terms;
}

// Some of these characters, such as the trademark sign, also occur in sound names, so one alone
// proves nothing; the caller counts them.
bool isMisdecodingMark(char16_t u)
{
    switch (u) {
    case 0xFFFD: case 0x00A4: case 0x00A9: case 0x00AE: case 0x040A: case 0x0402: case 0x0403: case 0x0407:
    case 0x0404: case 0x0490: case 0x045F: case 0x045E: case 0x2122: case 0x20AC: case 0x2039: case 0x203A:
    case 0x00AB: case 0x00BB:
        return true;
    default:
        return false;
    }
}

// Tab, line feed and carriage return (0x09, 0x0A, 0x0D) are left out, since they are ordinary
// whitespace.
bool isStrayControl(char16_t u)
{
    return u <= 0x08 || u == 0x0B || u == 0x0C || (u >= 0x0E && u <= 0x1F);
}

} // namespace

// The tests run from the highest rank down, so text holding several markers gets the best one:
// "desktop registry" gives 3, not 2. Matching is case-sensitive, and text with no marker ranks 0.
int windowsAppSourcePriority(const QString &sourceOrPlatform)
{
    if (sourceOrPlatform.contains(QLatin1String("start_apps"))) {
        return 4;
    }
    if (sourceOrPlatform.contains(QLatin1String("registry"))) {
        return 3;
    }
    if (sourceOrPlatform.contains(QLatin1String("desktop"))) {
        return 2;
    }
    if (sourceOrPlatform.contains(QLatin1String("start_menu"))) {
        return 1;
    }
    return 0;
}

// Whitespace is collapsed first, then each suffix is removed at most once, in the order below. The
// order matters: "App - Shortcut (2)" loses "(2)", which brings "- Shortcut" to the end where it
// can be removed, leaving "App". A name made up of nothing but a parenthesised part becomes empty.
QString normalizeWindowsAppDisplayName(const QString &name)
{
    // With Unicode properties on, \s also covers characters such as the no-break space, and case
    // folding works for the Cyrillic suffix as well.
    static const auto options =
        QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption;
    static const QRegularExpression whitespace(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression parenthesised(QStringLiteral("\\s*\\([^)]*\\)\\s*\\z"), options);
    static const QRegularExpression bracketed(QStringLiteral("\\s*\\[[^\\]]*\\]\\s*\\z"), options);
    static const QRegularExpression shortcut(QStringLiteral("\\s*-\\s*shortcut\\z"), options);
    static const QRegularExpression russianShortcut(QStringLiteral("\\s*-\\s*ярлык\\z"), options);
    QString result = name;
    result.replace(whitespace, QStringLiteral(" "));
    result.remove(parenthesised);
    result.remove(bracketed);
    result.remove(shortcut);
    result.remove(russianShortcut);
    return result.trimmed();
}

// One stray control character is enough to reject a name, while marks must reach two: "tool™"
// passes, "tool€™" does not. The marks need not be adjacent.
bool looksCorruptedWindowsAppName(const QString &lowerName)
{
    int marks = 0;
    for (const QChar c : lowerName) {
        const char16_t u = c.unicode();
        if (isStrayControl(u)) {
            return true;
        }
        if (isMisdecodingMark(u) && ++marks >= 2) {
            return true;
        }
    }
    return false;
}

// Lowering and trimming come first because both word tables hold lower-case text. An empty name is
// not useful.
bool isUsefulWindowsAppName(const QString &name)
{
    const QString s = name.toLower().trimmed();
    if (s.isEmpty() || looksCorruptedWindowsAppName(s)) {
        return false;
    }
    if (uselessNames().contains(s)) {
        return false;
    }
    for (const QString &term : uselessTerms()) {
        if (s.contains(term)) {
            return false;
        }
    }
    return true;
}

bool isWindowsSystemArtifact(const DiscoveredWindowsApp &app)
{
    if (app.systemComponent && *app.systemComponent == QLatin1String("1")) {
        return true;
    }
    // An entry that names a parent belongs to another product; an absent or blank parent name does
    // not count.
    if (app.parentDisplayName && !app.parentDisplayName->trimmed().isEmpty()) {
        return true;
    }
    // A substring test on the lowered text, so "Security Update" and "Hotfix" both match. An entry
    // without a release type is not judged by it.
    if (app.releaseType) {
        const QString type = app.releaseType->toLower();
        if (type.contains(QLatin1String("update")) || type.contains(QLatin1String("hotfix"))
            || type.contains(QLatin1String("security"))) {
            return true;
        }
    }
    return false;
}

QString displayNameFromShortcutPath(const QString &path)
{
    // Windows names cannot hold "/", so either separator ends the folder part.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    // With no separator the position is -1, so the whole text is kept. "C:\Menu\Tool.LNK" gives
    // "Tool".
    QString name = path.mid(cut + 1);
    if (name.endsWith(QLatin1String(".lnk"), Qt::CaseInsensitive)) {
        name.chop(4);
    }
    return name.trimmed();
}

// Keeps the input order and any duplicates. Text that is empty or cannot be parsed gives an empty
// list, and one bad element is skipped without losing the others.
QList<WindowsStartAppRecord> parseWindowsStartAppsJson(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return {};
    }
    const auto decoded = parseJson(trimmed);
    if (!decoded) {
        return {};
    }
    QList<WindowsStartAppRecord> records;
    for (const Json &element : *decoded) {
        if (!element.is_object()) {
            continue;
        }
        WindowsStartAppRecord record;
        // Both spellings of each key are accepted, with the lower-case initial tried first.
        record.name = field(element, "name", "Name");
        record.appId = field(element, "appId", "AppID");
        const QString executable = field(element, "executablePath", "ExecutablePath");
        if (record.name.isEmpty() || record.appId.isEmpty()) {
            continue;
        }
        // Left unset when missing, so that a reader of the record can tell "no path" from a path.
        if (!executable.isEmpty()) {
            record.executablePath = executable;
        }
        records.append(record);
    }
    return records;
}

QList<DiscoveredWindowsApp> parseWindowsUninstallRegistryOutput(const QString &text)
{
    static const QRegularExpression lineBreak(QStringLiteral("\\r?\\n"));
    // The lazy first group stops at the first REG_ type, so value names may contain spaces: "
    // DisplayName    REG_SZ    My App" gives "DisplayName" and "My App". A line without data does
    // not match.
    static const QRegularExpression valueLine(QStringLiteral("^\\s*([^\\s].*?)\\s+REG_\\w+\\s+(.+)\\z"),
                                              QRegularExpression::CaseInsensitiveOption);
    QList<DiscoveredWindowsApp> findings;
    QMap<QString, QString> values;
    // Keeps an absent value distinct from a present one; the lookup name must be lower case, like
    // the stored keys.
    const auto optionalValue = [&](const char *name) -> std::optional<QString> {
        const auto it = values.constFind(QString::fromLatin1(name));
        if (it == values.cend()) {
            return std::nullopt;
        }
        return it.value();
    };
    // Closes one key's block. A block without a display name yields no record, but its values are
    // still cleared, or they would leak into the next application.
    const auto flushCurrent = [&] {
        const QString displayName = values.value(QStringLiteral("displayname")).trimmed();
        if (!displayName.isEmpty()) {
            DiscoveredWindowsApp app;
            app.name = displayName;
            app.source = QStringLiteral("registry");
            app.displayIcon = optionalValue("displayicon");
            app.systemComponent = optionalValue("systemcomponent");
            app.releaseType = optionalValue("releasetype");
            app.parentDisplayName = optionalValue("parentdisplayname");
            findings.append(app);
        }
        values.clear();
    };
    for (const QString &line : text.split(lineBreak)) {
        QString r = line;
        while (!r.isEmpty() && r.back().isSpace()) {
            r.chop(1);
        }
        if (r.trimmed().isEmpty()) {
            continue;
        }
        // A key header ends the block before it. Only the right side of the line was trimmed, so
        // an indented value line whose data mentions HKEY_ is not taken for a header.
        if (r.startsWith(QLatin1String("HKEY_"))) {
            flushCurrent();
            continue;
        }
        const QRegularExpressionMatch match = valueLine.match(r);
        if (!match.hasMatch()) {
            continue;
        }
        // Lowered so that lookups do not depend on the tool's letter case. If a name repeats
        // within a block, the last value wins.
        const QString name = match.captured(1).trimmed().toLower();
        const QString data = match.captured(2).trimmed();
        if (!data.isEmpty()) {
            values.insert(name, data);
        }
    }
    // No header follows the last block, so without this call its application would be lost.
    flushCurrent();
    return findings;
}

// Maps each shortcut path to its target, both trimmed but otherwise as printed, so lookups are
// case-sensitive. An element lacking either path is skipped, and for a repeated shortcut the last
// target wins.
QMap<QString, QString> parseWindowsShortcutTargetsJson(const QString &text)
{
    QMap<QString, QString> targets;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return targets;
    }
    const auto decoded = parseJson(trimmed);
    if (!decoded) {
        return targets;
    }
    for (const Json &element : *decoded) {
        if (!element.is_object()) {
            continue;
        }
        const QString shortcut = field(element, "shortcutPath");
        const QString target = field(element, "targetPath");
        if (!shortcut.isEmpty() && !target.isEmpty()) {
            targets.insert(shortcut, target);
        }
    }
    return targets;
}

} // namespace tovra
