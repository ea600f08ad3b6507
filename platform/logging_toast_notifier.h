#pragma once

#include "platform/desktop_services.h"

namespace tovra {

// Desktop toasts where there are none (Linux builds): initialisation answers
// false and each toast becomes a debug line with its title only.
class LoggingToastNotifier final : public ToastNotifier {
    Q_OBJECT
public:
    using ToastNotifier::ToastNotifier;
    QCoro::Task<bool> initialize(QString appName, QString appUserModelId, QString activatorId) override;
    QCoro::Task<void> show(QString title, QString body, QString imagePath, QString payload) override;
};

} // namespace tovra
