/*
 * Does nothing to title bars and reports no colourisation change.
 */
#include "runner/os/window_frame.h"

namespace tovra::os {

void setDarkTitleBar(void *)
{
}

bool isColorizationChange(const void *)
{
    return false;
}

} // namespace tovra::os
