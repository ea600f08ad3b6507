/*
 * Defers loading the second library until the splash screen first asks something. The routing
 * handed out holds five forwarding functions, and whichever is called first goes through
 * loadedRouting(), which loads the library, resolves its entry point and keeps the answer for
 * later calls.
 */
#include "app/app_screens_module.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QLoggingCategory>

#include <optional>
#include <stdexcept>

namespace tovra {

Q_LOGGING_CATEGORY(lcScreensModule, "tovra.modules")

namespace {

[[noreturn]] void fail(const QString &message)
{
    qCWarning(lcScreensModule).noquote() << message;
    throw std::runtime_error(message.toStdString());
}

// The routing the module answered; the module stays loaded for the process.
const SplashScreen::Routing &loadedRouting()
{
    // Set after a complete load, so a call that throws leaves it empty and the next one starts
    // over.
    static std::optional<SplashScreen::Routing> routing;
    if (routing) {
        return *routing;
    }
    const QString path = QDir(QCoreApplication::applicationDirPath())
                             .filePath(QStringLiteral("data/") + screensModuleFileName());
    // QLibrary's destructor does not unload, so the stored functions stay callable after this
    // local object is gone.
    QLibrary library(path);
    if (!library.load()) {
        fail(QStringLiteral("Cannot load the application's screens %1: %2")
                 .arg(QDir::toNativeSeparators(path), library.errorString()));
    }
    const auto entry = reinterpret_cast<ScreensEntryPoint>(library.resolve(kScreensEntryPointName));
    if (!entry) {
        fail(QStringLiteral("The application's screens %1 do not export %2")
                 .arg(QDir::toNativeSeparators(path), QLatin1String(kScreensEntryPointName)));
    }
    // Filled locally first: if the entry point throws, no half-filled routing is kept.
    SplashScreen::Routing answered;
    entry(&answered);
    routing = std::move(answered);
    return *routing;
}

} // namespace

QString screensModuleFileName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("app_screens.dll");
#else
    return QStringLiteral("app_screens.so");
#endif
}

SplashScreen::Routing screensModuleRouting()
{
    SplashScreen::Routing routing;
    // Building these lambdas touches no library; the load happens inside the call.
    routing.isSignedIn = [] { return loadedRouting().isSignedIn(); };
    routing.restoreSession = [] { return loadedRouting().restoreSession(); };
    routing.clearSession = [] { return loadedRouting().clearSession(); };
    routing.makeSignIn = [] { return loadedRouting().makeSignIn(); };
    routing.makeMainShell = [] { return loadedRouting().makeMainShell(); };
    return routing;
}

} // namespace tovra
