#pragma once

// How the client's children end on Windows, without Qt, so that it is cross-built
// and checked under Wine on its own.
//
// TerminateProcess ends a child alone, leaving what it started (PowerShell's tools,
// the engine's helpers). So every child is created inside a job object of its own,
// which ends the whole tree at once, and with the client, should the client die
// (nothing the client starts is meant to outlive it: a later run only cleans up).
//
// A close request (WM_CLOSE) reaches no console program, and every child here is
// one. Each child therefore also leads a console process group of its own, so that
// Ctrl+Break can be sent to it alone: the engine and PowerShell end on it by themselves.

#include <cstdint>
#include <optional>

namespace tovra::win32 {

// The creation time of a live process (100 ns units since 1601-01-01 UTC).
std::optional<std::uint64_t> processCreationTime(unsigned long processId);

// Sends Ctrl+Break to the console process group led by `processId` (a child created
// with JobStartupInfo::creationFlags()), whether it shares the client's console or
// has one of its own. False when it could not be sent (no such process, or a process
// without a console); the caller then ends the child's job instead.
bool sendConsoleBreak(unsigned long processId);

// A job object whose processes end when it is closed or terminated.
class ProcessJob {
public:
    ProcessJob();
    ProcessJob(const ProcessJob &) = delete;
    ProcessJob &operator=(const ProcessJob &) = delete;
    ~ProcessJob(); // ends every process still in the job

    bool valid() const { return _job != nullptr; }
    void *handle() const { return _job; }

    // Puts a running process into the job (for a process not created inside it).
    bool assign(unsigned long processId);
    // Ends every process of the job with this exit code.
    bool terminate(unsigned int exitCode = 1);
    // Whether any process of the job is still running.
    bool hasActiveProcesses() const;

private:
    void *_job = nullptr;
};

// The creation options that put a new process straight into `job` (no moment runs
// outside it, so nothing it starts escapes): in place of the STARTUPINFOW handed to
// CreateProcessW, with the flags.
class JobStartupInfo {
public:
    // `base` is copied (standard handles and all).
    JobStartupInfo(const ProcessJob &job, const void *base);
    JobStartupInfo(const JobStartupInfo &) = delete;
    JobStartupInfo &operator=(const JobStartupInfo &) = delete;
    ~JobStartupInfo();

    bool valid() const { return _attributes != nullptr; }
    // A STARTUPINFOEXW (its first member is the STARTUPINFOW).
    void *startupInfo() { return _storage; }
    // What to add to CreateProcessW's creation flags for the job.
    static unsigned long creationFlags();
    // What to add for a console process group of the child's own (see sendConsoleBreak),
    // with or without a job.
    static unsigned long ownConsoleGroupFlags();

private:
    alignas(8) unsigned char _storage[128] = {};
    void *_attributes = nullptr;
    void *_jobHandle = nullptr; // the attribute points at this
};

} // namespace tovra::win32
