/*
 * Checks that registered secrets are found in files and raw bytes, in plain or encoded form, and
 * that a finding gives the file and kind without repeating the secret. Each check calls scan() for
 * a new scanner holding the same three secrets, so no state passes between tests. The
 * parameterized test hides one form in a nested file next to a harmless one and scans the folder.
 * The other tests cover file lists, absent paths, bytes in memory and a secret too short to
 * register.
 */
#include "tests/support/secret_scan.h"

#include "tests/support/temp_dir.h"

#include <QUrl>

#include <gtest/gtest-spi.h>

namespace tovra::testing {
namespace {

const QString kToken = QStringLiteral("eyJhbGciOi.token-7f3a9c.signature");
// The quotes, spaces and slash make the encoded forms differ from the plain text: JSON writes \"
// for a quote, percent-encoding writes %20 for a space and %2F for the slash.
const QString kPassword = QStringLiteral("correct horse \"battery\" staple/1");
const QString kWireGuard = QStringLiteral("[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
                                          "Address = 10.8.0.2/32\nMTU = 1280\n");

SecretScan scan()
{
    SecretScan scan;
    scan.add(QStringLiteral("access token"), kToken)
        .add(QStringLiteral("password"), kPassword)
        .addConfiguration(QStringLiteral("WireGuard configuration"), kWireGuard);
    return scan;
}

struct FormCase {
    const char *name;
    QByteArray written;
    QString kind; // empty: nothing to find
};

class SecretScanFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(SecretScanFormTest, FindsEachFormAndNamesOnlyFileAndKind)
{
    const FormCase &c = GetParam();
    TempDir folder;
    // Two folders down, so a scan of the top folder alone would miss it.
    folder.writeFile(QStringLiteral("runtime/deep/client.log"), "2026-01-01 start\n" + c.written + "\nend\n");
    folder.writeFile(QStringLiteral("other.log"), "nothing here\n");

    const ::testing::AssertionResult result = scan().folderIsClean(folder.path());
    if (c.kind.isEmpty()) {
        EXPECT_TRUE(result);
        return;
    }
    ASSERT_FALSE(result);
    const QString message = QString::fromStdString(result.message());
    EXPECT_TRUE(message.contains(QStringLiteral("runtime/deep/client.log"))) << result.message();
    EXPECT_TRUE(message.contains(c.kind)) << result.message();
    EXPECT_FALSE(message.contains(QStringLiteral("other.log"))) << result.message();
    // The start of the private key is enough here, so a finding that quotes it shortened fails
    // too.
    for (const QString &secret : {kToken, kPassword, QStringLiteral("yAnz5TF")}) {
        EXPECT_FALSE(message.contains(secret)) << "the finding repeats the secret";
    }
}

// The utf16 case passes the string's memory as bytes, two per code unit, hence size() * 2. Case
// names become test names, so they hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Forms, SecretScanFormTest,
    ::testing::Values(FormCase{"plain", kToken.toUtf8(), QStringLiteral("access token")},
                      FormCase{"jsonEscaped", R"({"p":"correct horse \"battery\" staple/1"})",
                               QStringLiteral("password")},
                      FormCase{"percentEncoded", QUrl::toPercentEncoding(kPassword), QStringLiteral("password")},
                      FormCase{"base64", kToken.toUtf8().toBase64(), QStringLiteral("access token")},
                      FormCase{"utf16",
                               QByteArray(reinterpret_cast<const char *>(kToken.utf16()), kToken.size() * 2),
                               QStringLiteral("access token")},
                      FormCase{"configurationKeyAlone", "key=yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=",
                               QStringLiteral("WireGuard configuration (PrivateKey)")},
                      FormCase{"shortConfigurationValuesAreNoSecret", "Address = 10.8.0.2/32 MTU = 1280", QString()},
                      FormCase{"clean", "connected protocol=WIREGUARD", QString()}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SecretScanTest, ListedFilesAndCaughtBytes)
{
    TempDir folder;
    const QString dirty = folder.writeFile(QStringLiteral("a.txt"), kToken.toUtf8());
    const QString clean = folder.writeFile(QStringLiteral("b.txt"), "fine");
    // A listed file that does not exist counts as clean.
    EXPECT_TRUE(scan().filesAreClean({clean, folder.filePath(QStringLiteral("missing.txt"))}));
    EXPECT_FALSE(scan().filesAreClean({clean, dirty}));
    EXPECT_TRUE(scan().folderIsClean(folder.filePath(QStringLiteral("no-such-folder"))));
    // The password comes first in the bytes but second in the result, so the kinds do not follow
    // their position in the data.
    EXPECT_EQ(scan().kindsIn("x" + kPassword.toUtf8() + kToken.toUtf8()),
              (QStringList{QStringLiteral("access token"), QStringLiteral("password")}));
    EXPECT_FALSE(scan().bytesAreClean(QStringLiteral("standard output"), kToken.toUtf8()));
}

TEST(SecretScanTest, ASecretTooShortToScanForFailsTheTest)
{
    // The macro passes only if add() itself reports a single non-fatal failure containing this
    // text.
    EXPECT_NONFATAL_FAILURE(SecretScan().add(QStringLiteral("e-mail code"), QStringLiteral("1234")),
                            "e-mail code is too short");
}

} // namespace
} // namespace tovra::testing
