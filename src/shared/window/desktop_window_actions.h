#pragma once

#include <QCoro/QCoroTask>

namespace tovra {

class WindowControl;

// What the window lifecycle does to the window; replaceable in tests.
class DesktopWindowActions {
public:
    virtual ~DesktopWindowActions() = default;
    virtual QCoro::Task<void> show() = 0;
    virtual QCoro::Task<void> hide() = 0;
    virtual QCoro::Task<void> focus() = 0;
    virtual QCoro::Task<void> destroy() = 0;
    virtual QCoro::Task<void> setPreventClose(bool on) = 0;
};

// The actions on window control. Without a window control given, the installed
// platform service is taken at each call.
class WindowManagerDesktopWindowActions final : public DesktopWindowActions {
public:
    explicit WindowManagerDesktopWindowActions(WindowControl *control = nullptr) : _control(control) {}

    // Restores a minimised window first; shown active.
    QCoro::Task<void> show() override;
    QCoro::Task<void> hide() override;
    QCoro::Task<void> focus() override;
    QCoro::Task<void> destroy() override;
    // While on, a close request is reported as the window event "close" instead.
    QCoro::Task<void> setPreventClose(bool on) override;

private:
    WindowControl &control() const;
    WindowControl *_control;
};

} // namespace tovra
