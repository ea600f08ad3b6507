#include "platform/win32/trusted_files_win32.h"

#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

// The one open of ntdll's that asks for no right beyond those named: CreateFileW adds
// SYNCHRONIZE and FILE_READ_ATTRIBUTES to every open. As its documented interface has it.
namespace tovra::win32::nt {
struct UnicodeString {
    USHORT Length; // in bytes, without a terminator
    USHORT MaximumLength;
    PWSTR Buffer;
};
struct ObjectAttributes {
    ULONG Length;
    HANDLE RootDirectory;
    UnicodeString *ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
struct IoStatusBlock {
    union {
        LONG Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
constexpr ULONG kCaseInsensitive = 0x00000040;  // OBJ_CASE_INSENSITIVE
constexpr ULONG kOpenReparsePoint = 0x00200000; // FILE_OPEN_REPARSE_POINT
} // namespace tovra::win32::nt

extern "C" LONG NTAPI NtOpenFile(HANDLE *fileHandle, ACCESS_MASK desiredAccess,
                                 tovra::win32::nt::ObjectAttributes *objectAttributes,
                                 tovra::win32::nt::IoStatusBlock *ioStatusBlock, ULONG shareAccess, ULONG openOptions);

namespace tovra::win32 {

namespace {

// Full control for SYSTEM and Administrators, nothing inherited from the folder.
constexpr const wchar_t *kElevatedOnlyAcl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr const wchar_t *kElevatedOwnerAndAcl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
// The same for a folder and everything made in it.
constexpr const wchar_t *kElevatedFolder = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

class SecurityDescriptor {
public:
    explicit SecurityDescriptor(const wchar_t *sddl)
    {
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &_descriptor, nullptr);
    }
    ~SecurityDescriptor()
    {
        if (_descriptor) {
            LocalFree(_descriptor);
        }
    }
    SecurityDescriptor(const SecurityDescriptor &) = delete;
    SecurityDescriptor &operator=(const SecurityDescriptor &) = delete;
    PSECURITY_DESCRIPTOR get() const { return _descriptor; }

private:
    PSECURITY_DESCRIPTOR _descriptor = nullptr;
};

bool writeAll(HANDLE file, const std::string &bytes)
{
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - offset, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + offset, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        offset += written;
    }
    return FlushFileBuffers(file) != 0;
}

// Removes what has the name, then creates the file new: CREATE_NEW refuses a name
// that something (a file, a link) took again in between.
HANDLE createFresh(const std::wstring &path, DWORD access, DWORD share, const wchar_t *sddl,
                   const FileGuards &guards = systemFileGuards())
{
    SecurityDescriptor descriptor(sddl);
    if (!descriptor.get()) {
        return INVALID_HANDLE_VALUE;
    }
    DeleteFileW(path.c_str());
    return static_cast<HANDLE>(guards.makeFile(path, access, share, descriptor.get()));
}

bool isElevatedSid(PSID sid)
{
    return sid && (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid));
}

// The machine's own accounts, which own the system's folders: Administrators, SYSTEM
// and TrustedInstaller.
bool isMachineSid(PSID sid)
{
    if (isElevatedSid(sid)) {
        return true;
    }
    PSID trustedInstaller = nullptr;
    if (!sid || !ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                        &trustedInstaller)) {
        return false;
    }
    const bool same = EqualSid(sid, trustedInstaller) != 0;
    LocalFree(trustedInstaller);
    return same;
}

// Rights that change a file: its content, attributes, name or guard.
constexpr ACCESS_MASK kChanging = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE
    | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// On a folder also adding to it (the same bits) and deleting what is in it.
constexpr ACCESS_MASK kChangingFolder = kChanging | FILE_DELETE_CHILD;
// Rights that let a folder be deleted, renamed (and so replaced by a junction) or
// handed to someone else.
constexpr ACCESS_MASK kReplacing = DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

// No one but `trusted` accounts is allowed any of `rights`. Entries that only pass to
// what is made inside count too unless `ownEntriesOnly`.
bool onlyTrustedMay(PACL acl, ACCESS_MASK rights, bool (*trusted)(PSID), bool ownEntriesOnly)
{
    if (!acl) {
        return false; // a null access list lets everyone in
    }
    for (DWORD index = 0; index < acl->AceCount; ++index) {
        void *entry = nullptr;
        if (!GetAce(acl, index, &entry)) {
            return false;
        }
        const auto *header = static_cast<const ACE_HEADER *>(entry);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            continue;
        }
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return false; // object and callback entries are not ours
        }
        if (ownEntriesOnly && (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(entry);
        if ((allowed->Mask & rights) != 0 && !trusted(const_cast<DWORD *>(&allowed->SidStart))) {
            return false;
        }
    }
    return true;
}

// No one but Administrators and SYSTEM is allowed anything that changes the file.
bool onlyElevatedMayChange(PACL acl)
{
    return onlyTrustedMay(acl, kChanging, isElevatedSid, false);
}

// A file only an elevated process could have written.
bool sealedGuardHolds(PSID owner, PACL acl) { return isElevatedSid(owner) && onlyElevatedMayChange(acl); }

// A name Windows takes as it is: no separators, wildcards or streams, and no trailing
// dot or blank (which Windows drops, making two names one).
bool plainName(const std::wstring &name)
{
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/:*?\"<>|") == std::wstring::npos
        && name.back() != L'.' && name.back() != L' ';
}

std::wstring joined(const std::wstring &folder, const std::wstring &name)
{
    return folder.back() == L'\\' ? folder + name : folder + L'\\' + name;
}

// "C:\ProgramData" -> {"C:\", "C:\ProgramData"}; empty unless a plain drive path.
std::vector<std::wstring> componentsOf(std::wstring path)
{
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (path.size() < 3 || !((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))
        || path[1] != L':' || path[2] != L'\\') {
        return {};
    }
    std::vector<std::wstring> components{path.substr(0, 3)};
    std::size_t start = 3;
    while (start < path.size()) {
        std::size_t end = path.find(L'\\', start);
        if (end == std::wstring::npos) {
            end = path.size();
        }
        const std::wstring name = path.substr(start, end - start);
        if (!name.empty()) {
            if (!plainName(name)) {
                return {};
            }
            components.push_back(joined(components.back(), name));
        }
        start = end + 1;
    }
    return components;
}

// Ours hold what the engine and the service host are handed: no one else may change
// anything in them. Above them it is enough that no one else can take a folder away
// (and put a junction in its place); the owner could give itself any right, so it
// must be the machine's too.
bool guardHolds(PSID owner, PACL acl, bool ours)
{
    return ours ? isElevatedSid(owner) && onlyTrustedMay(acl, kChangingFolder, isElevatedSid, false)
                : isMachineSid(owner) && onlyTrustedMay(acl, kReplacing, isMachineSid, true);
}

// The owner and access list of a descriptor; false when it has no owner or a
// defaulted-away list (a missing list lets everyone in, a null one too).
bool ownerAndAcl(const void *descriptor, PSID &owner, PACL &acl)
{
    auto *security = const_cast<void *>(descriptor);
    BOOL ownerDefaulted = FALSE;
    BOOL present = FALSE;
    BOOL aclDefaulted = FALSE;
    owner = nullptr;
    acl = nullptr;
    return descriptor && GetSecurityDescriptorOwner(security, &owner, &ownerDefaulted)
        && GetSecurityDescriptorDacl(security, &present, &acl, &aclDefaulted) && owner && present;
}

// Looks at `path` itself (a reparse point is opened, never followed). It holds when it
// is a plain folder guarded as one of ours (`ours`) or as a folder above ours must be.
bool folderHolds(const std::wstring &path, bool ours, bool &missing, const FileGuards &guards)
{
    missing = false;
    const HANDLE folder = CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const bool holds = GetFileInformationByHandle(folder, &information)
        && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
        && (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0
        && (descriptor = guards.describe(folder)) != nullptr && ownerAndAcl(descriptor, owner, acl)
        && guardHolds(owner, acl, ours);
    if (descriptor) {
        LocalFree(descriptor);
    }
    CloseHandle(folder);
    return holds;
}

std::wstring withoutDevicePrefix(std::wstring path)
{
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        return L"\\\\" + path.substr(8);
    }
    if (path.rfind(L"\\\\?\\", 0) == 0) {
        return path.substr(4);
    }
    return path;
}

// Whether the open `file` is what `path` names when no reparse point on the way is followed.
bool reachedDirectly(HANDLE file, const std::wstring &path)
{
    const DWORD fullSize = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (fullSize == 0) {
        return false;
    }
    std::wstring expected(fullSize, L'\0');
    expected.resize(GetFullPathNameW(path.c_str(), fullSize, expected.data(), nullptr));
    // Short names are spelt out: the final path has long ones.
    if (const DWORD longSize = GetLongPathNameW(expected.c_str(), nullptr, 0); longSize > 0) {
        std::wstring longer(longSize, L'\0');
        longer.resize(GetLongPathNameW(expected.c_str(), longer.data(), longSize));
        if (!longer.empty()) {
            expected = longer;
        }
    }
    const DWORD finalSize = GetFinalPathNameByHandleW(file, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (finalSize == 0) {
        return false;
    }
    std::wstring actual(finalSize, L'\0');
    const DWORD written = GetFinalPathNameByHandleW(file, actual.data(), finalSize, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (written == 0 || written >= finalSize) {
        return false;
    }
    actual.resize(written);
    return CompareStringOrdinal(withoutDevicePrefix(actual).c_str(), -1, withoutDevicePrefix(expected).c_str(), -1, TRUE)
        == CSTR_EQUAL;
}

// The system's own name of `path` ("\??\C:\..."), made full as CreateFileW makes it;
// empty for a device or a path that cannot be made full.
std::wstring ntNameOf(const std::wstring &path)
{
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return {};
    }
    std::wstring full(size, L'\0');
    full.resize(GetFullPathNameW(path.c_str(), size, full.data(), nullptr));
    if (full.rfind(L"\\\\?\\", 0) == 0) {
        return L"\\??\\" + full.substr(4);
    }
    if (full.rfind(L"\\\\.\\", 0) == 0) {
        return {};
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\??\\UNC\\" + full.substr(2);
    }
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
        return L"\\??\\" + full;
    }
    return {};
}

std::wstring hexOf(const unsigned char *bytes, std::size_t size)
{
    std::wstring text;
    for (std::size_t index = 0; index < size; ++index) {
        text += L"0123456789abcdef"[bytes[index] >> 4];
        text += L"0123456789abcdef"[bytes[index] & 15];
    }
    return text;
}

// Rights that change a registry key: its values, its subkeys, its guard, or the key.
constexpr ACCESS_MASK kChangingKey =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The key that names this boot, under HKLM; readable by all, changed only by the elevated.
constexpr const wchar_t *kBootKey = L"SOFTWARE\\Tovra-Boot";
constexpr const wchar_t *kBootKeyGuard = L"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)";

// The boot key found open is one of this boot: volatile (it takes no lasting subkey)
// and guarded so that only the elevated could have written its id.
bool bootKeyHolds(HKEY key)
{
    HKEY probe = nullptr;
    DWORD disposition = 0;
    const LONG made = RegCreateKeyExW(key, L"lasting", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | DELETE,
                                      nullptr, &probe, &disposition);
    if (made == ERROR_SUCCESS) {
        RegCloseKey(probe);
        if (disposition == REG_CREATED_NEW_KEY) {
            RegDeleteKeyW(key, L"lasting");
        }
        return false;
    }
    if (made != ERROR_CHILD_MUST_BE_VOLATILE) {
        return false;
    }
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const bool holds = GetSecurityInfo(key, SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &acl, nullptr, &descriptor)
            == ERROR_SUCCESS
        && isElevatedSid(owner) && onlyTrustedMay(acl, kChangingKey, isElevatedSid, false);
    if (descriptor) {
        LocalFree(descriptor);
    }
    return holds;
}

} // namespace

void *FileGuards::describe(void *handle) const
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(static_cast<HANDLE>(handle), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                        &descriptor)
        != ERROR_SUCCESS) {
        return nullptr;
    }
    return descriptor;
}

bool FileGuards::makeFolder(const std::wstring &path, const void *descriptor) const
{
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), const_cast<void *>(descriptor), FALSE};
    return CreateDirectoryW(path.c_str(), &attributes) != 0;
}

void *FileGuards::makeFile(const std::wstring &path, unsigned long access, unsigned long share,
                           const void *descriptor) const
{
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), const_cast<void *>(descriptor), FALSE};
    return CreateFileW(path.c_str(), access, share, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void *FileGuards::openToMove(const std::wstring &path) const
{
    std::wstring name = ntNameOf(path);
    const std::size_t bytes = name.size() * sizeof(wchar_t);
    if (name.empty() || bytes > 0xfffe) {
        return INVALID_HANDLE_VALUE;
    }
    nt::UnicodeString objectName{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes), name.data()};
    nt::ObjectAttributes attributes{sizeof attributes, nullptr, &objectName, nt::kCaseInsensitive, nullptr, nullptr};
    nt::IoStatusBlock status{};
    HANDLE entry = nullptr;
    // Without FILE_SYNCHRONOUS_IO_*, which needs SYNCHRONIZE: the system still finishes
    // a rename on such a handle before SetFileInformationByHandle returns.
    if (NtOpenFile(&entry, DELETE, &attributes, &status, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                   nt::kOpenReparsePoint)
            < 0
        || !entry) {
        return INVALID_HANDLE_VALUE;
    }
    return entry;
}

const FileGuards &systemFileGuards()
{
    static const FileGuards system;
    return system;
}

HeldFileHandle::HeldFileHandle(HeldFileHandle &&other) noexcept
    : _handle(std::exchange(other._handle, nullptr))
{
}

HeldFileHandle &HeldFileHandle::operator=(HeldFileHandle &&other) noexcept
{
    if (this != &other) {
        close();
        _handle = std::exchange(other._handle, nullptr);
    }
    return *this;
}

HeldFileHandle HeldFileHandle::write(const std::wstring &path, const std::string &bytes)
{
    HeldFileHandle held;
    // Readers may come in (they ask for read access and allow writers, which we are);
    // no one may write, rename or delete while we hold it.
    const HANDLE file = createFresh(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, kElevatedOnlyAcl);
    if (file == INVALID_HANDLE_VALUE) {
        return held;
    }
    if (!writeAll(file, bytes)) {
        CloseHandle(file);
        DeleteFileW(path.c_str());
        return held;
    }
    held._handle = file;
    return held;
}

void HeldFileHandle::close()
{
    if (_handle) {
        CloseHandle(static_cast<HANDLE>(_handle));
        _handle = nullptr;
    }
}

bool writeSealedFile(const std::wstring &path, const std::string &bytes, const FileGuards &guards)
{
    const HANDLE file = createFresh(path, GENERIC_WRITE, 0, kElevatedOwnerAndAcl, guards);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool written = writeAll(file, bytes);
    CloseHandle(file);
    if (!written) {
        DeleteFileW(path.c_str());
    }
    return written;
}

std::optional<std::string> readSealedFile(const std::wstring &path, std::size_t maximumSize, const FileGuards &guards)
{
    // Read sharing only: nothing can change the file between the checks and the read.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::optional<std::string> content;
    BY_HANDLE_FILE_INFORMATION information{};
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetFileInformationByHandle(file, &information)
        && (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0
        && information.nNumberOfLinks == 1 && information.nFileSizeHigh == 0 && information.nFileSizeLow <= maximumSize
        && (descriptor = guards.describe(file)) != nullptr && ownerAndAcl(descriptor, owner, acl)
        && sealedGuardHolds(owner, acl)) {
        std::string bytes(information.nFileSizeLow, '\0');
        DWORD read = 0;
        if (bytes.empty() || (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)
                              && read == bytes.size())) {
            content = std::move(bytes);
        }
    }
    if (descriptor) {
        LocalFree(descriptor);
    }
    CloseHandle(file);
    return content;
}

std::wstring currentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    std::wstring sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    LPWSTR text = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)
        && ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER *>(buffer.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

bool prepareElevatedFolder(const std::wstring &base, const std::vector<std::wstring> &names,
                           std::vector<std::pair<std::wstring, std::wstring>> *movedAside, const FileGuards &guards)
{
    const std::vector<std::wstring> above = componentsOf(base);
    if (above.empty() || names.empty()) {
        return false;
    }
    bool missing = false;
    for (const std::wstring &folder : above) {
        if (!folderHolds(folder, false, missing, guards)) {
            return false;
        }
    }
    const SecurityDescriptor descriptor(kElevatedFolder);
    std::wstring path = above.back();
    for (const std::wstring &name : names) {
        if (!plainName(name)) {
            return false;
        }
        path = joined(path, name);
        if (folderHolds(path, true, missing, guards)) {
            continue;
        }
        if (!descriptor.get()) {
            return false;
        }
        // Any user may make the name first; its folder is ours to tidy (it holds), so
        // what stands there goes aside rather than refusing every user's connect.
        if (!missing) {
            const std::wstring aside = moveAsideUnfollowed(path, guards);
            if (aside.empty()) {
                return false;
            }
            if (movedAside) {
                movedAside->emplace_back(path, aside);
            }
        }
        // Whatever took the name in between fails the check that follows.
        guards.makeFolder(path, descriptor.get());
        if (!folderHolds(path, true, missing, guards)) {
            return false;
        }
    }
    return true;
}

std::wstring moveAsideUnfollowed(const std::wstring &path, const FileGuards &guards)
{
    // DELETE alone: a squatter's own access list may leave out Administrators entirely.
    const HANDLE entry = static_cast<HANDLE>(guards.openToMove(path));
    if (entry == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::wstring moved;
    // A name no one can take beforehand: with numbered names a user could fill them all
    // and keep the entry where it is. A second draw only on a clash.
    for (int attempt = 0; attempt < 4 && moved.empty(); ++attempt) {
        unsigned char random[16] = {};
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            break;
        }
        const std::wstring aside = path + L".aside-" + hexOf(random, sizeof random);
        const DWORD nameBytes = static_cast<DWORD>(aside.size() * sizeof(wchar_t));
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes, 0);
        auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
        rename->ReplaceIfExists = FALSE;
        rename->RootDirectory = nullptr;
        rename->FileNameLength = nameBytes;
        std::memcpy(rename->FileName, aside.data(), nameBytes);
        if (SetFileInformationByHandle(entry, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) {
            moved = aside;
        } else if (const DWORD error = GetLastError(); error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
            break;
        }
    }
    CloseHandle(entry);
    return moved;
}

bool folderDescriptorHolds(const void *descriptor, bool ownFolder)
{
    PSID owner = nullptr;
    PACL acl = nullptr;
    return ownerAndAcl(descriptor, owner, acl) && guardHolds(owner, acl, ownFolder);
}

bool sealedDescriptorHolds(const void *descriptor)
{
    PSID owner = nullptr;
    PACL acl = nullptr;
    return ownerAndAcl(descriptor, owner, acl) && sealedGuardHolds(owner, acl);
}

std::wstring currentBootId()
{
    // A volatile key lives in memory only, so a boot starts without it, as it starts
    // without the routes of the one before. The first elevated caller of a boot makes
    // it with a random id; every later one reads that id. Only a key that is volatile
    // and that only the elevated may change counts: one that outlives a reboot would
    // make an earlier boot's record look like this boot's.
    const SecurityDescriptor descriptor(kBootKeyGuard);
    if (!descriptor.get()) {
        return {};
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBootKey, 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | READ_CONTROL | KEY_WOW64_64KEY,
                        &attributes, &key, &disposition)
        != ERROR_SUCCESS) {
        return {};
    }
    std::wstring id;
    if (disposition == REG_CREATED_NEW_KEY) {
        unsigned char random[16] = {};
        if (BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            const std::wstring drawn = hexOf(random, sizeof random);
            if (RegSetValueExW(key, L"BootId", 0, REG_SZ, reinterpret_cast<const BYTE *>(drawn.c_str()),
                               static_cast<DWORD>((drawn.size() + 1) * sizeof(wchar_t)))
                == ERROR_SUCCESS) {
                id = drawn;
            }
        }
    } else if (bootKeyHolds(key)) {
        wchar_t value[64] = {};
        DWORD size = sizeof value;
        if (RegGetValueW(key, nullptr, L"BootId", RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS) {
            id = value;
        }
        if (id.size() != 32 || id.find_first_not_of(L"0123456789abcdef") != std::wstring::npos) {
            id.clear();
        }
    }
    RegCloseKey(key);
    return id.empty() ? id : L"windows-boot-" + id;
}

bool removeUnredirectedFile(const std::wstring &path)
{
    const HANDLE file = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    // Deleted by the handle that was checked: a folder re-pointed after the check
    // changes nothing about which file goes.
    bool removed = false;
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(file, &information) && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0
        && reachedDirectly(file, path)) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        removed = SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
    }
    CloseHandle(file);
    return removed;
}

} // namespace tovra::win32
