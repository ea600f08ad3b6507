#pragma once

// Holds every thread of the shared thread pool while it lives, so that work started
// there meanwhile waits in the pool's queue: it cannot run before the test wants.

#include <QSemaphore>
#include <QThreadPool>

#include <memory>

namespace tovra {

class HeldThreadPool {
public:
    HeldThreadPool()
    {
        QThreadPool *pool = QThreadPool::globalInstance();
        _threads = pool->maxThreadCount();
        for (int i = 0; i < _threads; ++i) {
            pool->start([gate = _gate] {
                gate->holding.release();
                gate->release.acquire();
            });
        }
        _gate->holding.acquire(_threads);
    }
    ~HeldThreadPool() { release(); }
    HeldThreadPool(const HeldThreadPool &) = delete;
    HeldThreadPool &operator=(const HeldThreadPool &) = delete;

    // Lets the threads go before the end of the scope.
    void release()
    {
        _gate->release.release(_threads);
        _threads = 0;
    }

private:
    struct Gate {
        QSemaphore holding;
        QSemaphore release;
    };
    int _threads = 0;
    std::shared_ptr<Gate> _gate = std::make_shared<Gate>(); // the held threads keep it while they leave
};

} // namespace tovra
