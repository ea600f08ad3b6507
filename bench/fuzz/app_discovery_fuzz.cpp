// libFuzzer target: what the application-discovery tools print (PowerShell's JSON,
// `reg query` text) and the name rules applied to what they found.
#include "features/split_tunneling/data/windows_app_discovery_rules.h"

#include "bench/fuzz/fuzz_support.h"

using namespace tovra;

// Feeds the same input to all three parsers, whatever format it resembles. What they return must
// keep the rules checked below; the results of the name functions are dropped, as those calls are
// there to reveal crashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    const QString text = fuzz::textOf(data, size);

    for (const WindowsStartAppRecord &record : parseWindowsStartAppsJson(text)) {
        // The executable path is optional: a record may lack one, but one that is present must not
        // be empty.
        if (record.name.isEmpty() || record.appId.isEmpty() || (record.executablePath && record.executablePath->isEmpty()))
            fuzz::broken("a Start-apps record lacks its name or id", input);
        isUsefulWindowsAppName(normalizeWindowsAppDisplayName(record.name));
    }
    const QMap<QString, QString> targets = parseWindowsShortcutTargetsJson(text);
    for (auto it = targets.cbegin(); it != targets.cend(); ++it) {
        if (it.key().isEmpty() || it.value().isEmpty())
            fuzz::broken("a shortcut target without its path", input);
        displayNameFromShortcutPath(it.key());
    }
    for (const DiscoveredWindowsApp &app : parseWindowsUninstallRegistryOutput(text)) {
        // Stricter than the checks above: a name made of spaces alone also counts as missing.
        if (app.name.trimmed().isEmpty())
            fuzz::broken("a registry finding without a name", input);
        isWindowsSystemArtifact(app);
        const QString name = normalizeWindowsAppDisplayName(app.name);
        isUsefulWindowsAppName(name);
        looksCorruptedWindowsAppName(name.toLower());
    }
    // Takes the raw input as a source name, so it mostly sees names that no real source has.
    windowsAppSourcePriority(text);
    return 0;
}
