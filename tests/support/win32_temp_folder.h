#pragma once

// A fresh folder under the user's temporary folder for the Win32 test programs that
// run under Wine; it goes, with the files in it, when the test ends.

#include <windows.h>

#include <string>

namespace tovra::win32_checks {

class TempFolder {
public:
    explicit TempFolder(const wchar_t *prefix)
    {
        wchar_t base[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, base);
        static int serial = 0;
        _path = std::wstring(base) + prefix + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
        CreateDirectoryW(_path.c_str(), nullptr);
    }
    ~TempFolder()
    {
        WIN32_FIND_DATAW entry{};
        const HANDLE find = FindFirstFileW((_path + L"\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                    DeleteFileW((_path + L"\\" + entry.cFileName).c_str());
                }
            } while (FindNextFileW(find, &entry));
            FindClose(find);
        }
        RemoveDirectoryW(_path.c_str());
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::wstring &path() const { return _path; }
    std::wstring file(const std::wstring &name) const { return _path + L"\\" + name; }

private:
    std::wstring _path;
};

} // namespace tovra::win32_checks
