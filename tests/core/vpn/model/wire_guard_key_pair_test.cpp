/*
 * Checks which key pairs WireGuardKeyPair::validated accepts and how it refuses the others. One
 * fixed pair passes once its surrounding whitespace is trimmed, and a table of bad pairs must each
 * raise a VpnClientException that names the failing key without quoting the private one. The last
 * test runs the same kind of keys through isCanonicalWireGuardKey and the installed wg program and
 * expects the same verdict from both.
 */
#include "core/vpn/model/wire_guard_key_pair.h"

#include "core/vpn/model/vpn_connection_types.h"
#include "engine/async/run_sync.h"
#include "platform/qt_process_runner.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

namespace tovra {
namespace {

const QString kPrivate = QStringLiteral("cHJpdmF0ZS1rZXktb2YtdGhlLWNsaWVudC0zMmJ5dGU=");
// Rich in + and / on purpose: the UrlSafeAlphabet case below is this text with - and _ in their
// place, so only the alphabet differs.
const QString kPublic = QStringLiteral("+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+/8=");

TEST(WireGuardKeyPairTest, TwoKeysOf32BytesAreTrimmedAndKept)
{
    const WireGuardKeyPair pair = WireGuardKeyPair::validated(QStringLiteral("  ") + kPrivate + QStringLiteral("\n"),
                                                              QStringLiteral("\t") + kPublic);
    EXPECT_EQ(pair.privateKey, kPrivate);
    EXPECT_EQ(pair.publicKey, kPublic);
}

struct BadKeyCase {
    const char *name;
    QString privateKey;
    QString publicKey;
    // The word expected in the error message, "private" or "public".
    QString which;
};

void PrintTo(const BadKeyCase &c, std::ostream *out) { *out << c.name; }

class WireGuardKeyPairRefusalTest : public ::testing::TestWithParam<BadKeyCase> {};

TEST_P(WireGuardKeyPairRefusalTest, NamesTheKeyThatIsNotStandardBase64Of32Bytes)
{
    const BadKeyCase &c = GetParam();
    try {
        WireGuardKeyPair::validated(c.privateKey, c.publicKey);
        // Without this, a pair that validated accepts would leave the test with nothing checked
        // and passing.
        FAIL() << "accepted";
    } catch (const VpnClientException &error) {
        EXPECT_EQ(error.code(), QStringLiteral("VPN_WIREGUARD_KEY_INVALID"));
        EXPECT_EQ(error.message(), QStringLiteral("The generated WireGuard ") + c.which + QStringLiteral(" key is invalid"));
        // An empty key has an empty left(10), which every string contains, so the check would fail
        // without this guard.
        if (c.privateKey.size() >= 10) {
            EXPECT_FALSE(QString::fromUtf8(error.what()).contains(c.privateKey.left(10)))
                << "a key is never part of the error text";
        }
    }
}

// Length alone does not decide: 31, 32 and 33 bytes all encode to 44 characters, with two, one and
// no padding signs. Where both keys are bad, the private one is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireGuardKeyPairRefusalTest,
    ::testing::Values(
        BadKeyCase{"Empty", QString(), kPublic, "private"},
        BadKeyCase{"ThirtyOneBytes", QStringLiteral("eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA=="), kPublic, "private"},
        BadKeyCase{"ThirtyThreeBytes", QStringLiteral("eXl5eXl5eXl5eXl5eXl5eXl5eXl5eXl5eXl5eXl5eXl5"), kPublic, "private"},
        BadKeyCase{"UrlSafeAlphabet", QStringLiteral("-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8="), kPublic, "private"},
        BadKeyCase{"NoPadding", kPrivate.chopped(1), kPublic, "private"},
        // The same 32 bytes, but the two bits past them set: another spelling of the key.
        BadKeyCase{"PrivateNotCanonical", QStringLiteral("cHJpdmF0ZS1rZXktb2YtdGhlLWNsaWVudC0zMmJ5dGV="), kPublic, "private"},
        BadKeyCase{"PublicNotCanonical", kPrivate, QStringLiteral("+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+/9="), "public"},
        BadKeyCase{"PrivateCheckedFirst", QStringLiteral("bad"), QStringLiteral("bad"), "private"},
        BadKeyCase{"PublicInvalid", kPrivate, kPublic + QStringLiteral("A"), "public"}),
    [](const auto &info) { return std::string(info.param.name); });

// wg is the reference reader of keys: what it refuses is refused here, and the other way round.
TEST(WireGuardKeyPairTest, KeysAreAcceptedExactlyWhenWgAcceptsThem)
{
    const QString wg = QStandardPaths::findExecutable(QStringLiteral("wg"));
    if (wg.isEmpty()) {
        GTEST_SKIP() << "wg (wireguard-tools) is not installed";
    }
    QtProcessRunner runner;
    // 43 symbols carry 258 bits, two more than 32 bytes need, so the last symbol must end in two
    // zero bits. U is 20 (010100) and passes; V (21), W (22) and D (3) set one or both of them.
    for (const QString &key : {kPrivate, kPublic, QStringLiteral("cHJpdmF0ZS1rZXktb2YtdGhlLWNsaWVudC0zMmJ5dGV="),
                               QStringLiteral("cHJpdmF0ZS1rZXktb2YtdGhlLWNsaWVudC0zMmJ5dGW="),
                               QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="),
                               QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAD="), kPrivate.chopped(1)}) {
        SCOPED_TRACE(key.toStdString());
        ProcessRequest request;
        request.program = wg;
        request.arguments = {QStringLiteral("pubkey")};
        // wg pubkey reads the private key from standard input, so the key goes there and not into
        // the arguments.
        request.standardInput = key.toLatin1() + "\n";
        request.timeout = std::chrono::seconds(30);
        const ProcessResult result = runSync(runner.run(request));
        EXPECT_EQ(isCanonicalWireGuardKey(key), result.exitCode == 0) << result.standardError.toStdString();
    }
}

} // namespace
} // namespace tovra
