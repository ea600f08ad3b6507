// The DPAPI-sealed protected storage against the real data protection API. Built
// with mingw-w64 and run under Wine (see tests/support/standins/CMakeLists.txt); the
// Linux test build sees an empty file.
#if defined(_WIN32)

#include "platform/win32/dpapi_store.h"

#include "tests/support/win32_checks.h"

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using tovra::win32::DpapiStore;
using tovra::win32::DpapiStoreError;

namespace {

// Exercises the sealed store through real files, with each case working in a StoreFolder of its
// own that cleans up after itself. The cases write and read through the store, and go around it
// with fileBytes and putFileBytes to see or alter what lies on disk. A missing entry must read as
// no value, while a damaged one must throw DpapiStoreError, which refused turns into a bool. The
// main function hands the cases to the shared runner and returns its result.
#define EXPECT(condition) CHECK(condition)

// A store in a folder of its own under the temporary folder; the folder does not
// exist until the first write, as on a first start, nor does its parent.
struct StoreFolder {
    // Joins the process id and a counter, so runs side by side and folders within one run stay
    // apart: process 412 gets names ending in 412-1, then 412-2. GetTempPathW ends its path with a
    // backslash, so none is added.
    static std::wstring freshPath()
    {
        wchar_t base[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, base);
        static int serial = 0;
        return std::wstring(base) + L"tovra-dpapi-test-" + std::to_wstring(GetCurrentProcessId()) + L"-"
            + std::to_wstring(++serial);
    }
    // Works from the inside out, because RemoveDirectoryW removes only empty folders: first the
    // files, then the store's folder, then its parent.
    ~StoreFolder()
    {
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                // The search also returns "." and "..", on which DeleteFileW just fails, so they
                // need no filter here.
                DeleteFileW((path + L"\\" + found.cFileName).c_str());
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        RemoveDirectoryW(path.c_str());
        RemoveDirectoryW(parent.c_str());
    }
    // Gives an empty list when the folder does not exist. Subfolders, "." and ".." are left out,
    // so the size is the number of files.
    std::vector<std::wstring> files() const
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                    names.push_back(found.cFileName);
                }
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        return names;
    }
    // Members are initialised in the order declared: path needs parent, and store needs path. Keep
    // this order.
    std::wstring parent = freshPath();
    std::wstring path = parent + L"\\Tovra";
    DpapiStore store{path};
};

// Binary mode keeps the bytes exact, with no line-end translation. A file that cannot be opened
// gives an empty string.
std::string fileBytes(const std::wstring &path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Replaces the whole content, so a shorter text leaves no tail of the old entry behind.
void putFileBytes(const std::wstring &path, const std::string &bytes)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Only the store's own error counts as a refusal; an exception of another type passes on to the
// caller.
bool refused(const std::function<void()> &call)
{
    try {
        call();
    } catch (const DpapiStoreError &) {
        return true;
    }
    return false;
}

void valuesRoundTripAndRemovalLeavesNothing()
{
    StoreFolder folder;
    const std::string key = "tovra.backend.access_token.v1";
    // Read before the first write, when not even the folder exists: the answer is no value, not an
    // error.
    EXPECT(!folder.store.read(key).has_value());
    folder.store.remove(key); // nothing there yet: still fine

    // The explicit length 8 covers four letters, the NUL and three letters; without it the string
    // would end at "with".
    const std::string values[] = {"eyJhbGciOi.first", std::string("with\0nul", 8), "", "\xd0\x9f\xd1\x80\xd0\xb8"};
    for (const std::string &value : values) {
        folder.store.write(key, value);
        const auto back = folder.store.read(key);
        EXPECT(back.has_value() && *back == value);
    }
    // One entry per key; no temporary file is left beside it.
    folder.store.write("tovra.backend.refresh_token.v1", "refresh");
    // Four writes under the first key and one under the second must leave two files, so a rewrite
    // replaces its entry.
    EXPECT(folder.files().size() == 2);
    EXPECT(folder.store.read("tovra.backend.refresh_token.v1").value_or("") == "refresh");

    folder.store.remove(key);
    EXPECT(!folder.store.read(key).has_value());
    EXPECT(folder.store.read("tovra.backend.refresh_token.v1").value_or("") == "refresh");
    EXPECT(folder.files().size() == 1);
}

void theFileHoldsNoValueInTheClear()
{
    StoreFolder folder;
    const std::string secret = "refresh-token-7f3a9c1e55d2";
    folder.store.write("tovra.backend.refresh_token.v1", secret);
    const std::string onDisk = fileBytes(folder.store.entryPath("tovra.backend.refresh_token.v1"));
    EXPECT(onDisk.size() > secret.size());
    EXPECT(onDisk.find(secret) == std::string::npos);
    // Looks for a piece of the secret as well, so a value split up or only partly sealed would
    // still be noticed.
    EXPECT(onDisk.find("7f3a9c1e") == std::string::npos);
}

void anEntryChangedOnDiskIsRefusedAndKeptAsItWas()
{
    const std::string key = "tovra.backend.access_token.v1";
    const struct {
        const char *name;
        // Gets the bytes of the entry under test and those of a second key's entry, and returns
        // what to put in the first one's file.
        std::function<std::string(const std::string &sealed, const std::string &otherKeysEntry)> change;
    } changes[] = {
        {"one byte of the sealed value flipped",
         [](const std::string &sealed, const std::string &) {
             std::string changed = sealed;
             // XOR with 1 changes the byte whatever it held, so the altered entry can never equal
             // the original.
             changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x01);
             return changed;
         }},
        {"last byte flipped",
         [](const std::string &sealed, const std::string &) {
             std::string changed = sealed;
             changed.back() = char(changed.back() ^ 0x80);
             return changed;
         }},
        {"cut short", [](const std::string &sealed, const std::string &) { return sealed.substr(0, sealed.size() - 9); }},
        {"header only", [](const std::string &sealed, const std::string &) { return sealed.substr(0, 8); }},
        {"header changed",
         [](const std::string &sealed, const std::string &) { return std::string("XXXXXXXX") + sealed.substr(8); }},
        {"empty file", [](const std::string &, const std::string &) { return std::string(); }},
        {"another key's entry copied over it",
         [](const std::string &, const std::string &otherKeysEntry) { return otherKeysEntry; }},
    };
    for (const auto &change : changes) {
        StoreFolder folder;
        folder.store.write(key, "access-token-value");
        // Supplies an entry that is itself intact. Copied over the first one, it must still be
        // refused, so a valid seal is not enough: the entry has to belong to the key being read.
        folder.store.write("tovra.backend.refresh_token.v1", "refresh-token-value");
        const std::wstring path = folder.store.entryPath(key);
        const std::string changed =
            change.change(fileBytes(path), fileBytes(folder.store.entryPath("tovra.backend.refresh_token.v1")));
        putFileBytes(path, changed);

        // The value read is dropped; what counts is whether the read threw.
        const bool wasRefused = refused([&] { folder.store.read(key); });
        // The checks below are the same for every change, so the name printed here tells which one
        // got through.
        if (!wasRefused) {
            std::printf("  (%s)\n", change.name);
        }
        EXPECT(wasRefused);
        EXPECT(fileBytes(path) == changed); // reported, never silently replaced
    }
}

void keysNameFilesInsideTheFolderOnly()
{
    StoreFolder folder;
    // Windows file names ignore case: these stay two entries.
    folder.store.write("Token", "upper");
    folder.store.write("token", "lower");
    EXPECT(folder.store.read("Token").value_or("") == "upper");
    EXPECT(folder.store.read("token").value_or("") == "lower");

    // Keys that would climb out of the folder, name a drive or stream, or hit a reserved device
    // name if used directly as file names. They are valid keys all the same, and must store and
    // read back.
    for (const std::string key : {"..\\outside", "../outside", "C:\\outside", "a:b", "..", "con"}) {
        folder.store.write(key, "kept inside");
        EXPECT(folder.store.read(key).value_or("") == "kept inside");
        const std::wstring path = folder.store.entryPath(key);
        // Skips the folder and the backslash after it, leaving the part the store derived from the
        // key.
        const std::wstring name = path.substr(folder.path.size() + 1);
        EXPECT(path.compare(0, folder.path.size() + 1, folder.path + L"\\") == 0);
        // A separator left in the name would lead into another folder, and a colon would name a
        // stream of a file.
        EXPECT(name.find_first_of(L"\\/:") == std::wstring::npos);
    }
    EXPECT(refused([&] { folder.store.write("", "x"); }));
    // The key is checked on reading too: one of 129 characters is refused, not reported as a
    // missing entry.
    EXPECT(refused([&] { folder.store.read(std::string(129, 'k')); }));
}

} // namespace

int main()
{
    // Each case makes its own folders, so the order here does not matter. A new case runs only
    // once it is listed.
    const tovra::win32_checks::Case cases[] = {
        {"valuesRoundTripAndRemovalLeavesNothing", valuesRoundTripAndRemovalLeavesNothing},
        {"theFileHoldsNoValueInTheClear", theFileHoldsNoValueInTheClear},
        {"anEntryChangedOnDiskIsRefusedAndKeptAsItWas", anEntryChangedOnDiskIsRefusedAndKeptAsItWas},
        {"keysNameFilesInsideTheFolderOnly", keysNameFilesInsideTheFolderOnly},
    };
    return tovra::win32_checks::runCases(cases);
}

#else
// Nothing to run on this system.
#endif
