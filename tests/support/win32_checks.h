#pragma once

// The check harness of the Win32 test programs that run under Wine, where there is no
// GoogleTest: CHECK counts and reports a failed condition, runCases runs a table of
// cases, names each PASS or FAIL and gives the program's exit code.

#include <cstddef>
#include <cstdio>
#include <exception>

namespace tovra::win32_checks {

inline int failures = 0;
inline int checks = 0;

struct Case {
    const char *name;
    void (*run)();
};

template <std::size_t N>
int runCases(const Case (&cases)[N])
{
    for (const Case &c : cases) {
        const int before = failures;
        try {
            c.run();
        } catch (const std::exception &error) {
            std::printf("  FAILED: %s\n", error.what());
            ++failures;
        }
        std::printf("%s %s\n", failures == before ? "PASS" : "FAIL", c.name);
        std::fflush(stdout);
    }
    std::printf("%d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}

} // namespace tovra::win32_checks

#define CHECK(condition)                                                                       \
    do {                                                                                       \
        ++::tovra::win32_checks::checks;                                                       \
        if (!(condition)) {                                                                    \
            std::printf("  FAILED %s:%d: %s\n", __FILE__, __LINE__, #condition);               \
            ++::tovra::win32_checks::failures;                                                 \
        }                                                                                      \
    } while (0)
