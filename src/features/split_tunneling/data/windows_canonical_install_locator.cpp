/*
 * Finds where known Windows apps are installed by walking the usual install folders for their
 * executables. An app's names are turned into a descriptor of search tokens, folder names and
 * executable names; a walk on a thread-pool thread enters just the folders whose names fit a
 * descriptor still without a path, and the first matching file settles that app. Folder names are
 * compared in a compact form without blanks or punctuation, so the tables used against them must
 * be written that way too. A shared stop flag ends the walk early, and a failure travels back as
 * text to be thrown again where the result is awaited.
 */
#include "features/split_tunneling/data/windows_canonical_install_locator.h"

#include "engine/async/with_timeout.h"
#include "platform/platform_services.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace tovra {

namespace {

using Descriptor = WindowsCanonicalInstallLocator::LocatorDescriptor;
using Result = WindowsCanonicalInstallLocator::Result;

// Words too common to identify an app by folder name; fromCanonicalApp leaves them out of the
// tokens. Entries must be lower case, since they are compared with normalized words.
const QSet<QString> &stopWords()
{
    static const QSet<QString> words = {
        QStringLiteral("app"),     QStringLiteral("apps"),     QStringLiteral("client"),   QStringLiteral("desktop"),
        QStringLiteral("games"),   QStringLiteral("launcher"), QStringLiteral("music"),    QStringLiteral("player"),
        QStringLiteral("service"), QStringLiteral("services"), QStringLiteral("video"),    QStringLiteral("windows"),
        QStringLiteral("microsoft"), QStringLiteral("google"),
    };
    return words;
}

// Keyed by canonical app id, for executables whose file name can't be derived from the app's name.
// They are matched as whole file names, so "upc.exe" does not match "upc2.exe".
const QMap<QString, QStringList> &knownExecutables()
{
    static const QMap<QString, QStringList> table = {
        {QStringLiteral("qbittorrent"), {QStringLiteral("qbittorrent.exe")}},
        {QStringLiteral("utorrent"), {QStringLiteral("utorrent.exe"), QStringLiteral("utweb.exe")}},
        {QStringLiteral("bittorrent"), {QStringLiteral("bittorrent.exe"), QStringLiteral("btweb.exe")}},
        {QStringLiteral("transmission"), {QStringLiteral("transmission-qt.exe"), QStringLiteral("transmission.exe")}},
        {QStringLiteral("deluge"), {QStringLiteral("deluge.exe"), QStringLiteral("deluge-gtk.exe")}},
        {QStringLiteral("telegram"), {QStringLiteral("telegram.exe")}},
        {QStringLiteral("discord"), {QStringLiteral("discord.exe")}},
        {QStringLiteral("steam"), {QStringLiteral("steam.exe")}},
        {QStringLiteral("epic_games"), {QStringLiteral("epicgameslauncher.exe")}},
        {QStringLiteral("riot"), {QStringLiteral("riotclientservices.exe"), QStringLiteral("riotclientux.exe")}},
        {QStringLiteral("battle_net"), {QStringLiteral("battle.net.exe"), QStringLiteral("battle.net launcher.exe")}},
        {QStringLiteral("ea_app"), {QStringLiteral("eadesktop.exe"), QStringLiteral("ealauncher.exe")}},
        {QStringLiteral("ubisoft_connect"), {QStringLiteral("ubisoftconnect.exe"), QStringLiteral("upc.exe")}},
        {QStringLiteral("spotify"), {QStringLiteral("spotify.exe")}},
        {QStringLiteral("whatsapp"), {QStringLiteral("whatsapp.exe")}},
        {QStringLiteral("signal"), {QStringLiteral("signal.exe")}},
        {QStringLiteral("viber"), {QStringLiteral("viber.exe")}},
        {QStringLiteral("roblox"), {QStringLiteral("robloxplayerbeta.exe"), QStringLiteral("robloxstudiobeta.exe")}},
        {QStringLiteral("minecraft"), {QStringLiteral("minecraftlauncher.exe")}},
        {QStringLiteral("yandex_music"),
         {QStringLiteral("yandexmusic.exe"), QStringLiteral("yandex music.exe"), QStringLiteral("yandexmusicdesktop.exe"),
          QStringLiteral("яндекс музыка.exe"), QStringLiteral("яндексмузыка.exe")}},
        {QStringLiteral("claude"), {QStringLiteral("claude.exe")}},
        {QStringLiteral("chatgpt"), {QStringLiteral("chatgpt.exe")}},
        {QStringLiteral("kimi"), {QStringLiteral("kimi.exe")}},
    };
    return table;
}

// Also keyed by app id. The names may contain blanks here because fromCanonicalApp compacts them:
// "riot games" is searched as "riotgames".
const QMap<QString, QStringList> &extraFolderNames()
{
    static const QMap<QString, QStringList> table = {
        {QStringLiteral("ea_app"), {QStringLiteral("electronic arts"), QStringLiteral("ea desktop")}},
        {QStringLiteral("battle_net"), {QStringLiteral("battle net"), QStringLiteral("blizzard")}},
        {QStringLiteral("epic_games"), {QStringLiteral("epic games")}},
        {QStringLiteral("riot"), {QStringLiteral("riot games"), QStringLiteral("riot client")}},
        {QStringLiteral("ubisoft_connect"), {QStringLiteral("ubisoft"), QStringLiteral("ubisoft connect")}},
        {QStringLiteral("yandex_music"), {QStringLiteral("yandex"), QStringLiteral("yandex music")}},
        {QStringLiteral("telegram"), {QStringLiteral("telegram desktop")}},
        {QStringLiteral("roblox"), {QStringLiteral("roblox")}},
    };
    return table;
}

// Compared as a whole with the compact name, so "node_modules" is covered by "nodemodules", and an
// entry with an underscore or blank would never match. The test comes before any name matching, at
// each level of the walk.
const QSet<QString> &neverEntered()
{
    static const QSet<QString> names = {
        QStringLiteral("cache"),    QStringLiteral("caches"),      QStringLiteral("codecache"), QStringLiteral("crashpad"),
        QStringLiteral("downloads"), QStringLiteral("logs"),       QStringLiteral("nodemodules"),
        QStringLiteral("shadercache"), QStringLiteral("steamapps"), QStringLiteral("temp"),     QStringLiteral("tmp"),
        QStringLiteral("userdata"), QStringLiteral("webcache"),    QStringLiteral("workshop"),
    };
    return names;
}

// Folders that group apps without naming one. They get this treatment just directly below a root;
// deeper down the ordinary name rules apply.
const QSet<QString> &containerFolders()
{
    static const QSet<QString> names = {
        QStringLiteral("apps"),  QStringLiteral("portable"), QStringLiteral("portableapps"),
        QStringLiteral("programs"), QStringLiteral("games"), QStringLiteral("launchers"),
    };
    return names;
}

// Used as prefixes, not whole names, so "app" also covers a versioned folder such as "app-1.0.9",
// which compacts to "app109". A short new entry would therefore widen the walk a lot.
const QStringList &genericSubfolders()
{
    static const QStringList names = {
        QStringLiteral("app"),     QStringLiteral("bin"),     QStringLiteral("binaries"), QStringLiteral("client"),
        QStringLiteral("current"), QStringLiteral("desktop"), QStringLiteral("launcher"), QStringLiteral("portal"),
        QStringLiteral("program"), QStringLiteral("programs"), QStringLiteral("version"), QStringLiteral("versions"),
        QStringLiteral("win32"),   QStringLiteral("win64"),   QStringLiteral("x64"),      QStringLiteral("x86"),
    };
    return names;
}

// "^(?:v)?\d{2,20}$" on a compact name: 1.2.3 and v10 are version folders.
bool isVersionName(const QString &name)
{
    qsizetype start = name.startsWith(QLatin1Char('v')) ? 1 : 0;
    const qsizetype digits = name.size() - start;
    // The dots are already gone: "1.2.3" arrives as "123" and passes with three digits, while "v1"
    // has one and is refused.
    if (digits < 2 || digits > 20) {
        return false;
    }
    for (qsizetype i = start; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        if (u < '0' || u > '9') {
            return false;
        }
    }
    return true;
}

// Takes a compact name. A generic folder says nothing about which app it belongs to, so
// scanCandidate lets it inherit the candidates of its parent.
bool isGenericSubfolder(const QString &name)
{
    for (const QString &generic : genericSubfolders()) {
        if (name.startsWith(generic)) {
            return true;
        }
    }
    return isVersionName(name);
}

// The locator's alphabet: Latin letters, digits and Cyrillic а..я (ё folded into е).
QChar foldedWordChar(QChar c, bool *keep)
{
    // Upper-case letters are not kept, so callers must lower the text first. The returned
    // character is meaningful only when keep was set to true.
    char16_t u = c.unicode();
    if (u == 0x0451) {
        u = 0x0435;
    }
    *keep = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || (u >= 0x0430 && u <= 0x044F);
    return QChar(u);
}

struct ListedEntry {
    QString name;
    QString path;
    bool isDirectory;
};

// Avoids a doubled separator for roots that already end in one: "C:\" and "Games" give "C:\Games".
QString childPath(const QString &parent, const QString &name)
{
    if (parent.endsWith(QLatin1Char('/')) || parent.endsWith(QLatin1Char('\\'))) {
        return parent + name;
    }
    return parent + QDir::separator() + name;
}

// One folder's entries in the platform's order; links (and junctions) are left out,
// so the walk never leaves the tree it was given. A folder that cannot be listed gives nothing.
std::vector<ListedEntry> listFolder(const QString &folder)
{
    std::vector<ListedEntry> entries;
    // Hidden and system entries are asked for explicitly, since Qt leaves them out by default and
    // folders such as ProgramData are hidden.
    QDirIterator it(folder, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // A junction is a directory that redirects elsewhere and can point back to its own parent,
        // so it gets its own test besides the symbolic-link one.
        if (info.isSymLink() || info.isJunction()) {
            continue;
        }
        entries.push_back({info.fileName(), childPath(folder, info.fileName()), info.isDir()});
    }
    return entries;
}

// One search over a list of roots, depth first. An id missing from _found is still open; once
// inserted it is never looked for again, so earlier roots win over later ones.
class Walk {
public:
    // Keeps only references: the descriptor list and the flag must outlive the walk, and the list
    // must not change, because candidate lists hold pointers into it. A null stop means the walk
    // can't be interrupted.
    Walk(const QList<Descriptor> &descriptors, const std::atomic<bool> *stop) : _descriptors(descriptors), _stop(stop) {}

    Result run(const QStringList &roots)
    {
        for (const QString &root : roots) {
            if (allFound() || stopped()) {
                break;
            }
            if (!isExistingFolder(root)) {
                continue;
            }
            for (const ListedEntry &entry : listFolder(root)) {
                if (allFound() || stopped()) {
                    break;
                }
                if (!entry.isDirectory) {
                    continue;
                }
                const QString name = WindowsCanonicalInstallLocator::compact(entry.name);
                if (name.isEmpty() || neverEntered().contains(name)) {
                    continue;
                }
                // Tested before the name matching, so a folder like "Games" is opened for its
                // children instead of being judged as an app folder itself.
                if (containerFolders().contains(name)) {
                    scanContainer(entry.path);
                } else {
                    // Folders directly below a root must match by name; the generic names give no
                    // way in here, as there is no parent candidate to inherit from.
                    enterIfCandidates(openFor(name, false), 0, entry.path);
                }
            }
        }
        return _found;
    }

private:
    // Only a root that is plainly absent is skipped; one we cannot even examine
    // (access denied on the way) fails the search rather than hide it.
    static bool isExistingFolder(const QString &root)
    {
        std::error_code error;
        // The wide form: a profile folder named outside the ANSI code page must still be found.
        const auto status = std::filesystem::status(std::filesystem::path(root.toStdU16String()), error);
        if (error) {
            if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
                return false;
            }
            // Ends the whole run, and paths already found in earlier roots are lost with it.
            throw InstallLocatorError("cannot examine install folder " + root.toStdString() + ": " + error.message());
        }
        // Also covers a root that is a plain file, or an absent one that the library reports
        // through the status without an error code: both give false.
        return std::filesystem::is_directory(status);
    }

    // Relaxed order is enough because the flag publishes no other data; seeing it late costs only
    // a little more walking.
    bool stopped() const { return _stop && _stop->load(std::memory_order_relaxed); }
    // Compares counts, so it relies on descriptors with distinct ids. With a repeated id the count
    // is never reached and the walk simply goes through the remaining roots.
    bool allFound() const { return _found.size() >= _descriptors.size(); }
    bool isOpen(const Descriptor &descriptor) const { return !_found.contains(descriptor.id); }

    QList<const Descriptor *> openFor(const QString &compactName, bool generic) const
    {
        QList<const Descriptor *> result;
        for (const Descriptor &descriptor : _descriptors) {
            if (isOpen(descriptor)
                && (generic || WindowsCanonicalInstallLocator::directoryMayContainApp(compactName, descriptor))) {
                result.append(&descriptor);
            }
        }
        return result;
    }

    // With no candidates the folder is not even listed, which is what keeps the walk small under
    // large roots such as C:\.
    void enterIfCandidates(const QList<const Descriptor *> &candidates, int depth, const QString &folder)
    {
        if (!candidates.isEmpty()) {
            scanCandidate(candidates, depth, folder);
        }
    }

    // The children start at depth 0, so the container itself uses up no level. There is no
    // allFound test here: once nothing is open, openFor returns empty lists and no child is
    // entered.
    void scanContainer(const QString &folder)
    {
        for (const ListedEntry &entry : listFolder(folder)) {
            if (stopped()) {
                return;
            }
            if (!entry.isDirectory) {
                continue;
            }
            const QString name = WindowsCanonicalInstallLocator::compact(entry.name);
            if (name.isEmpty() || neverEntered().contains(name)) {
                continue;
            }
            enterIfCandidates(openFor(name, false), 0, entry.path);
        }
    }

    // Looks at the folder's files before its subfolders, so an executable near the top wins over
    // one deeper in the same branch. Depth counts from the app folder at 0: in
    // X\Launcher\Portal\Binaries\Win64 the last folder is at depth 4.
    void scanCandidate(const QList<const Descriptor *> &candidates, int depth, const QString &folder)
    {
        if (depth > WindowsCanonicalInstallLocator::maxDepth || stopped()) {
            return;
        }
        // Evaluated anew on each call, because a recursive call for one subfolder may settle the
        // candidates that the next subfolder would be searched for.
        const auto anyOpen = [&] {
            return std::any_of(candidates.begin(), candidates.end(), [&](const Descriptor *d) { return isOpen(*d); });
        };
        if (!anyOpen()) {
            return;
        }
        const std::vector<ListedEntry> entries = listFolder(folder);
        for (const ListedEntry &entry : entries) {
            if (entry.isDirectory) {
                continue;
            }
            const QString lower = entry.name.toLower();
            if (!lower.endsWith(QLatin1String(".exe"))) {
                continue;
            }
            for (const Descriptor *candidate : candidates) {
                // The open test is repeated per file so that the first match stays. If a folder
                // holds both utorrent.exe and utweb.exe, the listing order decides which is
                // reported. One file may settle several candidates.
                if (isOpen(*candidate) && candidate->executableNames.contains(lower)) {
                    _found.insert(candidate->id, entry.path);
                }
            }
        }
        // At the last level files are still examined, but subfolders are not.
        if (depth == WindowsCanonicalInstallLocator::maxDepth) {
            return;
        }
        for (const ListedEntry &entry : entries) {
            if (!entry.isDirectory) {
                continue;
            }
            if (stopped() || !anyOpen()) {
                return;
            }
            const QString name = WindowsCanonicalInstallLocator::compact(entry.name);
            if (name.isEmpty() || neverEntered().contains(name)) {
                continue;
            }
            // Inside a Discord folder, "app-1.0.9" is generic and keeps the discord candidate,
            // whereas "locales" is neither generic nor a name match and is skipped.
            const bool generic = isGenericSubfolder(name);
            QList<const Descriptor *> sub;
            for (const Descriptor *candidate : candidates) {
                if (isOpen(*candidate)
                    && (generic || WindowsCanonicalInstallLocator::directoryMayContainApp(name, *candidate))) {
                    // Narrowed from the parent's candidates, not from all descriptors, so a
                    // generic folder never brings in apps that its parent did not match.
                    sub.append(candidate);
                }
            }
            enterIfCandidates(sub, depth + 1, entry.path);
        }
    }

    const QList<Descriptor> &_descriptors;
    const std::atomic<bool> *_stop;
    Result _found;
};

// Carries a failure of the worker back to the caller's thread.
struct ScanOutcome {
    Result found;
    // Unset means success, even when nothing was found; when set, found was never filled.
    std::optional<QString> error;
};

// Wraps a value in a finished task, so that locate can return early without being a coroutine
// itself.
QCoro::Task<Result> readyResult(Result result)
{
    co_return result;
}

// Takes the future by value so that it lives in the coroutine frame across the suspension; a
// reference could dangle once locate has returned.
QCoro::Task<Result> awaitScan(QFuture<ScanOutcome> future)
{
    const ScanOutcome outcome = co_await future;
    if (outcome.error) {
        throw InstallLocatorError(outcome.error->toStdString());
    }
    co_return outcome.found;
}

// The scheduler is held as a bare pointer and must live until the task is done. On a timeout the
// result stays empty, without the paths found so far; an InstallLocatorError is not caught here
// and reaches the caller.
QCoro::Task<Result> awaitWithin(QCoro::Task<Result> search, WindowsCanonicalInstallLocator::StopFlag stop,
                                Milliseconds limit, Scheduler *scheduler)
{
    Result result;
    try {
        result = co_await withTimeout(std::move(search), limit, *scheduler);
    } catch (const TimeoutError &) {
        // The walk would run on unseen; make it end at its next folder.
        stop->store(true);
    }
    co_return result;
}

} // namespace

// ---------------------------------------------------------------------------

QString WindowsCanonicalInstallLocator::normalize(const QString &text)
{
    // Each run of other characters becomes one blank, with none at either end: "Battle.net (x64)"
    // gives "battle net x64".
    const QString lower = text.toLower();
    QString result;
    result.reserve(lower.size());
    bool pendingBlank = false;
    for (const QChar c : lower) {
        bool keep = false;
        const QChar folded = foldedWordChar(c, &keep);
        if (!keep) {
            pendingBlank = true;
            continue;
        }
        // The blank is written only when another kept character follows, which rules out a
        // trailing one; the empty test rules out a leading one.
        if (pendingBlank && !result.isEmpty()) {
            result.append(QLatin1Char(' '));
        }
        pendingBlank = false;
        result.append(folded);
    }
    return result;
}

// Like normalize but without blanks: "Battle.net" gives "battlenet". A name made up solely of
// characters outside the alphabet gives an empty string, which the walk skips.
QString WindowsCanonicalInstallLocator::compact(const QString &text)
{
    const QString lower = text.toLower();
    QString result;
    result.reserve(lower.size());
    for (const QChar c : lower) {
        bool keep = false;
        const QChar folded = foldedWordChar(c, &keep);
        if (keep) {
            result.append(folded);
        }
    }
    return result;
}

// Expects a compact name and accepts a match anywhere in it: "telegramdesktop" contains
// "telegram". An empty token or folder name would match each folder, so none may get into a
// descriptor.
bool WindowsCanonicalInstallLocator::directoryMayContainApp(const QString &compactName,
                                                             const LocatorDescriptor &descriptor)
{
    for (const QString &token : descriptor.nameTokens) {
        if (compactName.contains(token)) {
            return true;
        }
    }
    for (const QString &folder : descriptor.folderNames) {
        if (compactName.contains(folder)) {
            return true;
        }
    }
    return false;
}

// Builds the search terms from the display name, the id and the aliases, then adds the table
// entries for that id. An id absent from the tables just contributes nothing more.
WindowsCanonicalInstallLocator::LocatorDescriptor
WindowsCanonicalInstallLocator::LocatorDescriptor::fromCanonicalApp(const WindowsSplitCanonicalApp &app)
{
    QStringList names;
    const auto addName = [&](const QString &name) {
        if (!names.contains(name)) {
            names.append(name);
        }
    };
    addName(app.displayName);
    // Replaces in a copy, since replace changes the string it is called on. "battle_net" becomes
    // "battle net".
    addName(QString(app.id).replace(QLatin1Char('_'), QLatin1Char(' ')));
    for (const QString &alias : app.aliases) {
        addName(alias);
    }

    LocatorDescriptor descriptor;
    descriptor.id = app.id;
    for (const QString &name : names) {
        const QString compact = WindowsCanonicalInstallLocator::compact(name);
        // Short names would match by accident, as "ea" is contained in "steam". "Yandex Music"
        // passes and yields the folder name "yandexmusic" and the file name "yandexmusic.exe".
        if (compact.size() >= 4) {
            descriptor.folderNames.insert(compact);
            descriptor.executableNames.insert((compact + QStringLiteral(".exe")).toLower());
        }
        for (const QString &word : normalize(name).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QString token = WindowsCanonicalInstallLocator::compact(word);
            // From "riot games" only "riot" remains: it has just the four letters needed, while
            // "games" is a stop word.
            if (token.size() >= 4 && !stopWords().contains(token)) {
                descriptor.nameTokens.insert(token);
            }
        }
    }
    for (const QString &executable : knownExecutables().value(app.id)) {
        descriptor.executableNames.insert(executable.toLower());
    }
    for (const QString &folder : extraFolderNames().value(app.id)) {
        const QString compact = WindowsCanonicalInstallLocator::compact(folder);
        // No length or stop-word test applies here, so table entries must be distinctive by
        // themselves. Being added as tokens also matters to locate, which drops a descriptor
        // without any: the id "ea_app" yields none, as "ea" and "app" are too short.
        descriptor.nameTokens.insert(compact);
        descriptor.folderNames.insert(compact);
    }
    return descriptor;
}

// The order is the priority, because the first match wins: per-user folders come before the
// machine-wide ones, and the drive root comes last.
QStringList WindowsCanonicalInstallLocator::_defaultRootPaths()
{
    const Environment &env = environment();
    QStringList candidates;
    const auto variable = [&](const char *name) { return env.variable(QString::fromLatin1(name)); };
    const QString localAppData = variable("LOCALAPPDATA").value_or(QString()).trimmed();
    candidates.append(localAppData);
    // Without this test an unset variable would produce "\Programs", a folder on the current
    // drive.
    if (!localAppData.isEmpty()) {
        candidates.append(childPath(localAppData, QStringLiteral("Programs")));
    }
    candidates.append(variable("APPDATA").value_or(QString()));
    candidates.append(variable("USERPROFILE").value_or(QString()));
    candidates.append(variable("ProgramFiles").value_or(QStringLiteral("C:\\Program Files")));
    candidates.append(variable("ProgramFiles(x86)").value_or(QStringLiteral("C:\\Program Files (x86)")));
    candidates.append(variable("ProgramData").value_or(QStringLiteral("C:\\ProgramData")));
    candidates.append(QStringLiteral("C:\\"));

    QStringList roots;
    for (const QString &candidate : candidates) {
        const QString root = candidate.trimmed();
        // Drops unset variables and repeated paths. The comparison is by exact text, so two
        // spellings of one folder are both kept and merely walked twice.
        if (!root.isEmpty() && !roots.contains(root)) {
            roots.append(root);
        }
    }
    return roots;
}

// Blocks until the walk ends and throws if a root can't be examined, so it belongs on a worker
// thread, as locate runs it.
WindowsCanonicalInstallLocator::Result
WindowsCanonicalInstallLocator::_scanCanonicalRoots(const QList<LocatorDescriptor> &descriptors, const QStringList &roots,
                                                    const std::atomic<bool> *stop)
{
    return Walk(descriptors, stop).run(roots);
}

// Not a coroutine: the preparation runs at once on the caller's side and the worker
// gets its own copies.
QCoro::Task<WindowsCanonicalInstallLocator::Result>
WindowsCanonicalInstallLocator::locate(QList<WindowsSplitCanonicalApp> apps, QSet<QString> ids, StopFlag stop) const
{
    // Nothing asked for: returns without reading the environment or starting a worker.
    if (ids.isEmpty()) {
        return readyResult({});
    }
    QList<LocatorDescriptor> descriptors;
    for (const auto &app : apps) {
        if (!ids.contains(app.id)) {
            continue;
        }
        LocatorDescriptor descriptor = LocatorDescriptor::fromCanonicalApp(app);
        // A descriptor without tokens is left out, so that app is never found, even if its folder
        // name alone could have matched.
        if (!descriptor.nameTokens.isEmpty()) {
            descriptors.append(std::move(descriptor));
        }
    }
    if (descriptors.isEmpty()) {
        return readyResult({});
    }
    const QStringList roots = _defaultRootPaths();
    if (roots.isEmpty()) {
        return readyResult({});
    }
    // Captured by value: the caller's lists may be gone before the worker starts, and the shared
    // flag stays alive as long as the worker needs it, even after the awaiting side has given up.
    QFuture<ScanOutcome> future = QtConcurrent::run([descriptors, roots, stop]() {
        ScanOutcome outcome;
        try {
            outcome.found = _scanCanonicalRoots(descriptors, roots, stop.get());
        } catch (const std::exception &error) {
            outcome.error = QString::fromStdString(error.what());
        }
        return outcome;
    });
    return awaitScan(std::move(future));
}

QCoro::Task<WindowsCanonicalInstallLocator::Result>
WindowsCanonicalInstallLocator::locateWithin(QList<WindowsSplitCanonicalApp> apps, QSet<QString> ids, Milliseconds limit,
                                             Scheduler &scheduler) const
{
    // A fresh flag for each call, so a timeout stops only its own walk. Both the worker and
    // awaitWithin hold it.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // locate runs as an argument, so the preparation and the start of the worker come before the
    // limit begins to count. The stop pointer is copied twice and not moved, which makes the order
    // of evaluation irrelevant.
    return awaitWithin(locate(std::move(apps), std::move(ids), stop), stop, limit, &scheduler);
}

} // namespace tovra
