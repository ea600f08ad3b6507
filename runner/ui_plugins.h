#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

class QWidget;

namespace tovra {

class PluginRegistrar;

// A UI plugin as the registrar holds it: a QObject owning the service it offers.
// (Window control is a QObject itself and is registered as it is.)
template<typename Service>
class ServicePlugin final : public QObject {
public:
    explicit ServicePlugin(std::unique_ptr<Service> service) : _service(std::move(service)) {}
    Service *service() const { return _service.get(); }

private:
    std::unique_ptr<Service> _service;
};

// The plugins the application relies on, in their fixed order: protected storage,
// screen information, URL launcher, window control (on `window`). The toolkit's
// core plugin and the VLESS plugin are not registered: nothing calls them.
QStringList uiPluginNames();
void registerUiPlugins(PluginRegistrar &registrar, QWidget *window);

} // namespace tovra
