/*
 * Finds the application library under the executable's folder, resolves its entry point and calls
 * it with C-style arguments. The path is fixed at construction, the disk is first touched by
 * load(), and run() goes through load() before it hands the resolved pointer to call(). Failures
 * on the way surface as ApplicationLoadError.
 */
#include "engine/application_loader.h"

#include <QDir>
#include <QFileInfo>

namespace tovra {

ApplicationLoader::ApplicationLoader(const QString &executableDir)
    : _path(QDir(executableDir).filePath(QStringLiteral("data/") + libraryFileName()))
{
}

QString ApplicationLoader::libraryFileName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("app.dll");
#else
    return QStringLiteral("app.so");
#endif
}

void ApplicationLoader::load()
{
    // `_entry` is set only as the last step of a successful load, so after a failure the next call
    // tries everything again.
    if (_entry) {
        return;
    }
    const QFileInfo info(_path);
    // A folder with the library's name is turned down here too, before the system loader is asked.
    if (!info.exists() || !info.isFile()) {
        throw ApplicationLoadError(QStringLiteral("Application library not found: %1").arg(QDir::toNativeSeparators(_path)));
    }
    _library.setFileName(info.absoluteFilePath());
    if (!_library.load()) {
        throw ApplicationLoadError(QStringLiteral("Cannot load the application library %1: %2")
                                       .arg(QDir::toNativeSeparators(_path), _library.errorString()));
    }
    auto entry = reinterpret_cast<ApplicationEntryPoint>(_library.resolve(kApplicationEntryPointName));
    if (!entry) {
        throw ApplicationLoadError(QStringLiteral("The application library %1 does not export %2")
                                       .arg(QDir::toNativeSeparators(_path), QLatin1String(kApplicationEntryPointName)));
    }
    _entry = entry;
}

int ApplicationLoader::run(Engine *engine, const QStringList &arguments)
{
    load();
    return call(_entry, engine, arguments);
}

int ApplicationLoader::call(ApplicationEntryPoint entry, Engine *engine, const QStringList &arguments)
{
    _argumentBytes.clear();
    _argumentBytes.reserve(std::size_t(arguments.size()));
    for (const QString &argument : arguments) {
        _argumentBytes.push_back(argument.toUtf8());
    }
    // Pointers are taken only once all the byte arrays are in place. Two arguments give argc 2 and
    // three pointers, the last one null.
    _argv.clear();
    for (const QByteArray &bytes : _argumentBytes) {
        _argv.push_back(bytes.constData());
    }
    _argv.push_back(nullptr); // argv[argc] is null, as for a C main
    return entry(engine, int(arguments.size()), _argv.data());
}

} // namespace tovra
