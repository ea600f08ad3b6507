#include "platform/logging_toast_notifier.h"

#include <QLoggingCategory>

namespace tovra {

Q_LOGGING_CATEGORY(lcToasts, "tovra.platform.toasts")

QCoro::Task<bool> LoggingToastNotifier::initialize(QString appName, QString, QString)
{
    qCDebug(lcToasts) << "desktop toasts are not available here; not initialised for" << appName;
    co_return false;
}

QCoro::Task<void> LoggingToastNotifier::show(QString title, QString, QString, QString)
{
    // The body may hold account details; only the title is logged.
    qCDebug(lcToasts) << "toast not shown:" << title;
    co_return;
}

} // namespace tovra
