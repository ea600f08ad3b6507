#pragma once

// Per-user secrets sealed with the Windows data protection API, one file per key.
// Qt-free, so that it is cross-built and tested under Wine as it is.
#if defined(_WIN32)

#include <optional>
#include <stdexcept>
#include <string>

namespace tovra::win32 {

class DpapiStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Each entry is "<folder>\<key as file name>.sealed": a header, then the value as
// CryptProtectData sealed it for the current user, bound to its key, so that a file
// changed on disk or copied over another key's entry is refused rather than read.
// A write replaces the entry whole or not at all.
class DpapiStore {
public:
    explicit DpapiStore(std::wstring folder);

    // Nothing when the key has no entry. Throws DpapiStoreError when the entry
    // cannot be read or does not unseal.
    std::optional<std::string> read(const std::string &key) const;
    void write(const std::string &key, const std::string &value) const;
    // Removing a missing entry succeeds.
    void remove(const std::string &key) const;

    // The entry's full path; throws DpapiStoreError for a key no file can name.
    std::wstring entryPath(const std::string &key) const;

private:
    std::wstring _folder;
};

} // namespace tovra::win32

#endif
