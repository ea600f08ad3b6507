#pragma once

// The Win32 side of TrustedFileStore, without Qt, so that it is cross-built and
// checked under Wine on its own.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovra::win32 {

// A file we wrote, held open without write or delete sharing: no other process can
// change, rename or delete it until close(). Readers that allow write sharing (as
// an ordinary open for reading does) still get in.
class HeldFileHandle {
public:
    HeldFileHandle() = default;
    HeldFileHandle(const HeldFileHandle &) = delete;
    HeldFileHandle &operator=(const HeldFileHandle &) = delete;
    HeldFileHandle(HeldFileHandle &&other) noexcept;
    HeldFileHandle &operator=(HeldFileHandle &&other) noexcept;
    ~HeldFileHandle() { close(); }

    // Removes whatever has the name (a link is removed, never followed), then creates
    // the file afresh with an access list of Administrators and SYSTEM only. Invalid
    // when any step fails.
    static HeldFileHandle write(const std::wstring &path, const std::string &bytes);

    bool valid() const { return _handle != nullptr; }
    void close();

private:
    void *_handle = nullptr;
};

// Where the owner and access list of an entry come from, and how an entry is made with
// them. The system's asks the entry itself. Wine keeps no owner or access list of a
// file's own (it shows the Unix owner's), so its checks hand in one that answers for
// what it made as Windows would, and otherwise as Wine does.
class FileGuards {
public:
    virtual ~FileGuards() = default;
    // The owner and access list of the open entry `handle` (a SECURITY_DESCRIPTOR that
    // the caller frees with LocalFree); null when they cannot be read.
    virtual void *describe(void *handle) const;
    // Makes the folder `path` with the SECURITY_DESCRIPTOR `descriptor`; false when
    // something is there already or it cannot be made.
    virtual bool makeFolder(const std::wstring &path, const void *descriptor) const;
    // Creates the file `path` new (never over something there) with `descriptor`,
    // opened with `access` and `share`; INVALID_HANDLE_VALUE when it cannot.
    virtual void *makeFile(const std::wstring &path, unsigned long access, unsigned long share,
                           const void *descriptor) const;
    // Opens the entry at `path` itself (a reparse point as itself, never followed), with
    // every sharing, for DELETE alone, which is enough to rename it: the folder it is in
    // grants that right to whoever may delete what is in it, whatever the entry's own
    // access list says; any other right would have to come from that list, which
    // whoever made the entry wrote. INVALID_HANDLE_VALUE when it cannot be opened so.
    virtual void *openToMove(const std::wstring &path) const;
};

// The system's own: what the file system keeps.
const FileGuards &systemFileGuards();

// Written with Administrators as owner and an access list that lets only
// Administrators and SYSTEM change it. Fails without administrator rights.
bool writeSealedFile(const std::wstring &path, const std::string &bytes,
                     const FileGuards &guards = systemFileGuards());

// The content of a file only an elevated process could have written: owned by
// Administrators or SYSTEM, no write right for anyone else, one link, no reparse
// point, at most `maximumSize` bytes. None otherwise, or when it is missing.
std::optional<std::string> readSealedFile(const std::wstring &path, std::size_t maximumSize = 1 << 20,
                                          const FileGuards &guards = systemFileGuards());

// The SID of the user this process runs for ("S-1-5-21-..."), elevated or not; empty
// when the token cannot be read.
std::wstring currentUserSid();

// A folder whose files an elevated or SYSTEM reader may open by path: `base` (a
// drive path such as "C:\ProgramData") followed by one folder for each of `names`.
// Holds when no component of the whole path is a reparse point (a junction or a
// link), `base` and every folder above it are owned by Administrators, SYSTEM or
// TrustedInstaller and let no one else delete, rename or re-point them, and each of
// `names` is owned by Administrators or SYSTEM with no right for anyone else to change
// it or what is made in it. Missing ones of `names` are created so (which takes
// administrator rights). One of `names` that someone else took first (a folder they
// may change, a junction or link, a file) is renamed aside in its own folder, as
// itself: a link is moved as the link and what it points to is never opened. Each
// such move is added to `movedAside` (the path, then the name it went to). False
// when any of it does not hold.
bool prepareElevatedFolder(const std::wstring &base, const std::vector<std::wstring> &names,
                           std::vector<std::pair<std::wstring, std::wstring>> *movedAside = nullptr,
                           const FileGuards &guards = systemFileGuards());

// Renames what is at `path` (a folder, a file, a junction or link) to `path` +
// ".aside-" + 32 random hexadecimal digits, a name no one can take beforehand, by a
// handle opened on the entry itself, so that a junction or link moves as itself and
// what it points to is never opened. The new path; empty when nothing is there or it
// cannot be moved (someone holds it open without letting it be renamed). The entry
// is opened through `guards` (openToMove).
std::wstring moveAsideUnfollowed(const std::wstring &path, const FileGuards &guards = systemFileGuards());

// The guard rules of prepareElevatedFolder on one security descriptor (a
// SECURITY_DESCRIPTOR): `ownFolder` for one of `names`, otherwise for `base` and the
// folders above it.
bool folderDescriptorHolds(const void *descriptor, bool ownFolder);
// The rule of readSealedFile on one security descriptor: owned by Administrators or
// SYSTEM, and no one else may change the file.
bool sealedDescriptorHolds(const void *descriptor);

// The boot the machine runs in: "windows-boot-" and 32 random hexadecimal digits,
// drawn by the first elevated caller of a boot and kept in the volatile key
// HKLM\SOFTWARE\Tovra-Boot, which lives in memory only and so does not outlive the
// boot (as routes of the active store do not). Empty when it cannot be told: without
// administrator rights (which the routes it is for take too), or when the key there
// is not volatile or someone without administrator rights could change it.
std::wstring currentBootId();

// Deletes the file at `path` unless the path reaches it through a reparse point (a
// folder of the user re-pointed elsewhere); a link named `path` is deleted itself.
// True when nothing is left at `path`.
bool removeUnredirectedFile(const std::wstring &path);

} // namespace tovra::win32
