#include "runner/os/window_frame.h"

#include <windows.h>
#include <dwmapi.h>

namespace tovra::os {

namespace {
// DWMWA_USE_IMMERSIVE_DARK_MODE, under its number for SDKs that lack the name.
constexpr DWORD kImmersiveDarkMode = 20;
} // namespace

void setDarkTitleBar(void *nativeWindow)
{
    if (!nativeWindow) {
        return;
    }
    const BOOL dark = TRUE;
    DwmSetWindowAttribute(static_cast<HWND>(nativeWindow), kImmersiveDarkMode, &dark, sizeof dark);
}

bool isColorizationChange(const void *message)
{
    return message && static_cast<const MSG *>(message)->message == WM_DWMCOLORIZATIONCOLORCHANGED;
}

} // namespace tovra::os
