#pragma once

#include <QList>
#include <QString>

#include <functional>

namespace tovra {

// Services the application root starts when it is first mounted and stops when it
// is disposed (the self-updater registers here). Started in the order added,
// stopped in reverse order. A hook added while the root is up (the application's
// second module registers after the first frame) starts at once.
class AppRootHooks {
public:
    struct Hook {
        QString name;
        std::function<void()> start;
        std::function<void()> stop;
    };

    static AppRootHooks &instance();

    void add(Hook hook);
    void startAll();
    void stopAll();
    QStringList names() const;
    // Tests only.
    void clearForTests()
    {
        _hooks.clear();
        _started = false;
    }

private:
    static void _start(const Hook &hook);

    QList<Hook> _hooks;
    bool _started = false;
};

} // namespace tovra
