#pragma once

#include "core/split_tunneling/split_tunneling_config.h"

#include <QMetaObject>
#include <QObject>

#include <QCoro/QCoroTask>

#include <functional>

namespace tovra {

// The stored split-tunnelling rules, read only, as the VPN takes them; the
// split-tunnelling store implements it.
class SplitRulesSource {
public:
    virtual ~SplitRulesSource() = default;

    virtual bool loaded() const = 0;
    // Reads the rules unless they are read already; a failed read passes through.
    virtual QCoro::Task<void> ensureLoaded() = 0;
    virtual const SplitTunnelingConfig &config() const = 0;
    // Tells `listener` after every change; the connection ends with `context`.
    virtual QMetaObject::Connection addListener(QObject *context, std::function<void()> listener) = 0;
};

} // namespace tovra
