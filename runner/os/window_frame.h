#pragma once

namespace tovra::os {

// Keeps the system title bar of `nativeWindow` (an HWND) dark, whatever the
// system's light or dark setting. Nothing outside Windows.
void setDarkTitleBar(void *nativeWindow);

// Whether the native message `message` (an MSG) says the system's colourisation
// changed, after which the dark title bar must be set again.
bool isColorizationChange(const void *message);

} // namespace tovra::os
