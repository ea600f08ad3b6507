#pragma once

#include <QObject>

namespace tovra {

// The running engine: its view, messenger and plugin registry.
class Engine : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
};

} // namespace tovra
