// tovra_bench_session EMAIL: signs in against the build's backend with the password
// on standard input, through the client's own sign-in, so that the next Tovra
// started with the same home folder and session bus opens signed in.
#include "app/app_wiring.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/auth/data/backend_auth_service.h"
#include "platform/platform_services.h"
#include "platform/real_platform.h"

#include <QApplication>
#include <QTextStream>

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: tovra_bench_session EMAIL (password on standard input)\n");
        return 2;
    }
    const QString password = QTextStream(stdin).readLine();
    using namespace tovra;
    installPlatformServices(createRealPlatformServices(nullptr));
    wireApplicationServices();
    try {
        runSync(BackendAuthService().login(args.at(1), password));
        runSync(AuthLocalSession::idle());
        if (!runSync(AuthLocalSession::isAuthorized())) {
            std::fprintf(stderr, "signed in, but the session was not stored\n");
            return 1;
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "sign-in failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
