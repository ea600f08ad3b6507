#pragma once

// The Win32 side of TrustedFileStore, without Qt, so that it is cross-built and
// checked under Wine on its own.

#include <optional>
#include <string>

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

// Written with Administrators as owner and an access list that lets only
// Administrators and SYSTEM change it. Fails without administrator rights.
bool writeSealedFile(const std::wstring &path, const std::string &bytes);

// The content of a file only an elevated process could have written: owned by
// Administrators or SYSTEM, no write right for anyone else, one link, no reparse
// point, at most `maximumSize` bytes. None otherwise, or when it is missing.
std::optional<std::string> readSealedFile(const std::wstring &path, std::size_t maximumSize = 1 << 20);

} // namespace tovra::win32
