#include "app/app_root_hooks.h"

#include <QDebug>

#include <exception>

namespace tovra {

AppRootHooks &AppRootHooks::instance()
{
    static AppRootHooks hooks;
    return hooks;
}

void AppRootHooks::add(Hook hook)
{
    _hooks.append(hook);
    if (_started) {
        _start(hook);
    }
}

void AppRootHooks::_start(const Hook &hook)
{
    if (!hook.start) {
        return;
    }
    // One service failing to start must not keep the window empty.
    try {
        hook.start();
    } catch (const std::exception &error) {
        qWarning().noquote() << "Could not start" << hook.name << ":" << error.what();
    }
}

void AppRootHooks::startAll()
{
    // By index, on copies: a hook may add another while it starts.
    for (qsizetype i = 0; i < _hooks.size(); ++i) {
        _start(Hook(_hooks.at(i)));
    }
    _started = true;
}

void AppRootHooks::stopAll()
{
    _started = false;
    for (auto it = _hooks.crbegin(); it != _hooks.crend(); ++it) {
        if (!it->stop) {
            continue;
        }
        try {
            it->stop();
        } catch (const std::exception &error) {
            qWarning().noquote() << "Could not stop" << it->name << ":" << error.what();
        }
    }
}

QStringList AppRootHooks::names() const
{
    QStringList out;
    for (const Hook &hook : _hooks) {
        out.append(hook.name);
    }
    return out;
}

} // namespace tovra
