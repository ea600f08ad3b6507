#pragma once

// One environment variable set (or removed) for a scope; what was there before,
// set or not, comes back when the scope ends.

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace tovra {

class ScopedEnvironmentVariable {
public:
    // No value removes the variable; an empty one sets it empty.
    ScopedEnvironmentVariable(const char *name, std::optional<QByteArray> value) : _name(name)
    {
        if (qEnvironmentVariableIsSet(name)) {
            _previous = qgetenv(name);
        }
        set(value);
    }
    ~ScopedEnvironmentVariable() { set(_previous); }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable &) = delete;
    ScopedEnvironmentVariable &operator=(const ScopedEnvironmentVariable &) = delete;

private:
    void set(const std::optional<QByteArray> &value) const
    {
        if (value) {
            qputenv(_name, *value);
        } else {
            qunsetenv(_name);
        }
    }

    const char *_name;
    std::optional<QByteArray> _previous;
};

} // namespace tovra
