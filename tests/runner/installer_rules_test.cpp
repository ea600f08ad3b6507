/*
 * Checks functions that need no files, processes or real windows: the rules for installer paths
 * and digest text, the event name and command line of a hand-off, conversion between UTF-8 and
 * UTF-16, and the placing of a window on screen. Where real data flows from one function to the
 * next the tests follow it, as with a nonce turned into a name and the name into parameters. The
 * path style is an argument, so both sets of rules run on one platform.
 */
#include "runner/os/installer_rules.h"
#include "runner/os/text_conversion.h"
#include "runner/os/window_origin.h"

#include <gtest/gtest.h>

namespace tovra::os {
namespace {

struct PathCase {
    std::u16string path;
    PathStyle style;
    bool accepted;
};

TEST(InstallerRules, PathRules)
{
    // The extension must be exactly .exe in lower case and end the path, so a trailing space or a
    // further .sh is refused. The minimum length counts UTF-16 units: /a.exe has 6 and fails,
    // /ab.exe has 7 and passes.
    const PathCase cases[] = {
        {u"C:\\a.exe", PathStyle::Windows, true},
        {u"C:\\Users\\me\\Downloads\\Tovra-Setup.exe", PathStyle::Windows, true},
        {u"C:/a.exe", PathStyle::Windows, false},               // drive must be followed by a backslash
        {u"\\\\server\\share\\a.exe", PathStyle::Windows, false},  // UNC
        {u"C:\\a.EXE", PathStyle::Windows, false},              // upper-case extension
        {u"C:\\a.Exe", PathStyle::Windows, false},
        {u"C:\\\"a.exe", PathStyle::Windows, false},            // double quote
        {u"C:\\.exe", PathStyle::Windows, true},                // 7 units, the shortest possible
        {u"C:\\x.exe ", PathStyle::Windows, false},
        {u"", PathStyle::Windows, false},
        {u"relative\\setup.exe", PathStyle::Windows, false},
        {u"/tmp/a.exe", PathStyle::Posix, true},
        {u"/a.exe", PathStyle::Posix, false},                   // 6 units
        {u"/ab.exe", PathStyle::Posix, true},                   // 7 units
        {u"tmp/a.exe", PathStyle::Posix, false},                // not absolute
        {u"C:\\a.exe", PathStyle::Posix, false},
        {u"/tmp/a.EXE", PathStyle::Posix, false},
        {u"/tmp/\"a.exe", PathStyle::Posix, false},
        {u"/tmp/a.exe.sh", PathStyle::Posix, false},
    };
    for (const PathCase &c : cases) {
        EXPECT_EQ(installerPathAcceptable(c.path, c.style), c.accepted)
            << wideToUtf8(c.path) << (c.style == PathStyle::Windows ? " (windows)" : " (posix)");
    }
}

TEST(InstallerRules, DigestTextAndComparison)
{
    Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // Gives the bytes 0xA0 to 0xBF, so each pair of hex digits starts with a letter and the
        // upper-case copy below really differs.
        digest[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    const std::string lower = lowerHex(digest.data(), digest.size());
    ASSERT_EQ(lower.substr(0, 6), "a0a1a2");
    EXPECT_TRUE(digestTextAcceptable(lower));
    EXPECT_TRUE(digestMatches(digest, lower));

    std::string upper = lower;
    for (char &ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    EXPECT_FALSE(digestTextAcceptable(upper));
    EXPECT_FALSE(digestMatches(digest, upper));
    std::string oneUpper = lower;
    oneUpper[1] = 'A';
    EXPECT_FALSE(digestTextAcceptable(oneUpper));
    std::string notHex = lower;
    notHex[63] = 'g';
    EXPECT_FALSE(digestTextAcceptable(notHex));
    std::string withNul = lower;
    // The string still holds 64 characters, so a length check alone cannot catch the zero byte.
    withNul[20] = '\0';
    EXPECT_FALSE(digestTextAcceptable(withNul));
    EXPECT_FALSE(digestTextAcceptable(lower.substr(0, 63)));
    EXPECT_FALSE(digestTextAcceptable(lower + "0"));
    EXPECT_FALSE(digestTextAcceptable(""));
}

TEST(InstallerRules, EventNameAndParameters)
{
    HandoffNonce nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) {
        nonce[i] = static_cast<std::uint8_t>(i * 17);  // 0x00, 0x11, ... 0xff
    }
    const std::string name = handoffEventName(nonce);
    EXPECT_EQ(name, "Local\\Tovra.Update.00112233445566778899aabbccddeeff");
    nonce[0] = 0x0F;  // high half first
    // The prefix Local\Tovra.Update. is 19 characters long, so index 19 is the first hex digit.
    EXPECT_EQ(handoffEventName(nonce).substr(19, 2), "0f");

    // name was built before nonce[0] changed, so it still begins with 00.
    EXPECT_EQ(installerParameters(4242, name),
              "/NORESTART /CLOSEAPPLICATIONS /TOVRAWAITPID=4242 /TOVRAREADYEVENT="
              "Local\\Tovra.Update.00112233445566778899aabbccddeeff");
    const std::vector<std::string> words = installerArguments(7, "E");
    EXPECT_EQ(words, (std::vector<std::string>{"/NORESTART", "/CLOSEAPPLICATIONS", "/TOVRAWAITPID=7",
                                               "/TOVRAREADYEVENT=E"}));
}

TEST(InstallerRules, WorkingFolderIsThePathUpToItsLastSeparator)
{
    // Either slash counts as a separator, whichever comes last, and it is left out of the result:
    // C:\setup.exe gives C: and a bare file name gives an empty folder.
    EXPECT_EQ(installerWorkingFolder(u"C:\\Users\\me\\setup.exe"), u"C:\\Users\\me");
    EXPECT_EQ(installerWorkingFolder(u"C:\\Users/me\\x/setup.exe"), u"C:\\Users/me\\x");
    EXPECT_EQ(installerWorkingFolder(u"C:\\setup.exe"), u"C:");
    EXPECT_EQ(installerWorkingFolder(u"/tmp/dl/setup.exe"), u"/tmp/dl");
    EXPECT_EQ(installerWorkingFolder(u"setup.exe"), u"");
}

TEST(TextConversion, WideToUtf8RejectsUnpairedSurrogates)
{
    EXPECT_EQ(wideToUtf8(u"Tovra"), "Tovra");
    EXPECT_EQ(wideToUtf8(u"\u043f\u0440\u0438\u0432\u0435\u0442"), "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
    EXPECT_EQ(wideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(wideToUtf8(u""), "");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(wideToUtf8(lone), "");
    const char16_t trailing[] = {u'a', 0xD83D, 0};
    EXPECT_EQ(wideToUtf8(trailing), "");
    const char16_t lowFirst[] = {0xDE00, 0xD83D, 0};
    EXPECT_EQ(wideToUtf8(lowFirst), "");
}

TEST(TextConversion, Utf8ToWideRejectsInvalidSequences)
{
    EXPECT_EQ(utf8ToWide("C:\\a.exe"), u"C:\\a.exe");
    EXPECT_EQ(utf8ToWide("\xF0\x9F\x98\x80"), u"\U0001F600");
    EXPECT_EQ(utf8ToWide("\xD0\xBF"), u"\u043f");
    // Decoding by bits alone would accept several of these: C0 AF gives 2F, ED A0 80 gives D800
    // and F4 90 80 80 gives 110000. An error anywhere also discards the valid text before it, as
    // with abc.
    const char *invalid[] = {
        "\xC0\xAF",          // overlong "/"
        "\xE0\x80\xAF",      // overlong
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "abc\xE2\x82",       // truncated
        "\x80",              // stray continuation
        "\xFF",
        "a\xD0",
    };
    for (const char *text : invalid) {
        EXPECT_EQ(utf8ToWide(text), u"") << text;
    }
}

struct OriginCase {
    WorkArea area;
    WindowOrigin expected;
};

TEST(WindowOrigin, CentresInTheWorkAreaWithoutGoingOutside)
{
    // The expected values follow from a window of 390 by 860: 1920 - 390 = 1530, half is 765, and
    // 1040 - 860 = 180, half is 90. The free space is halved before the area's edge is added, so a
    // left edge of -1921 gives -1921 + 765 = -1156, while halving -1921 - 390 in one step would
    // truncate to -1155. Free space below zero counts as zero.
    const OriginCase cases[] = {
        {{0, 0, 1920, 1040}, {765, 90}},
        {{0, 0, 1181, 1000}, {395, 70}},          // odd free width truncates
        {{0, 0, 1182, 861}, {396, 0}},            // free height 1 -> 0
        {{0, 0, 300, 700}, {0, 0}},               // narrower and lower than the window
        {{100, 50, 300, 700}, {100, 50}},         // clamped to the area's edge, not 0
        {{-1920, 0, 0, 1080}, {-1155, 110}},      // a display left of the primary one
        {{-1921, -5, 0, 1080}, {-1156, 107}},     // negative origin, odd free width 1531
        {{0, 0, 389, 859}, {0, 0}},               // one unit short of the window
        {{0, 0, 0, 0}, {0, 0}},                   // a failed read
    };
    for (const OriginCase &c : cases) {
        EXPECT_EQ(centredWindowOrigin(c.area), c.expected)
            << c.area.left << "," << c.area.top << "," << c.area.right << "," << c.area.bottom;
    }
}

} // namespace
} // namespace tovra::os
