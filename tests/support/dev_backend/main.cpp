// tovra_dev_backend [--port N]: the account backend for running the client here.

#include "tests/support/dev_backend/dev_backend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

using namespace tovra;

// Wires the route families to one backend and the backend to one loopback server, then serves
// until the event loop ends. Exits with 2 on a bad port and with 1 when it cannot listen.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tovra_dev_backend"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Development backend for the Tovra client, on 127.0.0.1."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port to listen on (0 picks a free one)."),
                                        QStringLiteral("port"), QStringLiteral("18480"));
    parser.addOption(portOption);
    parser.process(application);

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    QTextStream err(stderr);
    // Without the upper bound the cast to quint16 below would wrap: 65536 would become 0, which
    // picks a free port.
    if (!ok || port > 65535) {
        err << "tovra_dev_backend: invalid port " << parser.value(portOption) << Qt::endl;
        return 2;
    }

    // Declared before the server, so that it is destroyed after the server whose handler refers to
    // it.
    DevBackend backend;
    QStringList installed;
    for (const DevRouteFamily &family : devRouteFamilies()) {
        family.install(backend);
        installed.append(QString::fromLatin1(family.name));
    }

    LoopbackHttpServer server;
    server.setHandler([&backend](const LoopbackRequest &request, std::shared_ptr<LoopbackResponder> responder) {
        backend.dispatch(request, std::move(responder));
    });
    if (!server.listen(quint16(port))) {
        err << "tovra_dev_backend: cannot listen on 127.0.0.1:" << port << ": " << server.errorString() << Qt::endl;
        return 1;
    }
    // Printed only once listening has succeeded, since with port 0 the real port is not known
    // earlier.
    QTextStream out(stdout);
    out << "tovra_dev_backend listening on " << server.origin() << " (" << installed.join(QStringLiteral(", ")) << ")"
        << Qt::endl;
    return application.exec();
}
