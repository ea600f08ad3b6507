#pragma once

#include <QObject>

#include <functional>

namespace tovra {

// Process-wide state objects tell their listeners through `changed()`.
class ChangeNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Connects `listener`; the connection ends with `context`.
    QMetaObject::Connection addListener(QObject *context, std::function<void()> listener)
    {
        return connect(this, &ChangeNotifier::changed, context, std::move(listener));
    }
    void removeListener(const QMetaObject::Connection &connection) { disconnect(connection); }

signals:
    void changed();

protected:
    void notifyListeners() { emit changed(); }
};

} // namespace tovra
