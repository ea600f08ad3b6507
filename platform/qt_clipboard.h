#pragma once

#include "platform/desktop_services.h"

namespace tovra {

// The system clipboard's text.
class QtClipboard final : public Clipboard {
public:
    QCoro::Task<void> setText(QString text) override;
    QCoro::Task<QString> text() override;
};

} // namespace tovra
