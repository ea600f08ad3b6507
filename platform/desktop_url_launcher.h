#pragma once

#include "platform/desktop_services.h"

namespace tovra {

// Opens https addresses in the default browser. Any other scheme (http, file,
// javascript, custom handlers) is refused without launching anything, so an
// address from outside can never start a local program.
class DesktopUrlLauncher final : public UrlLauncher {
public:
    QCoro::Task<bool> launch(QUrl url) override;

    // The rule on its own: a valid https address with a host.
    static bool isLaunchable(const QUrl &url);
};

} // namespace tovra
