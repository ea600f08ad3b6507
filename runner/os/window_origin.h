#pragma once

namespace tovra::os {

// A rectangle in the system's convention: right and bottom are exclusive.
struct WorkArea {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct WindowOrigin {
    int x = 0;
    int y = 0;
    friend bool operator==(const WindowOrigin &, const WindowOrigin &) = default;
};

inline constexpr int kHostWindowWidth = 390;
inline constexpr int kHostWindowHeight = 860;

// Centres a window of `width` x `height` in the work area, in integer arithmetic
// (division truncates toward zero), never left of or above the area.
WindowOrigin centredWindowOrigin(const WorkArea &area, int width = kHostWindowWidth,
                                 int height = kHostWindowHeight);

} // namespace tovra::os
