/*
 * Keeps secrets on disk, one file per key, sealed with the Windows data protection API. Writing
 * appends a digest of key and value, seals the two together with key-dependent entropy, puts a
 * header in front and moves the finished file into place; reading undoes these steps in reverse
 * and returns the value only if each one holds. Reading, writing and removing find the file
 * through the same entryPath, so a change to its naming loses sight of existing entries. Failures
 * are thrown as DpapiStoreError, while a missing entry is an ordinary result.
 */
#include "platform/win32/dpapi_store.h"

#if defined(_WIN32)

#include <windows.h>
#include <bcrypt.h>
#include <dpapi.h>

#include <cstring>
#include <vector>

namespace tovra::win32 {

namespace {

// Stands unsealed at the start of each entry, so a foreign file is refused before unsealing is
// tried. The array has no terminating zero: sizeof gives exactly 8.
constexpr char kMagic[] = {'T', 'O', 'V', 'R', 'A', 'D', 'P', '1'};
// Limits the whole file as read checks it, header and sealing overhead included, not the bare
// value.
constexpr DWORD kMaxEntryBytes = 1 << 20;
constexpr std::size_t kMaxKeyLength = 128;
constexpr wchar_t kSuffix[] = L".sealed";
constexpr wchar_t kTemporarySuffix[] = L".sealed.tmp";

// Takes the error code as an argument because cleanup between the failed call and the throw may
// change what GetLastError returns.
[[noreturn]] void fail(const std::string &what, DWORD error)
{
    throw DpapiStoreError(what + " (Windows error " + std::to_string(error) + ")");
}

// Binds a sealed value to its key: unsealing under another key fails.
std::string entropyOf(const std::string &key) { return "tovra.protected-storage/" + key; }

// The size of a SHA-256 digest. read cuts this many bytes off the end, so it is part of the stored
// format.
constexpr std::size_t kDigestBytes = 32;

// SHA-256 of the key and the value, sealed beside the value: the data protection
// API's own check is the system's business, this one is ours, so that a sealed
// value changed anywhere is refused on every system the client meets.
std::string digestOf(const std::string &key, const std::string &value)
{
    std::string digest(kDigestBytes, '\0');
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        throw DpapiStoreError("SHA-256 is not available");
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    // From here on a failure is only noted in `ok`, so that both handles are released before the
    // single throw below.
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    // The zero byte marks where the key ends. Without it, key "ab" with value "c" and key "a" with
    // value "bc" would both hash "abc".
    const std::string keyPart = key + '\0';
    for (const std::string *part : {&keyPart, &value}) {
        ok = ok && BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char *>(part->data())),
                                                 ULONG(part->size()), 0));
    }
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), ULONG(digest.size()), 0));
    if (hash) {
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) {
        throw DpapiStoreError("SHA-256 is not available");
    }
    return digest;
}

// The blob only points into `bytes`: the string must outlive it and must not be resized meanwhile.
// The const_cast is there because DATA_BLOB has no const form; the calls here use such blobs as
// input only.
DATA_BLOB blobOf(const std::string &bytes)
{
    DATA_BLOB blob;
    blob.cbData = DWORD(bytes.size());
    blob.pbData = reinterpret_cast<BYTE *>(const_cast<char *>(bytes.data()));
    return blob;
}

// Closes a file handle once. INVALID_HANDLE_VALUE, which CreateFileW returns on failure, marks the
// empty state; a null test would miss it.
class Handle {
public:
    explicit Handle(HANDLE handle) : _handle(handle) {}
    ~Handle()
    {
        if (valid()) {
            CloseHandle(_handle);
        }
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    bool valid() const { return _handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return _handle; }
    // Closes now, reporting whether the system took every pending write.
    bool close()
    {
        const bool closed = CloseHandle(_handle) != 0;
        // Cleared even when closing failed, so the destructor does not close the same handle
        // again.
        _handle = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE _handle;
};

// Owns what CryptProtectData/CryptUnprotectData hand back; wipes it before freeing.
class SystemBlob {
public:
    // Starts out null, so the destructor has nothing to free when the API call fails before
    // filling it.
    SystemBlob() { blob = DATA_BLOB{0, nullptr}; }
    ~SystemBlob()
    {
        if (blob.pbData) {
            SecureZeroMemory(blob.pbData, blob.cbData);
            LocalFree(blob.pbData);
        }
    }
    SystemBlob(const SystemBlob &) = delete;
    SystemBlob &operator=(const SystemBlob &) = delete;
    DATA_BLOB blob;
};

void writeWhole(const std::wstring &path, const std::string &bytes)
{
    // CREATE_ALWAYS empties a temporary file that an interrupted write left behind. Share mode 0
    // keeps others from opening the file while it is being written.
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        fail("Cannot create the protected storage entry", GetLastError());
    }
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr) || written != bytes.size()) {
        const DWORD error = GetLastError();
        // Closed before the deletion, which share mode 0 would otherwise refuse.
        file.close();
        DeleteFileW(path.c_str());
        fail("Cannot write the protected storage entry", error);
    }
    if (!FlushFileBuffers(file.get()) || !file.close()) {
        const DWORD error = GetLastError();
        DeleteFileW(path.c_str());
        fail("Cannot flush the protected storage entry", error);
    }
}

// Creates the folder and any missing folder above it.
void makeFolders(const std::wstring &folder)
{
    // The search starts at index 3 to step over a drive root such as "C:\". For "C:\a\b" the first
    // separator found is at index 4, which makes "C:\a"; the next search finds none, so the whole
    // path is made and the loop ends.
    for (std::size_t end = folder.find_first_of(L"\\/", 3); ; end = folder.find_first_of(L"\\/", end + 1)) {
        const std::wstring part = folder.substr(0, end);
        if (!CreateDirectoryW(part.c_str(), nullptr)) {
            const DWORD error = GetLastError();
            // Neither error is final: an upper folder may exist already, or deny creation although
            // the folders below it are usable. The check after the loop decides.
            if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) {
                fail("Cannot create the protected storage folder", error);
            }
        }
        if (end == std::wstring::npos) {
            break;
        }
    }
    // Also catches a plain file with the folder's name, which the loop took for an existing
    // folder.
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        fail("Cannot create the protected storage folder", GetLastError());
    }
}

} // namespace

DpapiStore::DpapiStore(std::wstring folder) : _folder(std::move(folder))
{
    // entryPath adds the separator itself, so "C:\store\\" is kept as "C:\store".
    while (!_folder.empty() && (_folder.back() == L'\\' || _folder.back() == L'/')) {
        _folder.pop_back();
    }
}

std::wstring DpapiStore::entryPath(const std::string &key) const
{
    if (key.empty() || key.size() > kMaxKeyLength) {
        throw DpapiStoreError("A protected storage key must have 1 to 128 characters");
    }
    // File names on Windows ignore case, so capitals are escaped as well: "A" and
    // "a" stay two entries.
    static const wchar_t digits[] = L"0123456789abcdef";
    // The prefix keeps every name clear of the reserved device names (CON, NUL, ...).
    std::wstring name = L"entry.";
    for (const char c : key) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // The percent sign is itself escaped, so two keys cannot share a name, and a slash becomes
        // "%2f", so a key cannot lead to another folder. A dot is kept only after something other
        // than a dot. Key "A.b" gives "entry.%41.b.sealed", while key ".b" gives
        // "entry.%2eb.sealed", because the prefix already ends in a dot.
        if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '_' || byte == '-'
            || (byte == '.' && name.back() != L'.')) {
            name += wchar_t(byte);
        } else {
            name += L'%';
            name += digits[byte >> 4];
            name += digits[byte & 0xf];
        }
    }
    return _folder + L'\\' + name + kSuffix;
}

std::optional<std::string> DpapiStore::read(const std::string &key) const
{
    const std::wstring path = entryPath(key);
    // Other readers may open the entry at the same time, but writing or deleting it is refused
    // until this handle is closed.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        // A missing folder counts as no entry too, since the folder is made only by the first
        // write.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        fail("Cannot open the protected storage entry", error);
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) {
        fail("Cannot read the protected storage entry", GetLastError());
    }
    // Checked before the allocation; the lower bound also guarantees that the header comparison
    // and the substr below have their 8 bytes.
    if (size.QuadPart < LONGLONG(sizeof kMagic) || size.QuadPart > kMaxEntryBytes) {
        throw DpapiStoreError("The protected storage entry is damaged");
    }
    std::string bytes(std::size_t(size.QuadPart), '\0');
    DWORD got = 0;
    if (!ReadFile(file.get(), bytes.data(), DWORD(bytes.size()), &got, nullptr) || got != bytes.size()) {
        fail("Cannot read the protected storage entry", GetLastError());
    }
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        throw DpapiStoreError("The protected storage entry is damaged");
    }
    const std::string sealed = bytes.substr(sizeof kMagic);
    // `sealed` and `entropy` are named locals because the blobs point into them until the call
    // returns.
    DATA_BLOB input = blobOf(sealed);
    const std::string entropy = entropyOf(key);
    DATA_BLOB entropyBlob = blobOf(entropy);
    SystemBlob output;
    if (!CryptUnprotectData(&input, nullptr, &entropyBlob, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output.blob)) {
        fail("The protected storage entry does not unseal for this user; it was changed or belongs elsewhere",
             GetLastError());
    }
    std::string plain(reinterpret_cast<const char *>(output.blob.pbData), output.blob.cbData);
    // The size test comes first so that the subtraction cannot wrap. A 5-byte value unseals to 37
    // bytes: the last 32 are compared with the digest of the key and the first 5. An empty value
    // leaves exactly 32 bytes and is returned as "", distinct from no entry.
    const bool whole = plain.size() >= kDigestBytes
        && plain.compare(plain.size() - kDigestBytes, kDigestBytes,
                         digestOf(key, plain.substr(0, plain.size() - kDigestBytes)))
            == 0;
    if (!whole) {
        SecureZeroMemory(plain.data(), plain.size());
        throw DpapiStoreError("The protected storage entry does not unseal for this user; it was changed or belongs elsewhere");
    }
    plain.resize(plain.size() - kDigestBytes);
    return plain;
}

void DpapiStore::write(const std::string &key, const std::string &value) const
{
    // Comes first, so that an unusable key throws before anything is created on disk.
    const std::wstring path = entryPath(key);
    makeFolders(_folder);
    // The digest goes last, where read expects it; changing the order makes existing entries
    // unreadable.
    std::string plain = value + digestOf(key, value);
    DATA_BLOB input = blobOf(plain);
    const std::string entropy = entropyOf(key);
    DATA_BLOB entropyBlob = blobOf(entropy);
    SystemBlob sealed;
    if (!CryptProtectData(&input, nullptr, &entropyBlob, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sealed.blob)) {
        // Fetched before the wipe and the throw, so that the message names the sealing error.
        const DWORD error = GetLastError();
        SecureZeroMemory(plain.data(), plain.size());
        fail("Cannot seal the protected storage value", error);
    }
    SecureZeroMemory(plain.data(), plain.size());
    std::string bytes(kMagic, sizeof kMagic);
    bytes.append(reinterpret_cast<const char *>(sealed.blob.pbData), sealed.blob.cbData);

    // The old entry stays whole until the new one is on disk.
    const std::wstring temporary = path.substr(0, path.size() - (sizeof kSuffix / sizeof kSuffix[0] - 1)) + kTemporarySuffix;
    // The temporary name swaps the 7 characters of ".sealed" for ".sealed.tmp": "entry.ab.sealed"
    // is first written as "entry.ab.sealed.tmp". It lies in the same folder, so the move below is
    // a rename within one volume.
    writeWhole(temporary, bytes);
    if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(temporary.c_str());
        fail("Cannot replace the protected storage entry", error);
    }
}

void DpapiStore::remove(const std::string &key) const
{
    const std::wstring path = entryPath(key);
    if (!DeleteFileW(path.c_str())) {
        const DWORD error = GetLastError();
        // Either error means that nothing is stored under the key, which is the state the caller
        // asked for.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            fail("Cannot remove the protected storage entry", error);
        }
    }
}

} // namespace tovra::win32

#endif
