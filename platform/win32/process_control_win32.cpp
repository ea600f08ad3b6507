/*
 * Identifies, interrupts and ends child processes on Windows. ProcessJob owns a job object, and
 * JobStartupInfo turns it into creation options that place a new child in it; both constructors
 * report failure only through valid(). sendConsoleBreak is the gentle stop and relies on the child
 * leading its own process group (ownConsoleGroupFlags), while terminating or closing the job is
 * the forced one.
 */
#include "platform/win32/process_control_win32.h"

#include <windows.h>

#include <cstring>

namespace tovra::win32 {

std::optional<std::uint64_t> processCreationTime(unsigned long processId)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process) {
        return std::nullopt;
    }
    FILETIME created{}, exited{}, kernel{}, user{};
    const BOOL known = GetProcessTimes(process, &created, &exited, &kernel, &user);
    DWORD exitCode = 0;
    // An ended process can still be opened while someone holds a handle to it, so its exit code is
    // checked as well.
    const bool running = GetExitCodeProcess(process, &exitCode) && exitCode == STILL_ACTIVE;
    CloseHandle(process);
    if (!known || !running) {
        return std::nullopt;
    }
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and low 5
    // give 4294967301.
    return (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool sendConsoleBreak(unsigned long processId)
{
    if (processId == 0) {
        return false; // would reach every process of our own console
    }
    // A child started while the client has a console shares it (Qt gives it no console
    // of its own then), and the event goes to the child's group alone.
    if (GetConsoleWindow()) {
        return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, processId) != 0;
    }
    // Otherwise the child has a hidden console of its own: join it for the moment of
    // sending. The client is in no group of that console, so the event passes it by.
    if (!AttachConsole(processId)) {
        return false;
    }
    const BOOL sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, processId);
    // Leaves the child's console whether or not the event was sent; a process can be attached to
    // only one, so a later AttachConsole would fail otherwise.
    FreeConsole();
    return sent != 0;
}

ProcessJob::ProcessJob()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) {
        return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // A job without this limit would not end its processes on closing, so it is dropped and the
    // object stays invalid.
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return;
    }
    _job = job;
}

ProcessJob::~ProcessJob()
{
    if (_job) {
        CloseHandle(static_cast<HANDLE>(_job));
    }
}

bool ProcessJob::assign(unsigned long processId)
{
    if (!_job) {
        return false;
    }
    const HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, processId);
    if (!process) {
        return false;
    }
    const BOOL assigned = AssignProcessToJobObject(static_cast<HANDLE>(_job), process);
    // Closes only our handle; the process stays in the job.
    CloseHandle(process);
    return assigned != 0;
}

bool ProcessJob::terminate(unsigned int exitCode)
{
    return _job && TerminateJobObject(static_cast<HANDLE>(_job), exitCode) != 0;
}

bool ProcessJob::hasActiveProcesses() const
{
    if (!_job) {
        return false;
    }
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    // A failed query also gives false, so false does not prove that the job is empty.
    if (!QueryInformationJobObject(static_cast<HANDLE>(_job), JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr)) {
        return false;
    }
    return accounting.ActiveProcesses > 0;
}

JobStartupInfo::JobStartupInfo(const ProcessJob &job, const void *base)
{
    static_assert(sizeof(STARTUPINFOEXW) <= sizeof(_storage), "room for STARTUPINFOEXW");
    auto *info = reinterpret_cast<STARTUPINFOEXW *>(_storage);
    if (base) {
        std::memcpy(&info->StartupInfo, base, sizeof(STARTUPINFOW));
    }
    // Set after the copy, which brings the smaller size from `base`; CreateProcessW tells the
    // extended structure by this value.
    info->StartupInfo.cb = sizeof(STARTUPINFOEXW);
    if (!job.valid()) {
        return;
    }
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports the size needed.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto *attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (!attributes) {
        return;
    }
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        HeapFree(GetProcessHeap(), 0, attributes);
        return;
    }
    // Kept in a member because the attribute list stores its address, not the handle: it must stay
    // in place until the list is deleted.
    _jobHandle = job.handle();
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &_jobHandle, sizeof(HANDLE),
                                   nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attributes);
        HeapFree(GetProcessHeap(), 0, attributes);
        return;
    }
    // Set only once every step has worked; before that the zeroed storage leaves the list pointer
    // null.
    info->lpAttributeList = attributes;
    _attributes = attributes;
}

JobStartupInfo::~JobStartupInfo()
{
    if (_attributes) {
        // The list must be deleted before its memory is freed.
        DeleteProcThreadAttributeList(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(_attributes));
        HeapFree(GetProcessHeap(), 0, _attributes);
    }
}

unsigned long JobStartupInfo::creationFlags()
{
    return EXTENDED_STARTUPINFO_PRESENT;
}

unsigned long JobStartupInfo::ownConsoleGroupFlags()
{
    return CREATE_NEW_PROCESS_GROUP;
}

} // namespace tovra::win32
