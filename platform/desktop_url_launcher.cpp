/*
 * Checks an address before handing it to the desktop; true means Qt could pass it on, not that a
 * page loaded.
 */
#include "platform/desktop_url_launcher.h"

#include <QDesktopServices>

namespace tovra {

bool DesktopUrlLauncher::isLaunchable(const QUrl &url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

QCoro::Task<bool> DesktopUrlLauncher::launch(QUrl url)
{
    if (!isLaunchable(url)) {
        co_return false;
    }
    co_return QDesktopServices::openUrl(url);
}

} // namespace tovra
