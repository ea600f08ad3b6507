#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace tovra {

// The rules of the automatic failover.
struct VpnFailoverRules {
    // Only these protocols walk the catalogue under the automatic choice.
    static bool supports(const QString &protocol);
    // A failure that another server may not have (its data plane, its runtime).
    static bool isRetryable(const std::optional<QString> &errorCode);
};

// The automatic choice's walk through the usable servers in catalogue order: the
// next one is tried only after a failure another server may not have, and the walk
// ends at the last one. The attempts themselves, and stopping a failed tunnel
// before the next one, are the caller's; so is giving up when the connection is
// no longer wanted.
template<typename Candidate>
class VpnFailoverLoop {
public:
    explicit VpnFailoverLoop(QList<Candidate> candidates)
        : _candidates(std::move(candidates))
    {
    }

    bool isEmpty() const { return _candidates.isEmpty(); }

    // The next candidate to try; none once the walk has ended.
    std::optional<Candidate> next()
    {
        if (_ended || _index >= _candidates.size()) {
            return std::nullopt;
        }
        return _candidates[_index++];
    }

    // After the candidate from next() failed with `errorCode`: whether another
    // one follows (the failed tunnel is then stopped first).
    bool continuesAfter(const std::optional<QString> &errorCode)
    {
        _ended = _ended || _index >= _candidates.size() || !VpnFailoverRules::isRetryable(errorCode);
        return !_ended;
    }

private:
    QList<Candidate> _candidates;
    qsizetype _index = 0;
    bool _ended = false;
};

} // namespace tovra
