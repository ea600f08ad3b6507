/*
 * Holds the text rules of the installer hand-off, free of system calls: which paths and digests
 * are accepted, and how the event name, arguments and working folder are built. lowerHex serves
 * both the digest comparison and the event name. The functions keep no state, so they can be
 * called in any order.
 */
#include "runner/os/installer_rules.h"

namespace tovra::os {

bool installerPathAcceptable(std::u16string_view path, PathStyle style)
{
    // The minimum of 7 also keeps the fixed indexes and the size() - 4 below in range. The
    // shortest Windows path to pass is C:\.exe, exactly 7 units.
    if (path.empty() || path.find(u'"') != std::u16string_view::npos || path.size() < 7) {
        return false;
    }
    if (style == PathStyle::Windows) {
        if (path[1] != u':' || path[2] != u'\\') {
            return false;
        }
    } else if (path[0] != u'/') {
        return false;
    }
    return path.substr(path.size() - 4) == u".exe";
}

bool digestTextAcceptable(std::string_view digest)
{
    // Only the form the comparison can match, so that no other text costs an open and a hash.
    if (digest.size() != kSha256HexLength) {
        return false;
    }
    for (const char ch : digest) {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string lowerHex(const std::uint8_t *bytes, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The byte 0x3A gives '3' from the high half, then 'a' from the low half.
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

bool digestMatches(const Sha256Digest &actual, std::string_view expected)
{
    return lowerHex(actual.data(), actual.size()) == expected;
}

std::string handoffEventName(const HandoffNonce &nonce)
{
    // 16 nonce bytes become 32 digits, so each name has 51 characters.
    return "Local\\Tovra.Update." + lowerHex(nonce.data(), nonce.size());
}

std::vector<std::string> installerArguments(std::uint32_t hostProcessId, std::string_view eventName)
{
    return {"/NORESTART", "/CLOSEAPPLICATIONS", "/TOVRAWAITPID=" + std::to_string(hostProcessId),
            "/TOVRAREADYEVENT=" + std::string(eventName)};
}

std::string installerParameters(std::uint32_t hostProcessId, std::string_view eventName)
{
    // The words are joined without quoting, which works as long as eventName has no space;
    // handoffEventName adds none.
    std::string text;
    for (const std::string &word : installerArguments(hostProcessId, eventName)) {
        if (!text.empty()) {
            text.push_back(' ');
        }
        text += word;
    }
    return text;
}

std::u16string installerWorkingFolder(std::u16string_view path)
{
    // Both separators count, so C:\a/b.exe is cut at the slash and gives C:\a.
    const std::size_t cut = path.find_last_of(u"\\/");
    if (cut == std::u16string_view::npos) {
        return {};
    }
    return std::u16string(path.substr(0, cut));
}

} // namespace tovra::os
