// The Qt-free Win32 pieces of the platform layer (files an elevated reader trusts,
// process identities and jobs), against real Win32 objects. Built with mingw-w64 and run under
// Wine (see tests/support/standins/CMakeLists.txt); the Linux test build sees an
// empty file. The program also plays the children it starts (see childMode).
#if defined(_WIN32)

#include "platform/win32/process_control_win32.h"
#include "platform/win32/trusted_files_win32.h"

#include "tests/support/win32_checks.h"
#include "tests/support/win32_temp_folder.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

using namespace tovra::win32;

namespace {

using tovra::win32_checks::TempFolder;

// Waits for a child end are bounded only so that a fault fails instead of hanging.
constexpr DWORD kEndBound = 30000;

// Another process of the user, as far as the file system can tell: its own handle.
HANDLE openAs(const std::wstring &path, DWORD access, DWORD share)
{
    return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string readAll(const std::wstring &path)
{
    const HANDLE file = openAs(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (file == INVALID_HANDLE_VALUE) {
        return "<unreadable>";
    }
    std::string bytes(4096, '\0');
    DWORD read = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    CloseHandle(file);
    bytes.resize(read);
    return bytes;
}

bool writePlain(const std::wstring &path, const std::string &bytes, const wchar_t *sddl = nullptr)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (sddl && !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, sddl ? &attributes : nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (descriptor) {
        LocalFree(descriptor);
    }
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    CloseHandle(file);
    return ok;
}

std::wstring self()
{
    wchar_t path[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    return path;
}

// Starts this program as a console child (without a window) in `job`, or outside
// any, with `arguments`, and `flags` added to its creation flags.
PROCESS_INFORMATION startChild(const std::wstring &arguments, const ProcessJob *job, DWORD flags = 0)
{
    std::wstring line = L"\"" + self() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (job) {
        JobStartupInfo inJob(*job, &startup);
        if (!inJob.valid()
            || !CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                               JobStartupInfo::creationFlags() | CREATE_NO_WINDOW | flags, nullptr, nullptr,
                               static_cast<STARTUPINFOW *>(inJob.startupInfo()), &info)) {
            return PROCESS_INFORMATION{};
        }
    } else if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | flags,
                               nullptr, nullptr, &startup, &info)) {
        return PROCESS_INFORMATION{};
    }
    CloseHandle(info.hThread);
    info.hThread = nullptr;
    return info;
}

bool ended(HANDLE process, DWORD bound = kEndBound) { return WaitForSingleObject(process, bound) == WAIT_OBJECT_0; }

// Waits (bounded) until `path` holds a decimal process id; 0 when it never does.
DWORD waitForPidFile(const std::wstring &path)
{
    for (int i = 0; i < 3000; ++i) {
        const std::string text = readAll(path);
        if (!text.empty() && text != "<unreadable>" && text.back() == '\n') {
            return static_cast<DWORD>(std::stoul(text));
        }
        Sleep(10);
    }
    return 0;
}

// --- files an elevated reader trusts -------------------------------------------------

// Whether the owner of `path` is one of `owners` (well-known accounts).
bool ownedByOneOf(const std::wstring &path, std::initializer_list<WELL_KNOWN_SID_TYPE> owners)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor)
        != ERROR_SUCCESS) {
        return false;
    }
    const bool found = owner && std::any_of(owners.begin(), owners.end(), [owner](WELL_KNOWN_SID_TYPE type) {
                           return IsWellKnownSid(owner, type) != 0;
                       });
    LocalFree(descriptor);
    return found;
}

bool ownedByAdministrators(const std::wstring &path)
{
    return ownedByOneOf(path, {WinBuiltinAdministratorsSid});
}

void heldFileRefusesWritersRenamesAndDeletesButLetsReadersIn()
{
    TempFolder folder(L"tovra-platform-test-");
    const std::wstring path = folder.file(L"Tovra-AWG3-1.conf");
    CHECK(writePlain(path, "planted by the user\n")); // replaced, not appended to
    HeldFileHandle held = HeldFileHandle::write(path, "[Interface]\nPrivateKey = k\n");
    CHECK(held.valid());
    CHECK(readAll(path) == "[Interface]\nPrivateKey = k\n");

    const struct {
        const char *what;
        DWORD access;
        DWORD share;
    } writers[] = {
        {"write", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"append", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"delete", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
    };
    for (const auto &writer : writers) {
        const HANDLE other = openAs(path, writer.access, writer.share);
        if (other != INVALID_HANDLE_VALUE) {
            std::printf("  %s got in\n", writer.what);
            CloseHandle(other);
        }
        CHECK(other == INVALID_HANDLE_VALUE);
    }
    CHECK(!MoveFileExW(path.c_str(), folder.file(L"moved.conf").c_str(), MOVEFILE_REPLACE_EXISTING));
    CHECK(!DeleteFileW(path.c_str()));
    CHECK(!MoveFileExW(folder.file(L"nothing").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    CHECK(readAll(path) == "[Interface]\nPrivateKey = k\n");

    held.close();
    const HANDLE after = openAs(path, GENERIC_WRITE, FILE_SHARE_READ);
    CHECK(after != INVALID_HANDLE_VALUE);
    if (after != INVALID_HANDLE_VALUE) {
        CloseHandle(after);
    }
    CHECK(DeleteFileW(path.c_str()));
}

void heldFileFailsInAFolderThatIsNotThere()
{
    TempFolder folder(L"tovra-platform-test-");
    CHECK(!HeldFileHandle::write(folder.file(L"missing\\config-1.json"), "{}").valid());
}

void onlySealedFilesOfTheElevatedAreRead()
{
    TempFolder folder(L"tovra-platform-test-");
    const std::wstring sealed = folder.file(L"awg3-endpoint-route.json");
    CHECK(writeSealedFile(sealed, "{\"a\":1}"));
    // Wine keeps no access list or owner of its own for a file (it shows the Unix
    // owner's), so there only the refusals below can be seen.
    const bool keepsAccessLists = ownedByAdministrators(sealed);
    if (!keepsAccessLists) {
        std::printf("  note: this file system keeps no access lists; the sealed reads are checked for refusals only\n");
    }
    const auto read = readSealedFile(sealed);
    CHECK(read.has_value() == keepsAccessLists);
    CHECK(!read || *read == "{\"a\":1}");

    // What a process of the user leaves under the same name.
    const struct {
        const char *what;
        const wchar_t *sddl; // null: the folder's default access list and the user as owner
    } forged[] = {
        {"plain file", nullptr},
        {"everyone may write", L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FW;;;WD)"},
        {"the user may change its access list", L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;WD;;;AU)"},
    };
    for (const auto &c : forged) {
        const std::wstring path = folder.file(L"forged.json");
        DeleteFileW(path.c_str());
        const bool written = writePlain(path, "{\"a\":2}", c.sddl);
        CHECK(written);
        if (written && readSealedFile(path).has_value()) {
            std::printf("  %s was trusted\n", c.what);
            ++tovra::win32_checks::failures;
        }
    }
    CHECK(!readSealedFile(folder.file(L"missing.json")).has_value());

    // A second name for the sealed file is not the file we wrote there.
    const std::wstring link = folder.file(L"awg3-split-state.json");
    if (CreateHardLinkW(link.c_str(), sealed.c_str(), nullptr)) {
        CHECK(!readSealedFile(link).has_value());
        CHECK(!readSealedFile(sealed).has_value());
        DeleteFileW(link.c_str());
    }
    CHECK(readSealedFile(sealed).has_value() == keepsAccessLists);
    CHECK(!readSealedFile(sealed, 3).has_value()); // larger than allowed
}

// --- the folder an elevated reader is handed files in ---------------------------------

bool ownedByMachine(const std::wstring &path)
{
    return ownedByOneOf(path, {WinBuiltinAdministratorsSid, WinLocalSystemSid});
}

bool isFolder(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A mount-point junction at `link` to `target`, as any user may make one; false where
// the file system makes none (Wine).
bool makeJunction(const std::wstring &link, const std::wstring &target)
{
    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        return false;
    }
    const HANDLE folder = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool made = false;
    if (folder != INVALID_HANDLE_VALUE) {
        const std::wstring substitute = L"\\??\\" + target;
        const WORD bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
        std::vector<unsigned char> buffer(8 + 8 + bytes + 2 * sizeof(wchar_t), 0);
        const auto put16 = [&](std::size_t at, WORD value) { std::memcpy(buffer.data() + at, &value, sizeof value); };
        const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
        std::memcpy(buffer.data(), &tag, sizeof tag);
        put16(4, static_cast<WORD>(buffer.size() - 8)); // the data after the header
        put16(8, 0);                                     // substitute name: offset, length
        put16(10, bytes);
        put16(12, static_cast<WORD>(bytes + sizeof(wchar_t))); // print name: offset, length (empty)
        put16(14, 0);
        std::memcpy(buffer.data() + 16, substitute.data(), bytes);
        DWORD returned = 0;
        made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                               0, &returned, nullptr)
            != 0;
        CloseHandle(folder);
    }
    if (!made || (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        RemoveDirectoryW(link.c_str());
        return false;
    }
    return true;
}

void theUsersSidNamesTheFolder()
{
    const std::wstring sid = currentUserSid();
    CHECK(sid.rfind(L"S-1-", 0) == 0);
    CHECK(sid.find_first_not_of(L"S0123456789-") == std::wstring::npos);
}

void anElevatedFolderIsMadeOnlyWhereNoOneElseCanTakeItAway()
{
    const std::wstring sid = currentUserSid();
    const std::vector<std::wstring> names{L"Tovra-check-" + std::to_wstring(GetCurrentProcessId()), L"runtime-" + sid};

    // A folder of the user's (their temporary folder) can be renamed by them, with all in it.
    TempFolder users(L"tovra-platform-test-");
    CHECK(!prepareElevatedFolder(users.path(), names));
    CHECK(!isFolder(users.file(names[0])));
    // Paths that are no plain drive path, and names that are no plain name.
    const std::wstring file = users.file(L"plain.txt");
    CHECK(writePlain(file, "x"));
    for (const std::wstring &base : {users.file(L"missing"), file, std::wstring(L"ProgramData"),
                                     std::wstring(L"\\\\server\\share"), users.path() + L"\\..\\x"}) {
        CHECK(!prepareElevatedFolder(base, names));
    }
    DeleteFileW(file.c_str());

    wchar_t programData[MAX_PATH] = {};
    GetEnvironmentVariableW(L"ProgramData", programData, MAX_PATH);
    for (const std::wstring &name : {std::wstring(L".."), std::wstring(L"a\\b"), std::wstring(L"x:stream"),
                                     std::wstring(L"trailing."), std::wstring()}) {
        CHECK(!prepareElevatedFolder(programData, {name}));
    }
    // Only an elevated process on a file system that keeps owners can make one.
    if (!ownedByMachine(programData)) {
        std::printf("  note: ProgramData has no owner of the machine here; the folder is checked for refusals only\n");
        return;
    }
    const std::wstring top = std::wstring(programData) + L"\\" + names[0];
    const std::wstring mine = top + L"\\" + names[1];
    const bool made = prepareElevatedFolder(programData, names);
    if (!made) {
        std::printf("  note: not elevated; the folder is checked for refusals only\n");
    } else {
        CHECK(isFolder(mine) && ownedByMachine(mine) && ownedByMachine(top));
        std::vector<std::pair<std::wstring, std::wstring>> moved;
        CHECK(prepareElevatedFolder(programData, names, &moved)); // checked again, as it is
        CHECK(moved.empty());
        // Made by someone else in its place (a folder that inherits ProgramData's rights
        // for users, a file, a junction): moved aside, and the folder made anew.
        const std::wstring target = users.file(L"target");
        CHECK(CreateDirectoryW(target.c_str(), nullptr));
        CHECK(writePlain(target + L"\\notes.txt", "the user's"));
        for (int squat = 0; squat < 3; ++squat) {
            RemoveDirectoryW(mine.c_str());
            const bool placed = squat == 0 ? CreateDirectoryW(mine.c_str(), nullptr) != 0
                : squat == 1           ? writePlain(mine, "x")
                                       : makeJunction(mine, target);
            if (!placed) {
                continue;
            }
            moved.clear();
            CHECK(prepareElevatedFolder(programData, names, &moved));
            CHECK(moved.size() == 1 && moved[0].first == mine);
            CHECK(isFolder(mine) && ownedByMachine(mine));
            if (!moved.empty()) {
                DeleteFileW(moved[0].second.c_str());
                RemoveDirectoryW(moved[0].second.c_str());
            }
        }
        CHECK(readAll(target + L"\\notes.txt") == "the user's");
        DeleteFileW((target + L"\\notes.txt").c_str());
        RemoveDirectoryW(target.c_str());
    }
    RemoveDirectoryW(mine.c_str());
    RemoveDirectoryW(top.c_str());
}

// Whether `aside` is a name moveAsideUnfollowed gives `path`: ".aside-" and 32 hex digits.
bool isAsideName(const std::wstring &aside, const std::wstring &path)
{
    const std::wstring prefix = path + L".aside-";
    return aside.size() == prefix.size() + 32 && aside.compare(0, prefix.size(), prefix) == 0
        && aside.find_first_not_of(L"0123456789abcdef", prefix.size()) == std::wstring::npos;
}

// The rights an open handle holds (ntdll's object query, as documented).
struct ObjectBasicInformation {
    ULONG Attributes;
    ACCESS_MASK GrantedAccess;
    ULONG HandleCount;
    ULONG PointerCount;
    ULONG Reserved[10];
};
extern "C" LONG NTAPI NtQueryObject(HANDLE handle, int informationClass, void *information, ULONG length,
                                    ULONG *returned);

ACCESS_MASK grantedAccessOf(HANDLE handle)
{
    ObjectBasicInformation information{};
    ULONG returned = 0;
    return NtQueryObject(handle, 0, &information, sizeof information, &returned) >= 0 ? information.GrantedAccess
                                                                                        : ~ACCESS_MASK{0};
}

// What the access list `sddl` grants this process, as Windows' own check reads it.
ACCESS_MASK grantedBy(std::wstring sddl)
{
    if (sddl.find(L"G:") == std::wstring::npos && sddl.find(L"D:") != std::wstring::npos) {
        sddl.insert(sddl.find(L"D:"), L"G:SY"); // the check wants a group
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    HANDLE token = nullptr;
    HANDLE impersonation = nullptr;
    ACCESS_MASK granted = 0;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)
        && OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &token)
        && DuplicateToken(token, SecurityImpersonation, &impersonation)) {
        GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
        alignas(PRIVILEGE_SET) unsigned char privileges[256] = {};
        DWORD privilegesSize = sizeof privileges;
        BOOL status = FALSE;
        if (!AccessCheck(descriptor, impersonation, MAXIMUM_ALLOWED, &mapping,
                         reinterpret_cast<PRIVILEGE_SET *>(privileges), &privilegesSize, &granted, &status)
            || !status) {
            granted = 0;
        }
    }
    for (HANDLE handle : {token, impersonation}) {
        if (handle) {
            CloseHandle(handle);
        }
    }
    if (descriptor) {
        LocalFree(descriptor);
    }
    return granted;
}

// Windows' answer about owners and access lists, where Wine keeps none of a file's
// own: the guard an entry was made with, or one a check says Windows shows for it,
// kept by the entry's identity (a renamed entry keeps its guard; an entry made anew in
// its place has none until it is given one). Everything else as the file system shows it.
class GuardLedger final : public FileGuards {
public:
    // Windows' check of an open, where Wine lets every right in: what the entry's own
    // list grants, DELETE too when its folder's list lets us delete what is in it, and
    // FILE_READ_ATTRIBUTES when it lets us list it. An open holding any other right is
    // refused. An entry or folder without a kept guard opens as Wine opens it.
    void *openToMove(const std::wstring &path) const override
    {
        const HANDLE entry = static_cast<HANDLE>(FileGuards::openToMove(path));
        if (entry == INVALID_HANDLE_VALUE) {
            return entry;
        }
        const HANDLE folder = openEntry(path.substr(0, path.find_last_of(L'\\')));
        const auto own = _guards.find(identity(entry));
        const auto above = folder == INVALID_HANDLE_VALUE ? _guards.end() : _guards.find(identity(folder));
        if (folder != INVALID_HANDLE_VALUE) {
            CloseHandle(folder);
        }
        if (own == _guards.end() || above == _guards.end()) {
            return entry;
        }
        ++judgedOpens;
        const ACCESS_MASK fromFolder = grantedBy(above->second);
        const ACCESS_MASK allowed = grantedBy(own->second) | ((fromFolder & FILE_DELETE_CHILD) ? DELETE : 0)
            | ((fromFolder & FILE_LIST_DIRECTORY) ? FILE_READ_ATTRIBUTES : 0);
        if ((grantedAccessOf(entry) & ~allowed) != 0) {
            CloseHandle(entry);
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        return entry;
    }
    void *describe(void *handle) const override
    {
        const auto found = _guards.find(identity(handle));
        if (found == _guards.end()) {
            return systemFileGuards().describe(handle);
        }
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ConvertStringSecurityDescriptorToSecurityDescriptorW(found->second.c_str(), SDDL_REVISION_1, &descriptor, nullptr);
        return descriptor;
    }
    bool makeFolder(const std::wstring &path, const void *descriptor) const override
    {
        if (!CreateDirectoryW(path.c_str(), nullptr)) {
            return false;
        }
        ++madeFolders;
        const HANDLE entry = openEntry(path);
        _guards[identity(entry)] = textOf(descriptor);
        CloseHandle(entry);
        return true;
    }
    void *makeFile(const std::wstring &path, unsigned long access, unsigned long share,
                   const void *descriptor) const override
    {
        const HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            _guards[identity(file)] = textOf(descriptor);
        }
        return file;
    }

    // What Windows shows for the entry at `path`.
    void claim(const std::wstring &path, const std::wstring &sddl)
    {
        const HANDLE entry = openEntry(path);
        CHECK(entry != INVALID_HANDLE_VALUE);
        _guards[identity(entry)] = sddl;
        CloseHandle(entry);
    }
    // The entry at `path` goes (Windows drops its guard with it).
    void remove(const std::wstring &path)
    {
        const HANDLE entry = openEntry(path);
        if (entry != INVALID_HANDLE_VALUE) {
            _guards.erase(identity(entry));
            CloseHandle(entry);
        }
        if (!RemoveDirectoryW(path.c_str())) {
            DeleteFileW(path.c_str());
        }
    }
    // Whether the entry at `path` is guarded as a folder of ours must be.
    bool holdsAsOurs(const std::wstring &path) const
    {
        const HANDLE entry = openEntry(path);
        void *descriptor = entry == INVALID_HANDLE_VALUE ? nullptr : describe(entry);
        const bool holds = folderDescriptorHolds(descriptor, true);
        if (descriptor) {
            LocalFree(descriptor);
        }
        if (entry != INVALID_HANDLE_VALUE) {
            CloseHandle(entry);
        }
        return holds;
    }

    mutable int madeFolders = 0;
    mutable int judgedOpens = 0;

private:
    using Identity = std::tuple<DWORD, DWORD, DWORD>;
    static HANDLE openEntry(const std::wstring &path)
    {
        return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }
    static Identity identity(HANDLE entry)
    {
        BY_HANDLE_FILE_INFORMATION information{};
        if (!GetFileInformationByHandle(entry, &information)) {
            return {};
        }
        return {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
    }
    static std::wstring textOf(const void *descriptor)
    {
        LPWSTR text = nullptr;
        if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(const_cast<void *>(descriptor), SDDL_REVISION_1,
                                                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                                  &text, nullptr)) {
            return {};
        }
        std::wstring sddl = text;
        LocalFree(text);
        return sddl;
    }

    mutable std::map<Identity, std::wstring> _guards;
};

// Removes what is in `folder`, never through a junction (one is removed as itself).
void emptyTree(const std::wstring &folder)
{
    WIN32_FIND_DATAW entry{};
    const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring name = entry.cFileName;
        const std::wstring path = folder + L"\\" + name;
        if (name == L"." || name == L"..") {
            continue;
        }
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            DeleteFileW(path.c_str());
            continue;
        }
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            emptyTree(path);
        }
        RemoveDirectoryW(path.c_str());
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

// Empties `folder` when it starts (Wine gives process ids again, so a folder named by
// one may hold what a failed run left) and when it ends.
struct EmptiedAround {
    explicit EmptiedAround(const std::wstring &path)
        : folder(path)
    {
        emptyTree(folder);
    }
    ~EmptiedAround() { emptyTree(folder); }
    std::wstring folder;
};

// ProgramData as Windows guards it: TrustedInstaller's; users may read and add, and
// own what they add.
const wchar_t *const kProgramDataGuard =
    L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
    L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;CI;0x100006;;;BU)(A;OICIIO;GA;;;CO)";

// `path` and every folder above it, from the drive down.
std::vector<std::wstring> pathAndAbove(const std::wstring &path)
{
    std::vector<std::wstring> out{path.substr(0, 3)};
    for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
        out.push_back(path.substr(0, at));
    }
    out.push_back(path);
    return out;
}

// The protected folder's making, checking and mending, with the guards Windows would
// keep (where Wine keeps none): made with Administrators as owner and no right for
// anyone else, checked again without being made anew, and what a user put in either
// place moved aside as it is and the folder made anew; refused where it cannot be.
void theProtectedFolderIsMadeAndWhatAUserPutInItsPlaceMovedAside()
{
    TempFolder machine(L"tovra-guarded-");
    TempFolder users(L"tovra-users-");
    const EmptiedAround tidyMachine(machine.path());
    const EmptiedAround tidyUsers(users.path());
    GuardLedger ledger;
    for (const std::wstring &folder : pathAndAbove(machine.path())) {
        ledger.claim(folder, kProgramDataGuard);
    }
    const std::vector<std::wstring> names{L"Tovra", L"runtime-" + currentUserSid()};
    const std::wstring top = machine.file(names[0]);
    const std::wstring mine = top + L"\\" + names[1];
    std::vector<std::pair<std::wstring, std::wstring>> moved;

    CHECK(prepareElevatedFolder(machine.path(), names, &moved, ledger));
    CHECK(moved.empty() && ledger.madeFolders == 2);
    CHECK(isFolder(mine) && ledger.holdsAsOurs(top) && ledger.holdsAsOurs(mine));
    CHECK(prepareElevatedFolder(machine.path(), names, &moved, ledger)); // checked again, as it is
    CHECK(moved.empty() && ledger.madeFolders == 2);

    const std::wstring target = users.file(L"target");
    CHECK(CreateDirectoryW(target.c_str(), nullptr));
    CHECK(writePlain(target + L"\\notes.txt", "the user's"));
    enum Squat { folder, file, junction };
    // Another user's, whose own list lets no one else in: only the folder it is in lets
    // the administrators delete (and so rename) it.
    const wchar_t *const othersOnly = L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)";
    const struct {
        const char *what;
        bool inside; // in place of the user's folder, not of "Tovra"
        Squat squat;
        const wchar_t *guard; // as Windows would show it; none: as Wine does
    } cases[] = {
        {"a folder of the user's as Tovra", false, folder, nullptr},
        {"a file as Tovra", false, file, nullptr},
        {"a folder of the administrators' that users may write to, as Tovra", false, folder,
         L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)"},
        {"a junction as Tovra", false, junction, nullptr},
        {"a folder whose own list leaves out the administrators, as Tovra", false, folder, othersOnly},
        {"a file whose own list leaves out the administrators, as Tovra", false, file, othersOnly},
        {"a junction whose own list leaves out the administrators, as Tovra", false, junction, othersOnly},
        {"a folder of the user's as the user's runtime folder", true, folder, nullptr},
        {"a file as the user's runtime folder", true, file, nullptr},
        {"a folder whose own list leaves out the administrators, as the user's runtime folder", true, folder,
         othersOnly},
    };
    for (const auto &c : cases) {
        ledger.remove(mine);
        if (!c.inside) {
            ledger.remove(top);
        }
        const std::wstring path = c.inside ? mine : top;
        bool placed = false;
        switch (c.squat) {
        case folder:
            placed = CreateDirectoryW(path.c_str(), nullptr) && writePlain(path + L"\\notes.txt", "the user's");
            break;
        case file:
            placed = writePlain(path, "the user's");
            break;
        case junction:
            placed = makeJunction(path, target);
            break;
        }
        if (placed && c.guard) {
            ledger.claim(path, c.guard);
        }
        if (!placed) {
            std::printf("  note: %s cannot be made here\n", c.what);
            ledger.remove(path);
            CHECK(prepareElevatedFolder(machine.path(), names, &moved, ledger));
            continue;
        }
        const int made = ledger.madeFolders;
        const int judged = ledger.judgedOpens;
        moved.clear();
        const bool holds = prepareElevatedFolder(machine.path(), names, &moved, ledger);
        CHECK(!c.guard || ledger.judgedOpens == judged + 1); // the move's open met Windows' check
        const bool movedAsIs = moved.size() == 1 && moved[0].first == path && isAsideName(moved[0].second, path);
        if (!holds || !movedAsIs) {
            std::printf("  %s: holds=%d moved=%d\n", c.what, holds, static_cast<int>(moved.size()));
            ++tovra::win32_checks::failures;
            emptyTree(path); // so that the next case starts without it
            continue;
        }
        CHECK(isFolder(mine) && ledger.holdsAsOurs(top) && ledger.holdsAsOurs(mine));
        CHECK(ledger.madeFolders == made + (c.inside ? 1 : 2));
        const std::wstring &aside = moved[0].second;
        switch (c.squat) {
        case folder:
            CHECK(readAll(aside + L"\\notes.txt") == "the user's");
            DeleteFileW((aside + L"\\notes.txt").c_str());
            break;
        case file:
            CHECK(readAll(aside) == "the user's");
            break;
        case junction:
            CHECK((GetFileAttributesW(aside.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
            break;
        }
        ledger.remove(aside);
    }
    // The junctions' target is as the user left it.
    CHECK(readAll(target + L"\\notes.txt") == "the user's");

    // A file in the way that the user holds open without letting it be renamed stays,
    // and nothing is made.
    ledger.remove(mine);
    ledger.remove(top);
    CHECK(writePlain(top, "held"));
    const HANDLE holder = openAs(top, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    CHECK(holder != INVALID_HANDLE_VALUE);
    int made = ledger.madeFolders;
    moved.clear();
    CHECK(!prepareElevatedFolder(machine.path(), names, &moved, ledger));
    CHECK(moved.empty() && ledger.madeFolders == made && readAll(top) == "held");
    CloseHandle(holder);
    ledger.remove(top);

    // A folder on the way that someone else could take away: nothing is made below it.
    ledger.claim(machine.path(), L"O:BUD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)");
    made = ledger.madeFolders;
    CHECK(!prepareElevatedFolder(machine.path(), names, &moved, ledger));
    CHECK(ledger.madeFolders == made && !isFolder(top));

    DeleteFileW((target + L"\\notes.txt").c_str());
    RemoveDirectoryW(target.c_str());
}

// A sealed file, with the guards Windows would keep (where Wine keeps none), is read
// back as it was written; a second name for it, or a file a user put in its place, is not.
void aSealedFileIsReadBackOnlyAsItsWriterLeftIt()
{
    TempFolder folder(L"tovra-platform-test-");
    GuardLedger ledger;
    const std::wstring path = folder.file(L"awg3-endpoint-route.json");
    CHECK(writeSealedFile(path, "{\"a\":1}", ledger));
    CHECK(readSealedFile(path, 1 << 20, ledger) == std::optional<std::string>("{\"a\":1}"));
    CHECK(!readSealedFile(path, 3, ledger).has_value()); // larger than allowed

    const std::wstring link = folder.file(L"awg3-split-state.json");
    if (CreateHardLinkW(link.c_str(), path.c_str(), nullptr)) {
        CHECK(!readSealedFile(path, 1 << 20, ledger).has_value());
        CHECK(!readSealedFile(link, 1 << 20, ledger).has_value());
        DeleteFileW(link.c_str());
        CHECK(readSealedFile(path, 1 << 20, ledger).has_value());
    } else {
        std::printf("  note: no hard link can be made here\n");
    }

    // Written again by us: the new content. Put there by a user: not read.
    CHECK(writeSealedFile(path, "{\"a\":2}", ledger));
    CHECK(readSealedFile(path, 1 << 20, ledger) == std::optional<std::string>("{\"a\":2}"));
    ledger.remove(path);
    CHECK(writePlain(path, "{\"a\":3}"));
    CHECK(!readSealedFile(path, 1 << 20, ledger).has_value());
}

// The access-list rules, on descriptors as Windows hands them out (Wine keeps none
// of a file's own, so here they are built from their text).
void accessListsAreJudgedByTheRuleOfTheirPlace()
{
    const struct {
        const char *what;
        const wchar_t *sddl;
        bool ours;   // one of the folders made for the engine and the service host
        bool above;  // ProgramData and the folders above it
        bool sealed; // a file only an elevated process wrote
    } cases[] = {
        {"as our folders are made", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, true, true},
        {"owned by SYSTEM", L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", true, true, true},
        {"as ProgramData: TrustedInstaller's, users may read and add",
         L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
         L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;CI;0x100006;;;BU)(A;OICIIO;GA;;;CO)",
         false, true, false},
        {"owned by users", L"O:BUD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, false, false},
        {"owned by the creator", L"O:AUD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, false, false},
        {"users may write", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FW;;;BU)", false, true, false},
        {"users may append", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x4;;;BU)", false, true, false},
        {"users may delete it", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;SD;;;BU)", false, false, false},
        {"users may delete what is in it", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x40;;;BU)", false, false, true},
        {"users may change its access list", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;WD;;;AU)", false, false, false},
        {"users may take it over", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;WO;;;AU)", false, false, false},
        {"everyone may do anything", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)", false, false, false},
        {"users may write what is made in it", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;OICIIO;FA;;;BU)", false, true, false},
        {"a denial grants nothing", L"O:BAD:P(D;;FA;;;WD)(A;;FA;;;SY)(A;;FA;;;BA)", true, true, true},
        {"no access list", L"O:BA", false, false, false},
        {"no owner", L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", false, false, false},
    };
    for (const auto &c : cases) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const bool parsed = ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &descriptor, nullptr);
        CHECK(parsed);
        if (!parsed) {
            std::printf("  %s: not parsed\n", c.what);
            continue;
        }
        const bool ours = folderDescriptorHolds(descriptor, true);
        const bool above = folderDescriptorHolds(descriptor, false);
        const bool sealed = sealedDescriptorHolds(descriptor);
        if (ours != c.ours || above != c.above || sealed != c.sealed) {
            std::printf("  %s: ours=%d above=%d sealed=%d\n", c.what, ours, above, sealed);
            ++tovra::win32_checks::failures;
        }
        LocalFree(descriptor);
    }
    CHECK(!folderDescriptorHolds(nullptr, true) && !folderDescriptorHolds(nullptr, false) && !sealedDescriptorHolds(nullptr));

    // A null access list lets everyone in (built by hand: Wine reads "NO_ACCESS_CONTROL"
    // as an empty list, which lets no one in).
    SECURITY_DESCRIPTOR open{};
    unsigned char administrators[SECURITY_MAX_SID_SIZE] = {};
    DWORD sidSize = sizeof administrators;
    CHECK(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION)
          && CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize)
          && SetSecurityDescriptorOwner(&open, administrators, FALSE) && SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    CHECK(!folderDescriptorHolds(&open, true) && !folderDescriptorHolds(&open, false) && !sealedDescriptorHolds(&open));
}

// What a user put where our folder goes is renamed beside it as it is.
void anEntryInTheWayIsMovedAsideAsItself()
{
    TempFolder folder(L"tovra-platform-test-");
    const std::wstring path = folder.file(L"Tovra");
    std::vector<std::wstring> asides;

    CHECK(CreateDirectoryW(path.c_str(), nullptr));
    CHECK(writePlain(path + L"\\planted.json", "{}"));
    asides.push_back(moveAsideUnfollowed(path));
    CHECK(isAsideName(asides.back(), path));
    CHECK(GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES);
    CHECK(readAll(asides.back() + L"\\planted.json") == "{}");

    // A file moves the same way, to a name of its own. Names the user took beforehand,
    // as many as they like, are no way to keep the entry in place.
    for (int serial = 1; serial <= 150; ++serial) {
        CHECK(writePlain(path + L".aside-" + std::to_wstring(serial), "taken"));
    }
    CHECK(writePlain(path, "squatted"));
    asides.push_back(moveAsideUnfollowed(path));
    CHECK(isAsideName(asides.back(), path) && asides.back() != asides.front());
    CHECK(readAll(asides.back()) == "squatted");
    for (int serial = 1; serial <= 150; ++serial) {
        DeleteFileW((path + L".aside-" + std::to_wstring(serial)).c_str());
    }

    CHECK(moveAsideUnfollowed(path).empty()); // nothing there

    // The path as Windows takes it in other spellings.
    std::wstring slashed = path;
    std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
    for (const std::wstring &spelling : {slashed, L"\\\\?\\" + path}) {
        CHECK(CreateDirectoryW(path.c_str(), nullptr));
        asides.push_back(moveAsideUnfollowed(spelling));
        CHECK(isAsideName(asides.back(), spelling) && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES);
    }

    // Held open without letting it be renamed: it stays, as it was.
    CHECK(writePlain(path, "held"));
    const HANDLE holder = openAs(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    CHECK(holder != INVALID_HANDLE_VALUE);
    CHECK(moveAsideUnfollowed(path).empty());
    CHECK(readAll(path) == "held");
    CloseHandle(holder);
    asides.push_back(moveAsideUnfollowed(path));
    CHECK(isAsideName(asides.back(), path));

    // A junction moves as the junction: its target stays where it is, as it is.
    const std::wstring target = folder.file(L"target");
    CHECK(CreateDirectoryW(target.c_str(), nullptr));
    CHECK(writePlain(target + L"\\notes.txt", "the user's"));
    if (makeJunction(path, target)) {
        const std::wstring aside = moveAsideUnfollowed(path);
        CHECK(isAsideName(aside, path));
        CHECK((GetFileAttributesW(aside.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
        CHECK(isFolder(target) && readAll(target + L"\\notes.txt") == "the user's");
        RemoveDirectoryW(aside.c_str());
    } else {
        std::printf("  note: no junction can be made here; the move is checked without one\n");
    }
    DeleteFileW((target + L"\\notes.txt").c_str());
    RemoveDirectoryW(target.c_str());
    DeleteFileW((asides.front() + L"\\planted.json").c_str());
    for (const std::wstring &aside : asides) {
        DeleteFileW(aside.c_str());
        RemoveDirectoryW(aside.c_str());
    }
}

const wchar_t *const kBootKey = L"SOFTWARE\\Tovra-Boot";

// Whether the access list of the key `path` under HKLM shows the entry `entry` (SDDL).
bool keyShows(const wchar_t *path, const wchar_t *entry)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, READ_CONTROL | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return false;
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    LPWSTR text = nullptr;
    const bool shows = GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                       nullptr, &descriptor)
            == ERROR_SUCCESS
        && ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                &text, nullptr)
        && std::wcsstr(text, entry) != nullptr;
    if (text) {
        LocalFree(text);
    }
    if (descriptor) {
        LocalFree(descriptor);
    }
    RegCloseKey(key);
    return shows;
}

bool elevated()
{
    HANDLE token = nullptr;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool is = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)
        && GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
    if (token) {
        CloseHandle(token);
    }
    return is;
}

// What a reboot does to the boot key: it is gone.
void reboot() { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kBootKey, KEY_WOW64_64KEY, 0); }

// One id for every process of a boot, another after a reboot; none where a key that
// outlives a reboot, or one anyone may change, stands in its place.
void theBootIdNamesOneBootOnly()
{
    reboot();
    const std::wstring boot = currentBootId();
    if (!elevated()) {
        std::printf("  note: not elevated; the boot id cannot be told\n");
        CHECK(boot.empty());
        return;
    }
    CHECK(boot.rfind(L"windows-boot-", 0) == 0 && boot.size() == 13 + 32);
    CHECK(currentBootId() == boot);
    // Another process of the same boot.
    TempFolder folder(L"tovra-platform-test-");
    const std::wstring answer = folder.file(L"boot.txt");
    PROCESS_INFORMATION child = startChild(L"--child-boot-id \"" + answer + L"\"", nullptr);
    CHECK(child.hProcess != nullptr);
    if (child.hProcess) {
        CHECK(ended(child.hProcess));
        CloseHandle(child.hProcess);
    }
    const std::string theirs = readAll(answer);
    CHECK(std::wstring(theirs.begin(), theirs.end()) == boot);

    reboot();
    const std::wstring next = currentBootId();
    CHECK(!next.empty() && next != boot);
    CHECK(currentBootId() == next);

    const struct {
        const char *what;
        DWORD options;
        const wchar_t *sddl;
        const wchar_t *value;
    } forged[] = {
        {"a key that outlives a reboot", REG_OPTION_NON_VOLATILE, L"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)",
         L"0123456789abcdef0123456789abcdef"},
        {"a key users may change", REG_OPTION_VOLATILE, L"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KA;;;BU)",
         L"0123456789abcdef0123456789abcdef"},
        {"an id of another shape", REG_OPTION_VOLATILE, L"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)", L"7"},
    };
    for (const auto &c : forged) {
        reboot();
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        CHECK(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &descriptor, nullptr));
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        HKEY key = nullptr;
        const bool made = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBootKey, 0, nullptr, c.options,
                                          KEY_SET_VALUE | KEY_WOW64_64KEY, &attributes, &key, nullptr)
            == ERROR_SUCCESS;
        LocalFree(descriptor);
        CHECK(made);
        if (!made) {
            continue;
        }
        RegSetValueExW(key, L"BootId", 0, REG_SZ, reinterpret_cast<const BYTE *>(c.value),
                       static_cast<DWORD>((std::wcslen(c.value) + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        // Wine gives a key its own access list, whatever was asked for.
        if (std::wcsstr(c.sddl, L"(A;;KA;;;BU)") && !keyShows(kBootKey, L"(A;;KA;;;BU)")) {
            std::printf("  note: %s cannot be made here\n", c.what);
            continue;
        }
        const std::wstring seen = currentBootId();
        if (!seen.empty()) {
            std::printf("  %s: taken as %ls\n", c.what, seen.c_str());
            ++tovra::win32_checks::failures;
        }
    }
    reboot();
}

void aFileIsRemovedOnlyWhereItsPathLeadsWithoutAJunction()
{
    TempFolder folder(L"tovra-platform-test-");
    const std::wstring plain = folder.file(L"config-1.json");
    CHECK(writePlain(plain, "{}"));
    CHECK(removeUnredirectedFile(plain));
    CHECK(GetFileAttributesW(plain.c_str()) == INVALID_FILE_ATTRIBUTES);
    CHECK(removeUnredirectedFile(plain)); // nothing left: nothing to do
    CHECK(removeUnredirectedFile(folder.file(L"missing\\config-1.json")));

    const std::wstring sub = folder.file(L"sub");
    CHECK(CreateDirectoryW(sub.c_str(), nullptr));
    CHECK(!removeUnredirectedFile(sub));
    CHECK(isFolder(sub));

    // A file someone holds without letting it be deleted stays.
    const std::wstring held = folder.file(L"config-2.json");
    CHECK(writePlain(held, "{}"));
    const HANDLE holder = openAs(held, GENERIC_READ, FILE_SHARE_READ);
    CHECK(holder != INVALID_HANDLE_VALUE);
    CHECK(!removeUnredirectedFile(held));
    CloseHandle(holder);
    CHECK(removeUnredirectedFile(held));

    // Through a junction to another folder, its file stays.
    const std::wstring victim = sub + L"\\config-3.json";
    CHECK(writePlain(victim, "system"));
    const std::wstring link = folder.file(L"runtime");
    if (makeJunction(link, sub)) {
        CHECK(!removeUnredirectedFile(link + L"\\config-3.json"));
        CHECK(readAll(victim) == "system");
        RemoveDirectoryW(link.c_str());
    } else {
        std::printf("  note: no junction can be made here; the removal is checked without one\n");
    }
    DeleteFileW(victim.c_str());
    RemoveDirectoryW(sub.c_str());
}

// --- how children end ----------------------------------------------------------------

void creationTimeNamesOneRun()
{
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto own = processCreationTime(GetCurrentProcessId());
    CHECK(own.has_value() && *own == ((std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime));

    PROCESS_INFORMATION child = startChild(L"--child-exit", nullptr);
    CHECK(child.hProcess != nullptr);
    if (child.hProcess) {
        CHECK(ended(child.hProcess));
        // Ended, though the id is still held by our handle: it names no live run.
        CHECK(!processCreationTime(child.dwProcessId).has_value());
        CloseHandle(child.hProcess);
    }
    CHECK(!processCreationTime(0xFFFFFFF0u).has_value());
}

void terminatingTheJobEndsTheChildAndWhatItStarted()
{
    TempFolder folder(L"tovra-platform-test-");
    const std::wstring pidFile = folder.file(L"grandchild.pid");
    ProcessJob job;
    CHECK(job.valid());
    PROCESS_INFORMATION child = startChild(L"--child-spawn \"" + pidFile + L"\"", &job);
    CHECK(child.hProcess != nullptr);
    if (!child.hProcess) {
        return;
    }
    const DWORD grandchildId = waitForPidFile(pidFile);
    CHECK(grandchildId != 0);
    const HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, grandchildId);
    CHECK(grandchild != nullptr);
    CHECK(job.hasActiveProcesses());

    CHECK(job.terminate(9));
    CHECK(ended(child.hProcess));
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CHECK(code == 9);
    if (grandchild) {
        CHECK(ended(grandchild));
        CloseHandle(grandchild);
    }
    CHECK(!job.hasActiveProcesses());
    CloseHandle(child.hProcess);
}

void closingTheJobEndsItsProcesses()
{
    PROCESS_INFORMATION child{};
    {
        ProcessJob job;
        child = startChild(L"--child-sleep", &job);
        CHECK(child.hProcess != nullptr);
        CHECK(child.hProcess && WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT);
    } // the client died, as far as the job can tell
    if (child.hProcess) {
        CHECK(ended(child.hProcess));
        CloseHandle(child.hProcess);
    }
}

void aProcessStartedElsewhereCanJoinTheJob()
{
    ProcessJob job;
    PROCESS_INFORMATION child = startChild(L"--child-sleep", nullptr);
    CHECK(child.hProcess != nullptr);
    if (!child.hProcess) {
        return;
    }
    CHECK(job.assign(child.dwProcessId));
    CHECK(job.terminate());
    CHECK(ended(child.hProcess));
    CloseHandle(child.hProcess);
    CHECK(!job.assign(0xFFFFFFF0u));
}

// A console child that leads its own group ends on Ctrl+Break by its own handler.
// Where the break cannot be sent (Wine delivers none) it is reported so, the child is
// left alone, and ending its job, as the process runner then does, ends it with what
// it started.
void consoleBreakEndsAConsoleChildOrIsReportedUnsent()
{
    TempFolder folder(L"tovra-platform-test-");
    const std::wstring pidFile = folder.file(L"grandchild.pid");
    ProcessJob job;
    // As the process runner starts every child: in a job, leading a group of its own.
    PROCESS_INFORMATION child =
        startChild(L"--child-await-break \"" + pidFile + L"\"", &job, JobStartupInfo::ownConsoleGroupFlags());
    CHECK(child.hProcess != nullptr);
    if (!child.hProcess) {
        return;
    }
    const DWORD grandchildId = waitForPidFile(pidFile); // written once its handler is in place
    CHECK(grandchildId != 0);
    const HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, grandchildId);
    CHECK(grandchild != nullptr);
    DWORD code = 0;
    if (sendConsoleBreak(child.dwProcessId)) {
        CHECK(ended(child.hProcess));
        GetExitCodeProcess(child.hProcess, &code);
        CHECK(code == 7); // its own handler ended it, not the job
    } else {
        std::printf("  note: no console break can be sent here; the job ends the child\n");
        CHECK(WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT);
    }
    CHECK(job.terminate(9));
    CHECK(ended(child.hProcess));
    if (grandchild) {
        CHECK(ended(grandchild));
        CloseHandle(grandchild);
    }
    CloseHandle(child.hProcess);
    // Nothing to send to: no process, and never group 0 (all of the client's console).
    CHECK(!sendConsoleBreak(0xFFFFFFF0u));
    CHECK(!sendConsoleBreak(0));
}

// --- the children --------------------------------------------------------------------

BOOL WINAPI endOnBreak(DWORD event)
{
    if (event == CTRL_BREAK_EVENT) {
        ExitProcess(7);
    }
    return FALSE;
}

int childMode(int argc, wchar_t **argv)
{
    const std::wstring mode = argv[1];
    if (mode == L"--child-exit") {
        return 0;
    }
    if (mode == L"--child-boot-id" && argc > 2) {
        const std::wstring boot = currentBootId();
        return writePlain(argv[2], std::string(boot.begin(), boot.end())) ? 0 : 1;
    }
    if (mode == L"--child-sleep") {
        Sleep(120000);
        return 3;
    }
    if (mode == L"--child-await-break" && argc > 2) {
        SetConsoleCtrlHandler(endOnBreak, TRUE);
        PROCESS_INFORMATION grandchild = startChild(L"--child-sleep", nullptr);
        writePlain(argv[2], std::to_string(grandchild.dwProcessId) + "\n");
        Sleep(120000);
        return 3;
    }
    if (mode == L"--child-spawn" && argc > 2) {
        PROCESS_INFORMATION grandchild = startChild(L"--child-sleep", nullptr);
        const std::string text = std::to_string(grandchild.dwProcessId) + "\n";
        writePlain(argv[2], text);
        Sleep(120000);
        return 3;
    }
    return 2;
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv && argc > 1) {
        return childMode(argc, argv);
    }
    const tovra::win32_checks::Case cases[] = {
        {"heldFileRefusesWritersRenamesAndDeletesButLetsReadersIn", heldFileRefusesWritersRenamesAndDeletesButLetsReadersIn},
        {"heldFileFailsInAFolderThatIsNotThere", heldFileFailsInAFolderThatIsNotThere},
        {"onlySealedFilesOfTheElevatedAreRead", onlySealedFilesOfTheElevatedAreRead},
        {"theUsersSidNamesTheFolder", theUsersSidNamesTheFolder},
        {"anElevatedFolderIsMadeOnlyWhereNoOneElseCanTakeItAway", anElevatedFolderIsMadeOnlyWhereNoOneElseCanTakeItAway},
        {"accessListsAreJudgedByTheRuleOfTheirPlace", accessListsAreJudgedByTheRuleOfTheirPlace},
        {"anEntryInTheWayIsMovedAsideAsItself", anEntryInTheWayIsMovedAsideAsItself},
        {"theProtectedFolderIsMadeAndWhatAUserPutInItsPlaceMovedAside",
         theProtectedFolderIsMadeAndWhatAUserPutInItsPlaceMovedAside},
        {"aSealedFileIsReadBackOnlyAsItsWriterLeftIt", aSealedFileIsReadBackOnlyAsItsWriterLeftIt},
        {"theBootIdNamesOneBootOnly", theBootIdNamesOneBootOnly},
        {"aFileIsRemovedOnlyWhereItsPathLeadsWithoutAJunction", aFileIsRemovedOnlyWhereItsPathLeadsWithoutAJunction},
        {"creationTimeNamesOneRun", creationTimeNamesOneRun},
        {"terminatingTheJobEndsTheChildAndWhatItStarted", terminatingTheJobEndsTheChildAndWhatItStarted},
        {"closingTheJobEndsItsProcesses", closingTheJobEndsItsProcesses},
        {"aProcessStartedElsewhereCanJoinTheJob", aProcessStartedElsewhereCanJoinTheJob},
        {"consoleBreakEndsAConsoleChildOrIsReportedUnsent", consoleBreakEndsAConsoleChildOrIsReportedUnsent},
    };
    return tovra::win32_checks::runCases(cases);
}

#endif
