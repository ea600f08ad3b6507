#include "platform/win32/trusted_files_win32.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <utility>

namespace tovra::win32 {

namespace {

// Full control for SYSTEM and Administrators, nothing inherited from the folder.
constexpr const wchar_t *kElevatedOnlyAcl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr const wchar_t *kElevatedOwnerAndAcl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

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
HANDLE createFresh(const std::wstring &path, DWORD access, DWORD share, const wchar_t *sddl)
{
    SecurityDescriptor descriptor(sddl);
    if (!descriptor.get()) {
        return INVALID_HANDLE_VALUE;
    }
    DeleteFileW(path.c_str());
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    return CreateFileW(path.c_str(), access, share, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool isElevatedSid(PSID sid)
{
    return sid && (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid));
}

// No one but Administrators and SYSTEM is allowed anything that changes the file.
bool onlyElevatedMayChange(PACL acl)
{
    if (!acl) {
        return false; // a null access list lets everyone in
    }
    constexpr ACCESS_MASK kChanging = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES
        | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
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
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(entry);
        if ((allowed->Mask & kChanging) != 0 && !isElevatedSid(const_cast<DWORD *>(&allowed->SidStart))) {
            return false;
        }
    }
    return true;
}

} // namespace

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

bool writeSealedFile(const std::wstring &path, const std::string &bytes)
{
    const HANDLE file = createFresh(path, GENERIC_WRITE, 0, kElevatedOwnerAndAcl);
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

std::optional<std::string> readSealedFile(const std::wstring &path, std::size_t maximumSize)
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
        && GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                           nullptr, &acl, nullptr, &descriptor)
            == ERROR_SUCCESS
        && isElevatedSid(owner) && onlyElevatedMayChange(acl)) {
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

} // namespace tovra::win32
