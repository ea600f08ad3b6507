#pragma once

#include <QCoro/QCoroTask>

#include <optional>

namespace tovra {

// A short check that traffic still flows through the running tunnel. The
// controller's cascade traffic check looks for it on its service.
class VpnDataPlaneProbe {
public:
    virtual ~VpnDataPlaneProbe() = default;

    // True when traffic flows, false when it does not, none when it cannot be told.
    virtual QCoro::Task<std::optional<bool>> probeConnectedDataPlane() = 0;
};

} // namespace tovra
