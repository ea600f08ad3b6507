#pragma once

#include <chrono>
#include <limits>
#include <optional>

namespace tovra {

// A Qt timer holds its interval as a 32-bit count of milliseconds, about 24.8 days;
// a longer delay is served as a chain of steps, each re-armed from the monotonic clock.
inline constexpr std::chrono::milliseconds kLongestQtTimerStep{std::numeric_limits<int>::max()};

// The due time of a delay armed when the monotonic clock reads `now`; a negative
// delay is due at once, and a delay past the clock's range is due at its end.
std::chrono::milliseconds qtTimerDue(std::chrono::milliseconds now, std::chrono::milliseconds delay);

// The next step of a timer due at `due` when the clock reads `now`: nothing once it
// is due, else the time left, cut to what one Qt timer can hold.
std::optional<std::chrono::milliseconds> qtTimerStep(std::chrono::milliseconds now, std::chrono::milliseconds due);

} // namespace tovra
