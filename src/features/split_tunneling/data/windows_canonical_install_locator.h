#pragma once

#include "engine/async/scheduler.h"
#include "features/split_tunneling/data/windows_split_canonical_matcher.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace tovra {

// A root folder whose existence could not be determined; the whole search fails.
class InstallLocatorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Finds the executables of known applications in the usual install folders by
// reading folder listings only (no file is opened or started). The walk runs on a
// worker and is pruned hard: only folders named after a wanted application,
// generic and version subfolders, never cache-like folders, never links, at most
// six levels deep.
class WindowsCanonicalInstallLocator {
public:
    // id -> full path of the executable as listed under its root.
    using Result = QMap<QString, QString>;
    // Set it to make a running walk stop at its next folder.
    using StopFlag = std::shared_ptr<std::atomic<bool>>;

    // What is searched for one application.
    struct LocatorDescriptor {
        QString id;
        QSet<QString> nameTokens;
        QSet<QString> executableNames;
        QSet<QString> folderNames;

        static LocatorDescriptor fromCanonicalApp(const WindowsSplitCanonicalApp &app);
    };

    // `ids`: applications still lacking an executable. No worker is started when
    // there is nothing to look for. Fails with InstallLocatorError (see above).
    QCoro::Task<Result> locate(QList<WindowsSplitCanonicalApp> apps, QSet<QString> ids, StopFlag stop = nullptr) const;

    // As locate, but waits at most `limit`: past it the walk is told to stop and the
    // answer is an empty map.
    QCoro::Task<Result> locateWithin(QList<WindowsSplitCanonicalApp> apps, QSet<QString> ids, Milliseconds limit,
                                     Scheduler &scheduler = Scheduler::instance()) const;

    static constexpr int maxDepth = 6;

    // The walk's name rules: lower case with word characters kept, compacted to
    // letters and digits, and whether a folder may hold the described application.
    static QString normalize(const QString &text);
    static QString compact(const QString &text);
    static bool directoryMayContainApp(const QString &compactName, const LocatorDescriptor &descriptor);

    // Seams for tests and the benchmark: the default roots and the walk on the calling thread.
    static QStringList defaultRootPathsForTests() { return _defaultRootPaths(); }
    static Result scanCanonicalRootsForTests(const QList<LocatorDescriptor> &descriptors, const QStringList &roots,
                                             const std::atomic<bool> *stop)
    {
        return _scanCanonicalRoots(descriptors, roots, stop);
    }

private:
    // Read from the installed environment on every call.
    static QStringList _defaultRootPaths();

    // The walk itself; runs on the calling thread. `stop` may be null.
    static Result _scanCanonicalRoots(const QList<LocatorDescriptor> &descriptors, const QStringList &roots,
                                      const std::atomic<bool> *stop);

};

} // namespace tovra
