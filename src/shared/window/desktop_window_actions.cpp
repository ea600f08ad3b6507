/*
 * Forwards each window action to a window control and returns that control's task to the caller.
 * The target is picked by control() at the moment of the call.
 */
#include "shared/window/desktop_window_actions.h"

#include "platform/platform_services.h"
#include "platform/window_control.h"

namespace tovra {

WindowControl &WindowManagerDesktopWindowActions::control() const
{
    // A control given to the constructor wins; it is borrowed, not owned.
    return _control ? *_control : windowControl();
}

QCoro::Task<void> WindowManagerDesktopWindowActions::show()
{
    return control().show();
}

QCoro::Task<void> WindowManagerDesktopWindowActions::hide()
{
    return control().hide();
}

QCoro::Task<void> WindowManagerDesktopWindowActions::focus()
{
    return control().focus();
}

QCoro::Task<void> WindowManagerDesktopWindowActions::destroy()
{
    return control().destroy();
}

QCoro::Task<void> WindowManagerDesktopWindowActions::setPreventClose(bool on)
{
    return control().setPreventClose(on);
}

} // namespace tovra
