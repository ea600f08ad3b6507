#pragma once

#include "platform/platform_services.h"

#include <memory>

class QWidget;

namespace tovra {

// The production services, owned together. `window` is the host's top-level
// window (the engine view's window), driven by window control and used as the
// file dialog's parent. The settings file is "preferences.json" in the
// environment's application-support folder.
class RealPlatform {
public:
    explicit RealPlatform(QWidget *window);
    ~RealPlatform();
    RealPlatform(const RealPlatform &) = delete;
    RealPlatform &operator=(const RealPlatform &) = delete;

    PlatformServices services() const;

private:
    struct Parts;
    std::unique_ptr<Parts> _parts;
};

// Builds the production services once for the whole process (later calls answer
// the same services) and returns them, ready for installPlatformServices.
PlatformServices createRealPlatformServices(QWidget *window);

} // namespace tovra
