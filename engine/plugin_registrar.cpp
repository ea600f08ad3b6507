/*
 * Keeps a list of named plugin objects that is searched linearly, so registration order is
 * preserved. Objects are held through QPointer, so an entry outlives its object: the name stays
 * registered while the lookup gives null.
 */
#include "engine/plugin_registrar.h"

#include <QLoggingCategory>

#include <algorithm>

namespace tovra {

Q_LOGGING_CATEGORY(lcPlugins, "tovra.engine.plugins")

PluginRegistrar::PluginRegistrar(QObject *parent) : QObject(parent) {}

void PluginRegistrar::registerPlugin(const QString &name, QObject *plugin)
{
    // An object that already has a parent keeps it, and its lifetime stays with that parent.
    if (plugin && !plugin->parent()) {
        plugin->setParent(this);
    }
    auto found = std::find_if(_entries.begin(), _entries.end(), [&](const Entry &e) { return e.name == name; });
    if (found != _entries.end()) {
        qCWarning(lcPlugins) << "plugin" << name << "registered again; the new object replaces the old one";
        // Only the pointer changes; the old object is not deleted here.
        found->plugin = plugin;
        return;
    }
    _entries.push_back(Entry{name, plugin});
}

QStringList PluginRegistrar::registeredPlugins() const
{
    QStringList names;
    names.reserve(qsizetype(_entries.size()));
    for (const Entry &e : _entries) {
        names << e.name;
    }
    return names;
}

bool PluginRegistrar::hasPlugin(const QString &name) const
{
    return std::any_of(_entries.begin(), _entries.end(), [&](const Entry &e) { return e.name == name; });
}

QObject *PluginRegistrar::plugin(const QString &name) const
{
    auto found = std::find_if(_entries.begin(), _entries.end(), [&](const Entry &e) { return e.name == name; });
    // Null here does not mean the name is unknown; hasPlugin tells the two apart.
    return found == _entries.end() ? nullptr : found->plugin.data();
}

} // namespace tovra
