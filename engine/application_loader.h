#pragma once

#include <QByteArray>
#include <QLibrary>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <vector>

namespace tovra {

class Engine;

// The C entry point the application library exports under this name.
using ApplicationEntryPoint = int (*)(Engine *engine, int argc, const char *const *argv);
inline constexpr char kApplicationEntryPointName[] = "tovra_app_main";

// The application library is missing, cannot be loaded, or lacks the entry point.
class ApplicationLoadError : public std::runtime_error {
public:
    explicit ApplicationLoadError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// Loads the application library from the folder "data" beside the executable and calls its
// entry point. The library is never unloaded: the application's widgets and objects live on
// after the entry point returns.
class ApplicationLoader {
public:
    explicit ApplicationLoader(const QString &executableDir);

    // "app.dll" on Windows, "app.so" elsewhere.
    static QString libraryFileName();
    QString libraryPath() const { return _path; }

    // Throws ApplicationLoadError. Loading twice is harmless.
    void load();
    bool isLoaded() const { return _entry != nullptr; }

    // Loads if needed, then calls the entry point with `arguments` (the command-line words
    // after the program name) as UTF-8 and returns its result. The argument texts stay valid
    // until the loader goes away or calls again.
    int run(Engine *engine, const QStringList &arguments);

    // The call itself, for any entry point.
    int call(ApplicationEntryPoint entry, Engine *engine, const QStringList &arguments);

private:
    QString _path;
    QLibrary _library;
    ApplicationEntryPoint _entry = nullptr;
    std::vector<QByteArray> _argumentBytes;
    std::vector<const char *> _argv;
};

} // namespace tovra
