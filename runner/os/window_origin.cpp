/*
 * Centres a window in the work area, axis by axis.
 */
#include "runner/os/window_origin.h"

namespace tovra::os {

WindowOrigin centredWindowOrigin(const WorkArea &area, int width, int height)
{
    WindowOrigin origin;
    // For an area 1920 wide starting at 0, a width of 390 gives 765.
    origin.x = area.left + (area.right - area.left - width) / 2;
    if (origin.x < area.left) {
        origin.x = area.left;
    }
    origin.y = area.top + (area.bottom - area.top - height) / 2;
    // An area 800 high with a window of 860 gives -30, moved back to the top edge.
    if (origin.y < area.top) {
        origin.y = area.top;
    }
    return origin;
}

} // namespace tovra::os
