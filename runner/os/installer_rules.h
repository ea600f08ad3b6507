#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::os {

// How the installer's path is judged: on Windows it must name a drive ("C:\..."),
// elsewhere it must be absolute. Every other rule is the same.
enum class PathStyle { Windows, Posix };

#if defined(_WIN32)
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

inline constexpr std::size_t kSha256HexLength = 64;
inline constexpr std::size_t kHashChunkSize = 65536;
inline constexpr std::uint32_t kInstallerWaitLimitMs = 15000;
inline constexpr std::size_t kHandoffRandomBytes = 16;

using Sha256Digest = std::array<std::uint8_t, 32>;
using HandoffNonce = std::array<std::uint8_t, kHandoffRandomBytes>;

// Not empty, no double quote, at least 7 units, a drive (or an absolute path),
// ending in ".exe" exactly in lower case.
bool installerPathAcceptable(std::u16string_view path, PathStyle style = kNativePathStyle);

// The expected digest as received: exactly 64 lower-case hexadecimal digits.
bool digestTextAcceptable(std::string_view digest);

// Lower-case hexadecimal, two digits per byte, high half first.
std::string lowerHex(const std::uint8_t *bytes, std::size_t size);

// Compared byte for byte with the lower-case hex of `actual`: upper-case digits never match.
bool digestMatches(const Sha256Digest &actual, std::string_view expected);

// "Local\Tovra.Update." followed by the nonce in lower-case hex.
std::string handoffEventName(const HandoffNonce &nonce);

// The installer's parameters as separate words, and joined with single spaces
// (the text the Windows shell receives).
std::vector<std::string> installerArguments(std::uint32_t hostProcessId, std::string_view eventName);
std::string installerParameters(std::uint32_t hostProcessId, std::string_view eventName);

// The path up to, not including, its last "\" or "/" (empty when it has neither).
std::u16string installerWorkingFolder(std::u16string_view path);

} // namespace tovra::os
