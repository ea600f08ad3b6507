/*
 * Checks how a signed update manifest becomes a release, an empty result or an
 * AppUpdateFormatException whose message tells which stage refused it. Most tests begin with a
 * valid release entry, change one thing, wrap it in a payload and sign it with the fixture's key,
 * so that only the changed part can cause the refusal. Signature tests change the envelope after
 * signing instead. The last two tests cover the parsing of the origin and of the public key, the
 * two values a manifest is verified against.
 */
#include "core/updates/app_update_errors.h"
#include "core/updates/app_update_manifest.h"
#include "tests/core/updates/update_signing.h"

#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::testing;
using Json = nlohmann::ordered_json;

namespace {

const QString kOrigin = QStringLiteral("https://updates.example.com");
// Only the form matters here, 64 lower-case hex digits: verifying a manifest does not read the
// installer itself.
const QString kDigest = QString(64, QLatin1Char('a'));

// Turns the outcome into text, so that acceptance and each refusal can be compared in the same
// way. Other exception types are not caught and fail the test.
QString failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const AppUpdateFormatException &e) {
        return e.message;
    }
    return QStringLiteral("(accepted)");
}

class ManifestTest : public ::testing::Test {
protected:
    UpdateSigningKey key;
    // The parsed origin is dereferenced unchecked, so kOrigin has to stay one that parse accepts.
    AppUpdateOrigin origin = *AppUpdateOrigin::parse(kOrigin);

    Json entry() const { return releaseEntry(kOrigin, QStringLiteral("1.0.6"), 11, kDigest, 1000); }
    // The returned release is dropped, so "(accepted)" also covers a manifest with no release for
    // this platform. Tests that care about the difference call verifyUpdateManifest themselves.
    QString verdict(const QByteArray &body) const
    {
        return failureOf([&] { verifyUpdateManifest(body, key.publicKey(), origin); });
    }
};

TEST_F(ManifestTest, AValidManifestGivesItsRelease)
{
    const std::optional<AppUpdateRelease> release =
        verifyUpdateManifest(key.envelope(payloadWith(entry())), key.publicKey(), origin);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, QStringLiteral("1.0.6"));
    EXPECT_EQ(release->build, 11);
    EXPECT_EQ(release->bytes, 1000);
    EXPECT_EQ(release->sha256, kDigest);
    // Version and build appear twice in the address, as the folder 1.0.6-11 and within the file
    // name; the field rules further down refuse either one when it differs.
    EXPECT_EQ(release->url.toString(),
              QStringLiteral("https://updates.example.com/app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe"));
    EXPECT_EQ(release->notesRu, QStringLiteral("Исправления"));
    EXPECT_EQ(release->notesEn, QStringLiteral("Fixes"));
}

TEST_F(ManifestTest, TheSignatureCoversTheExactPayloadBytesAndTheKey)
{
    const QByteArray payload = payloadWith(entry());
    Json envelope = Json::parse(key.envelope(payload).toStdString());

    // The same JSON with other spacing, under the original signature.
    Json respaced = envelope;
    // ordered_json keeps the order of the keys, so the spacing is all that differs. A verifier
    // that parsed and rewrote the payload before checking the signature would wrongly accept it.
    respaced["payload"] = QByteArray::fromStdString(Json::parse(payload.toStdString()).dump(2)).toBase64().toStdString();
    EXPECT_EQ(verdict(QByteArray::fromStdString(respaced.dump())), QStringLiteral("Update signature verification failed"));

    QByteArray signature = QByteArray::fromBase64(QByteArray::fromStdString(envelope["signature"].get<std::string>()));
    // Flips the lowest bit of one byte. The result is encoded again, so the Base64 stays valid and
    // the refusal comes from the signature check.
    signature[10] = char(signature[10] ^ 0x01);
    Json flipped = envelope;
    flipped["signature"] = signature.toBase64().toStdString();
    EXPECT_EQ(verdict(QByteArray::fromStdString(flipped.dump())), QStringLiteral("Update signature verification failed"));

    Json shortSignature = envelope;
    // A signature of 63 bytes must give the ordinary verification failure, not an error of its
    // own.
    shortSignature["signature"] = signature.left(63).toBase64().toStdString();
    EXPECT_EQ(verdict(QByteArray::fromStdString(shortSignature.dump())), QStringLiteral("Update signature verification failed"));

    UpdateSigningKey other;
    EXPECT_EQ(failureOf([&] { verifyUpdateManifest(key.envelope(payload), other.publicKey(), origin); }),
              QStringLiteral("Update signature verification failed"));
    // A key of the wrong length is refused with the size message, before the signature has a say.
    // Both directions are tried, cut to 31 bytes and one byte too long.
    EXPECT_EQ(failureOf([&] { verifyUpdateManifest(key.envelope(payload), key.publicKey().left(31), origin); }),
              QStringLiteral("Invalid update manifest size/key"));
    EXPECT_EQ(failureOf([&] { verifyUpdateManifest(key.envelope(payload), key.publicKey() + "x", origin); }),
              QStringLiteral("Invalid update manifest size/key"));
}

TEST_F(ManifestTest, EnvelopeAndSizeLimits)
{
    const QByteArray good = key.envelope(payloadWith(entry()));
    // Padding with spaces keeps the JSON valid: exactly 65,536 bytes is still verified.
    QByteArray padded = good + QByteArray(kMaxUpdateManifestBytes - good.size(), ' ');
    EXPECT_EQ(verdict(padded), QStringLiteral("(accepted)"));
    // One space more, 65,537 bytes, is over the limit although the JSON and its signature are
    // unchanged.
    EXPECT_EQ(verdict(padded + ' '), QStringLiteral("Invalid update manifest size/key"));

    Json big = entry();
    // The notes alone use up the whole payload allowance, so the JSON around them takes the
    // payload over it.
    big["notesEn"] = std::string(kMaxUpdatePayloadBytes, 'x');
    const QByteArray bigPayload = payloadWith(big);
    ASSERT_GT(bigPayload.size(), kMaxUpdatePayloadBytes);
    // In Base64 an oversized payload never fits the body's cap, so the body check catches it first.
    EXPECT_EQ(verdict(key.envelope(bigPayload)), QStringLiteral("Invalid update manifest size/key"));

    EXPECT_EQ(verdict("[1]"), QStringLiteral("Invalid update envelope"));
    EXPECT_EQ(verdict(R"({"payload":"e30=","signature":5})"), QStringLiteral("Invalid update envelope"));
    // The exclamation mark is outside the Base64 alphabet. Qt's default decoding skips such
    // characters, so this case needs strict decoding to be refused with this message.
    EXPECT_EQ(verdict(R"({"payload":"e30=!","signature":"e30="})"), QStringLiteral("Invalid Base64 in update manifest"));
    // The byte 0xff cannot occur in UTF-8, and it is reported as such rather than as a JSON error.
    EXPECT_EQ(verdict("{\"payload\":\"\xff\"}"), QStringLiteral("Malformed UTF-8 in update manifest"));
    // The wording for malformed JSON is left open, but it must still arrive as an
    // AppUpdateFormatException, the one type failureOf catches.
    EXPECT_NE(verdict("{not json"), QStringLiteral("(accepted)"));
}

TEST_F(ManifestTest, PayloadShapeAndPlatformEntry)
{
    // Signs whatever it is given, so the refusals below come from the payload's shape and not from
    // the signature. A braced list of pairs that begin with a text becomes a JSON object.
    auto signedPayload = [&](const Json &payload) { return key.envelope(QByteArray::fromStdString(payload.dump())); };
    EXPECT_EQ(verdict(signedPayload({{"schemaVersion", 2}, {"platforms", Json::object()}})),
              QStringLiteral("Invalid signed update payload"));
    // The text "1" does not pass for the number 1.
    EXPECT_EQ(verdict(signedPayload({{"schemaVersion", "1"}, {"platforms", Json::object()}})),
              QStringLiteral("Invalid signed update payload"));
    EXPECT_EQ(verdict(signedPayload({{"schemaVersion", 1}, {"platforms", Json::array()}})),
              QStringLiteral("Invalid signed update payload"));
    EXPECT_EQ(verdict(signedPayload({{"schemaVersion", 1}, {"platforms", {{"windows-x64", Json::array()}}}})),
              QStringLiteral("Invalid release"));

    const Json none = {{"schemaVersion", 1}, {"platforms", {{"macos", entry()}}}};
    // A platform that is absent or null is no error: the result is empty. An exception here would
    // fail the test.
    EXPECT_FALSE(verifyUpdateManifest(signedPayload(none), key.publicKey(), origin));
    const Json null = {{"schemaVersion", 1}, {"platforms", {{"windows-x64", nullptr}}}};
    EXPECT_FALSE(verifyUpdateManifest(signedPayload(null), key.publicKey(), origin));
}

TEST_F(ManifestTest, EveryFieldRuleRejectsTheRelease)
{
    const std::string base = "https://updates.example.com/app-updates/releases/1.0.6-11/";
    struct Case {
        const char *name;
        // Changes one field of a fresh entry. The lambdas that capture by reference use base,
        // which therefore has to outlive the table.
        std::function<void(Json &)> change;
        bool accepted;
    };
    // Limits are tried on both sides where it matters: 500 MiB is 500 * 1024 * 1024 = 524,288,000
    // bytes and passes, one byte more does not. The final newlines are there because a "$" in a
    // regular expression also matches before one. An explicit :443 and an upper-case host name the
    // same origin and pass, while the path is compared with its case. Notes that are too long or
    // not a text do not cost the release.
    const std::vector<Case> cases = {
        {"version with a final newline", [](Json &e) { e["version"] = "1.0.6\n"; }, false},
        {"version with two groups", [](Json &e) { e["version"] = "1.0"; }, false},
        {"version with Arabic-Indic digits", [](Json &e) { e["version"] = "1.0.\u0666"; }, false},
        {"version not a text", [](Json &e) { e["version"] = 106; }, false},
        {"build 0", [](Json &e) { e["build"] = 0; }, false},
        {"build over the limit", [](Json &e) { e["build"] = 2100000001; }, false},
        {"build as 11.0", [](Json &e) { e["build"] = 11.0; }, false},
        {"build as text", [](Json &e) { e["build"] = "11"; }, false},
        {"bytes 0", [](Json &e) { e["bytes"] = 0; }, false},
        {"bytes over 500 MiB", [](Json &e) { e["bytes"] = 524288001; }, false},
        {"bytes at 500 MiB", [](Json &e) { e["bytes"] = 524288000; }, true},
        {"upper-case digest", [](Json &e) { e["sha256"] = std::string(64, 'A'); }, false},
        {"digest of 63", [](Json &e) { e["sha256"] = std::string(63, 'a'); }, false},
        {"digest with a final newline", [](Json &e) { e["sha256"] = std::string(64, 'a') + "\n"; }, false},
        {"url missing", [](Json &e) { e.erase("url"); }, false},
        {"url not a text", [](Json &e) { e["url"] = 5; }, false},
        {"url with a query", [&](Json &e) { e["url"] = base + "Tovra-Setup-1.0.6-11.exe?x=1"; }, false},
        {"url with an empty query", [&](Json &e) { e["url"] = base + "Tovra-Setup-1.0.6-11.exe?"; }, false},
        {"url with a fragment", [&](Json &e) { e["url"] = base + "Tovra-Setup-1.0.6-11.exe#x"; }, false},
        {"url on another host",
         [](Json &e) { e["url"] = "https://evil.example.com/app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe"; }, false},
        {"url with a trailing-dot host",
         [](Json &e) { e["url"] = "https://updates.example.com./app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe"; }, false},
        {"url on port 8443",
         [](Json &e) { e["url"] = "https://updates.example.com:8443/app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe"; }, false},
        {"url with an explicit :443",
         [](Json &e) { e["url"] = "https://updates.example.com:443/app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe"; }, true},
        {"url with an upper-case host",
         [](Json &e) { e["url"] = "https://UPDATES.example.com/app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe"; }, true},
        {"url over http",
         [](Json &e) { e["url"] = "http://updates.example.com/app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe"; }, false},
        {"url with user information",
         [](Json &e) { e["url"] = "https://a:b@updates.example.com/app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe"; }, false},
        {"url with an empty user information",
         [](Json &e) { e["url"] = "https://@updates.example.com/app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe"; }, false},
        {"url of another build", [&](Json &e) { e["url"] = base + "Tovra-Setup-1.0.6-12.exe"; }, false},
        {"url of another build folder",
         [](Json &e) { e["url"] = "https://updates.example.com/app-updates/releases/1.0.6-12/Tovra-Setup-1.0.6-11.exe"; }, false},
        {"url with a dot segment",
         [](Json &e) { e["url"] = "https://updates.example.com/app-updates/releases/x/../1.0.6-11/Tovra-Setup-1.0.6-11.exe"; }, false},
        {"url with a final newline", [&](Json &e) { e["url"] = base + "Tovra-Setup-1.0.6-11.exe\n"; }, false},
        {"url with upper-case .EXE", [&](Json &e) { e["url"] = base + "Tovra-Setup-1.0.6-11.EXE"; }, false},
        {"notes of 4,001 characters are dropped", [](Json &e) { e["notesRu"] = std::string(4001, 'x'); }, true},
        {"notes not a text are dropped", [](Json &e) { e["notesEn"] = 5; }, true},
    };
    for (const Case &c : cases) {
        Json changed = entry();
        c.change(changed);
        // Signed after the change, so the signature holds and only the field rule can refuse.
        const QString result = verdict(key.envelope(payloadWith(changed)));
        EXPECT_EQ(result, c.accepted ? QStringLiteral("(accepted)") : QStringLiteral("Invalid update release")) << c.name;
    }

    Json longNotes = entry();
    longNotes["notesRu"] = std::string(4001, 'x');
    longNotes["notesEn"] = std::string(4000, 'y');
    const auto release = verifyUpdateManifest(key.envelope(payloadWith(longNotes)), key.publicKey(), origin);
    ASSERT_TRUE(release);
    // The two notes are judged separately: 4,001 characters empty the Russian one, while the
    // English one with 4,000 is kept whole.
    EXPECT_TRUE(release->notesRu.isEmpty());
    EXPECT_EQ(release->notesEn.size(), 4000);
}

TEST(AppUpdateOriginTest, OnlyHttpsOrLoopbackOriginsAreAccepted)
{
    EXPECT_EQ(AppUpdateOrigin::parse(QStringLiteral("https://Updates.Example.com:443/"))->text(),
              QStringLiteral("https://updates.example.com"));
    EXPECT_EQ(AppUpdateOrigin::parse(QStringLiteral("http://127.0.0.1:18480"))->port(), 18480);
    EXPECT_FALSE(AppUpdateOrigin::parse(QStringLiteral("http://updates.example.com")));
    EXPECT_FALSE(AppUpdateOrigin::parse(QStringLiteral("https://updates.example.com/base")));
    EXPECT_FALSE(AppUpdateOrigin::parse(QStringLiteral("https://user@updates.example.com")));
    EXPECT_FALSE(AppUpdateOrigin::parse(QStringLiteral("ftp://updates.example.com")));
}

TEST(AppUpdatePublicKeyTest, Base64AndHexFormsDecodeToTheSameKey)
{
    const QByteArray raw = QByteArray::fromHex("7da53df0fa882b9ec73aa19d5e5f2f2c3d999fc14f4c77e77e379eaec3839939");
    // The 64 hex digits are also valid Base64 and would decode to 48 bytes that way, so the hex
    // form has to be told apart first.
    EXPECT_EQ(decodeUpdatePublicKey(QString::fromLatin1(raw.toHex())), raw);
    EXPECT_EQ(decodeUpdatePublicKey(QString::fromLatin1(raw.toBase64())), raw);
    // Text that is no key may decode to some bytes, but not to 32, the length a usable key has.
    EXPECT_NE(decodeUpdatePublicKey(QStringLiteral("not a key")).size(), 32);
}

} // namespace
