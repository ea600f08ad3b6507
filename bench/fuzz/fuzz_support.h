#pragma once

// What every fuzz target shares: a broken invariant aborts with the input, so
// libFuzzer keeps it as a crash artifact.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tovra::fuzz {

[[noreturn]] inline void broken(const char *what, const QByteArray &input)
{
    std::fprintf(stderr, "invariant broken: %s\n  input (hex): %s\n", what, input.toHex().constData());
    std::abort();
}

inline QByteArray bytesOf(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

inline QString textOf(const uint8_t *data, size_t size)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
}

} // namespace tovra::fuzz
