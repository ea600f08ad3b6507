#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <vector>

namespace tovra {

// The UI plugins the host registered with the engine, in registration order.
class PluginRegistrar : public QObject {
    Q_OBJECT
public:
    explicit PluginRegistrar(QObject *parent = nullptr);

    // Registers `name` with an optional plugin object; a plugin without a parent becomes the
    // registrar's. Registering a name again replaces its object and keeps its place.
    void registerPlugin(const QString &name, QObject *plugin = nullptr);
    QStringList registeredPlugins() const;
    bool hasPlugin(const QString &name) const;
    // nullptr for unknown names, plugins registered without an object, or deleted ones.
    QObject *plugin(const QString &name) const;

private:
    struct Entry {
        QString name;
        QPointer<QObject> plugin;
    };
    std::vector<Entry> _entries;
};

} // namespace tovra
