/*
 * Turns a split-tunnelling configuration into the policy the tunnel is started with. Every active
 * rule is resolved to an executable path and a process name, which are collected in sets, so
 * duplicates fall away, and then sorted into lists. Sorting matters because a QSet has no fixed
 * order: the same rules must give the same lists each time. One rule without an executable fails
 * the whole policy.
 */
#include "core/vpn/split_tunnel_policy_provider.h"

#include "core/split_tunneling/bulk_download_apps.h"
#include "core/split_tunneling/split_rules_source.h"

#include <QSet>

#include <algorithm>
#include <utility>
#include <vector>

namespace tovra {

namespace {

[[noreturn]] void unresolved(const QString &message)
{
    throw VpnClientException(QStringLiteral("VPN_SPLIT_TUNNEL_RULE_UNRESOLVED"), message);
}

const InstalledAppEntry *findInstalled(const SplitTunnelingConfig &config, const QString &appId)
{
    for (const InstalledAppEntry &app : config.installedApps) {
        if (app.appId == appId) {
            return &app;
        }
    }
    return nullptr;
}

QString resolveWindowsExecutable(const SplitTunnelingConfig &config, const AppSplitRule &rule)
{
    const InstalledAppEntry *installed = findInstalled(config, rule.appId);
    // The rule's own fields come before those of the installed application with the same id. The
    // first text ending in ".exe", in any case, is returned trimmed but otherwise as spelled;
    // whether the file exists is not checked.
    const std::optional<QString> candidates[] = {
        rule.executablePath,
        rule.platformAppId,
        installed ? installed->executablePath : std::nullopt,
        installed ? installed->platformAppId : std::nullopt,
    };
    for (const std::optional<QString> &candidate : candidates) {
        const QString trimmed = candidate.value_or(QString()).trimmed();
        if (trimmed.toLower().endsWith(QLatin1String(".exe"))) {
            return trimmed;
        }
    }
    unresolved(QStringLiteral("The Windows executable for ") + rule.displayName + QStringLiteral(" could not be resolved"));
}

QString processNameOf(const QString &executable)
{
    QString path = executable;
    // Both separators are accepted: "C:\\Apps/tool.exe" gives "tool.exe". Without a separator
    // lastIndexOf() is -1, so the cut starts at 0 and the whole text is the name.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).trimmed();
    if (name.isEmpty()) {
        unresolved(QStringLiteral("A Windows split tunneling process name could not be resolved"));
    }
    return name;
}

void addRule(const SplitTunnelingConfig &config, const AppSplitRule &rule, QSet<QString> &paths, QSet<QString> &names)
{
    const QString executable = resolveWindowsExecutable(config, rule);
    paths.insert(executable);
    names.insert(processNameOf(executable));
    // Helper processes are added by name only; they have no path in the policy.
    for (const QString &helper : BulkDownloadApps::helperProcesses(rule)) {
        names.insert(helper);
    }
}

// Case-insensitive order; spellings that differ only in case keep a fixed order.
// The lower-case keys are made once, not in every comparison.
QStringList sortedIgnoringCase(const QSet<QString> &set)
{
    std::vector<std::pair<QString, QString>> keyed;
    keyed.reserve(size_t(set.size()));
    for (const QString &entry : set) {
        keyed.emplace_back(entry.toLower(), entry);
    }
    // The pair compares the lower-case key first and the original spelling second: "Tool.exe" and
    // "tool.exe" share a key, and the one with the capital comes first.
    std::sort(keyed.begin(), keyed.end());
    QStringList list;
    list.reserve(qsizetype(keyed.size()));
    for (auto &[key, entry] : keyed) {
        list.append(std::move(entry));
    }
    return list;
}

QStringList sortedByCodeUnit(const QSet<QString> &set)
{
    QStringList list(set.begin(), set.end());
    // Plain code-unit order, unlike the function above: "Beta.exe" stands before "alpha.exe",
    // because capitals have lower codes.
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

SplitTunnelPolicyProvider::SplitTunnelPolicyProvider(SplitRulesSource *rules) : _rules(rules) {}

QCoro::Task<VpnSplitTunnelPolicy> SplitTunnelPolicyProvider::resolve()
{
    co_await _rules->ensureLoaded();
    co_return resolveConfig(_rules->config());
}

VpnSplitTunnelPolicy SplitTunnelPolicyProvider::resolveConfig(const SplitTunnelingConfig &config)
{
    const bool exclude = config.activeMode == SplitTunnelingMode::excludeFromVpn;
    const QList<AppSplitRule> activeRules = exclude ? config.excludeApps.visibleRules() : config.includeApps.visibleRules();
    const QList<AppSplitRule> directRules = BulkDownloadApps::acceptedDirectRules(config);
    if (activeRules.isEmpty() && directRules.isEmpty()) {
        return VpnSplitTunnelPolicy::disabled();
    }

    QSet<QString> paths;
    QSet<QString> names;
    QSet<QString> directPaths;
    QSet<QString> directNames;
    for (const AppSplitRule &rule : activeRules) {
        addRule(config, rule, paths, names);
    }
    // Direct rules take part only when the mode lists the applications that use the tunnel; with
    // exclusion they are neither resolved nor counted.
    if (!exclude) {
        for (const AppSplitRule &rule : directRules) {
            addRule(config, rule, directPaths, directNames);
        }
    }

    VpnSplitTunnelPolicy policy;
    policy.mode = exclude ? VpnSplitTunnelMode::excludeSelected : VpnSplitTunnelMode::includeOnly;
    policy.executablePaths = sortedIgnoringCase(paths);
    policy.processNames = sortedIgnoringCase(names);
    policy.directExecutablePaths = sortedByCodeUnit(directPaths);
    policy.directProcessNames = sortedByCodeUnit(directNames);
    // Counts rules, not paths: 3 active and 2 direct rules give 5 in include mode and 3 in exclude
    // mode, even if two of them name the same executable.
    policy.ruleCount = int(activeRules.size() + (exclude ? 0 : directRules.size()));
    return policy;
}

} // namespace tovra
