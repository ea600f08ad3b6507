/*
 * Uses the existence of a named mutex, not its ownership, as the mark of a running instance. A
 * later start finds the running one by its window title, so there is no descriptor to watch and no
 * request to take.
 */
#include "runner/os/instance_guard.h"

#include <windows.h>

namespace tovra::os {

struct InstanceGuard::State {
    HANDLE mutex = nullptr;
};

InstanceGuard::InstanceGuard(std::string) : _state(std::make_unique<State>())
{
}

InstanceGuard::~InstanceGuard()
{
    release();
}

InstanceGuard::Claim InstanceGuard::claim()
{
    // Our own open handle would otherwise make a repeated claim report AlreadyRunning.
    release();
    _state->mutex = CreateMutexW(nullptr, FALSE, L"Local\\Tovra.Client");
    if (!_state->mutex) {
        return Claim::Failed;
    }
    // The error code must be read before any other system call replaces it. Even when
    // AlreadyRunning is returned our handle keeps the mutex alive, until release() closes it.
    return GetLastError() == ERROR_ALREADY_EXISTS ? Claim::AlreadyRunning : Claim::First;
}

bool InstanceGuard::activateRunningInstance()
{
    HWND window = FindWindowW(nullptr, L"Tovra");
    if (!window) {
        return false;
    }
    ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
}

void InstanceGuard::release()
{
    if (_state->mutex) {
        CloseHandle(_state->mutex);
        _state->mutex = nullptr;
    }
}

int InstanceGuard::activationDescriptor() const
{
    return -1;
}

bool InstanceGuard::takeActivationRequests()
{
    return false;
}

} // namespace tovra::os
