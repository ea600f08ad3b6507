#include "tests/support/dev_backend/dev_backend.h"

#include <algorithm>

namespace tovra {

void DevBackend::route(const QByteArray &method, const QString &path, Handler handler)
{
    _routes.append(Route{method, path, std::move(handler)});
}

LoopbackReply DevBackend::answer(const LoopbackRequest &request) const
{
    for (const Route &route : _routes) {
        const bool below = route.path.endsWith(QLatin1Char('*'))
            && request.path.startsWith(route.path.chopped(1)) && request.path.size() >= route.path.size();
        if (route.method == request.method && (route.path == request.path || below)) {
            return route.handler(request);
        }
    }
    return error(501, QStringLiteral("NOT_IMPLEMENTED"),
                 QStringLiteral("The development backend does not answer %1 %2")
                     .arg(QString::fromLatin1(request.method), request.path));
}

LoopbackReply DevBackend::json(int status, const nlohmann::ordered_json &body)
{
    return LoopbackReply::json(status, QByteArray::fromStdString(body.dump()));
}

LoopbackReply DevBackend::error(int status, const QString &code, const QString &message)
{
    return json(status, {{"code", code.toStdString()}, {"message", message.toStdString()}});
}

QList<DevRouteFamily> &devRouteFamilies()
{
    static QList<DevRouteFamily> families;
    return families;
}

DevRouteFamilyRegistration::DevRouteFamilyRegistration(const char *name, void (*install)(DevBackend &))
{
    auto &families = devRouteFamilies();
    families.append(DevRouteFamily{name, install});
    std::sort(families.begin(), families.end(),
              [](const DevRouteFamily &a, const DevRouteFamily &b) { return qstrcmp(a.name, b.name) < 0; });
}

} // namespace tovra
