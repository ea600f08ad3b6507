/*
 * Checks how the device identity sent at sign-in is made, stored and read again. An identity joins
 * a public key of its own for each account, kept in one settings entry as a JSON map from e-mail
 * to key, with an installation id shared by all accounts. The tests load identities through fake
 * settings, then compare them with what was stored, with damaged or refused storage in between.
 * Records are also held in process-wide state, which the fixture's guard looks after.
 */
#include "features/auth/data/backend_device_identity.h"

#include "core/storage/unusable_settings_file.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_data_errors.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

const QString kKeys = QString::fromLatin1(BackendDeviceIdentity::kDeviceKeysKey);
const QString kInstallation = QString::fromLatin1(BackendDeviceIdentity::kInstallationIdKey);

// The guard is declared last and so destroyed first, while the fake platform still exists.
class BackendDeviceIdentityTest : public ::testing::Test {
protected:
    BackendDeviceIdentity load(const QString &email) { return runSync(BackendDeviceIdentity::loadForAccount(email)); }
    // Returns the message of the expected exception type E. Another type is not caught and fails
    // the test, so the choice of E is itself a check.
    template<typename E>
    std::string loadFailure(const QString &email)
    {
        try {
            load(email);
        } catch (const E &error) {
            return error.what();
        }
        ADD_FAILURE() << "the load succeeded";
        return {};
    }
    // The map is stored as JSON text inside a string setting, hence the second parse. With nothing
    // stored the text is empty and the parse throws, so call this after a load.
    Json storedKeys() { return Json::parse(platform.settings.getString(kKeys).value_or(QString()).toStdString()); }

    FakePlatform platform;
    ProcessWideStateGuard processWide;
};

// The first two loads spell one address differently and must share a key; the third is another
// account. That makes two map entries from three loads, stored under the normalised addresses.
TEST_F(BackendDeviceIdentityTest, EachAccountKeepsItsKeyAndSharesTheInstallation)
{
    const BackendDeviceIdentity first = load(QStringLiteral("  Ann@Example.COM "));
    const BackendDeviceIdentity again = load(QStringLiteral("ann@example.com"));
    const BackendDeviceIdentity other = load(QStringLiteral("bob@example.com"));

    EXPECT_EQ(first.publicKey, again.publicKey);
    EXPECT_NE(first.publicKey, other.publicKey);
    EXPECT_TRUE(BackendDeviceIdentity::looksLikeDeviceKey(first.publicKey));
    EXPECT_EQ(first.installationId, other.installationId);
    // The anchored pattern has to match the whole id: "app_" and 32 lower-case hex digits, with
    // nothing before or after.
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("app_[0-9a-f]{32}")))
                    .match(first.installationId)
                    .hasMatch());
    EXPECT_EQ(platform.settings.getString(kInstallation), first.installationId);
    EXPECT_EQ(first.name, QStringLiteral("Tovra Windows"));
    EXPECT_EQ(first.platform, QStringLiteral("WINDOWS"));

    const Json keys = storedKeys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys["ann@example.com"], first.publicKey.toStdString());
    EXPECT_EQ(keys["bob@example.com"], other.publicKey.toStdString());

    // Compared as text, which fixes the order of the fields as well as their values.
    EXPECT_EQ(first.toJson().dump(),
              Json({{"installationId", first.installationId.toStdString()},
                    {"name", "Tovra Windows"},
                    {"platform", "WINDOWS"},
                    {"publicKey", first.publicKey.toStdString()}})
                  .dump());
}

// Both loads are started before either is awaited. If they did not wait for one another, each
// could find no key and make its own, and the key one caller holds would be missing from the
// settings.
TEST_F(BackendDeviceIdentityTest, LoadsStartedTogetherMakeOneKey)
{
    QCoro::Task<BackendDeviceIdentity> a = BackendDeviceIdentity::loadForAccount(QStringLiteral("new@example.com"));
    QCoro::Task<BackendDeviceIdentity> b = BackendDeviceIdentity::loadForAccount(QStringLiteral("NEW@example.com"));
    EXPECT_EQ(runSync(std::move(a)).publicKey, runSync(std::move(b)).publicKey);
    EXPECT_EQ(storedKeys().size(), 1u);
}

// A damaged record is reported and left alone. Replacing it would quietly give the account a new
// device key and lose what the user could still mend.
TEST_F(BackendDeviceIdentityTest, DamagedStateIsReportedAndNeverRepaired)
{
    struct Case {
        const char *name;
        const char *stored;
        const char *expected; // nullptr: the JSON reader's own message
        bool storedAsText = true; // false: the settings file holds `stored` as a JSON value of its own
    };
    // The rows go from a bad entry to a bad container. The last one is a map of the right shape
    // that was saved as a JSON object instead of text, and it has no entry for the account being
    // loaded, so the refusal is about how the map is stored.
    const Case cases[] = {
        {"short key", R"({"ann@example.com":"abc"})", "Invalid saved account device key"},
        {"key of the wrong kind", R"({"ann@example.com":42})", "Invalid saved account device key"},
        {"44 characters without padding", R"({"ann@example.com":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
         "Invalid saved account device key"},
        {"not a map", R"(["ann@example.com"])", "Invalid saved account device keys"},
        {"not JSON", "{broken", nullptr},
        {"map that is no text", R"({"bob@example.com":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})",
         "Invalid saved account device keys", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.storedAsText) {
            platform.settings.setString(kKeys, QString::fromLatin1(c.stored));
        } else {
            // Written straight into the fake's values, because setString can store nothing but
            // text.
            platform.settings.values[kKeys.toStdString()] = Json::parse(c.stored);
        }
        // The snapshot is taken and the write log emptied after the damage is in place, so that
        // the checks below see just what the load itself does.
        const Json before = platform.settings.values[kKeys.toStdString()];
        platform.settings.writes.clear();
        const std::string message = loadFailure<AuthFormatException>(QStringLiteral("ann@example.com"));
        if (c.expected) {
            EXPECT_EQ(message, c.expected);
        } else {
            // This text comes from the JSON library and may change with it, so the test asks only
            // that there is one.
            EXPECT_FALSE(message.empty());
        }
        EXPECT_EQ(platform.settings.values[kKeys.toStdString()], before);
        EXPECT_TRUE(platform.settings.writes.isEmpty());
    }
    // Other accounts are unaffected by one damaged entry.
    platform.settings.setString(kKeys, QStringLiteral(R"({"ann@example.com":"abc"})"));
    EXPECT_TRUE(BackendDeviceIdentity::looksLikeDeviceKey(load(QStringLiteral("bob@example.com")).publicKey));
}

// A null string, a blank one and one without "@" are all refused. The check comes before anything
// is made, so not even an installation id is left in the settings.
TEST_F(BackendDeviceIdentityTest, AnAccountNeedsAnEmail)
{
    for (const QString &email : {QString(), QStringLiteral("   "), QStringLiteral("annexample.com")}) {
        EXPECT_EQ(loadFailure<AuthFormatException>(email), "Account email is required for device identity");
    }
    EXPECT_TRUE(platform.settings.keys().isEmpty());
}

// A record the file does not take holds for this run, so that signing in works; the
// file is reported, for the user to mend.
TEST_F(BackendDeviceIdentityTest, RefusedWritesHoldForThisRunAndReportTheFile)
{
    for (const QString &refused : {kKeys, kInstallation}) {
        SCOPED_TRACE(refused.toStdString());
        // The report is process-wide and would otherwise carry over from the first pass, hiding a
        // missing report in the second.
        UnusableSettingsFile::resetInstanceForTests();
        platform.settings.values = Json::object();
        platform.settings.failWriteKeys = {refused};
        const BackendDeviceIdentity first = load(QStringLiteral("ann@example.com"));
        // The refused record is not in the settings, so equal values here must come from memory.
        // Otherwise a second load would present another device to the backend.
        const BackendDeviceIdentity again = load(QStringLiteral("ann@example.com"));
        EXPECT_EQ(again.publicKey, first.publicKey);
        EXPECT_EQ(again.installationId, first.installationId);
        EXPECT_TRUE(UnusableSettingsFile::instance().isReported());
    }
    platform.settings.failWriteKeys = {kInstallation};
    // A confirmed id takes over for this run even though its write is refused.
    runSync(BackendDeviceIdentity::confirmInstallationId(QStringLiteral("srv-1")));
    EXPECT_EQ(load(QStringLiteral("ann@example.com")).installationId, QStringLiteral("srv-1"));
    platform.settings.failWriteKeys.clear();
}

TEST_F(BackendDeviceIdentityTest, AConfirmedInstallationIdIsCarriedFromThenOn)
{
    const QString local = load(QStringLiteral("ann@example.com")).installationId;
    // A blank id is ignored and does not wipe the one in use.
    runSync(BackendDeviceIdentity::confirmInstallationId(QStringLiteral("  ")));
    EXPECT_EQ(load(QStringLiteral("ann@example.com")).installationId, local);

    runSync(BackendDeviceIdentity::confirmInstallationId(QStringLiteral("srv-installation-7")));
    EXPECT_EQ(load(QStringLiteral("ann@example.com")).installationId, QStringLiteral("srv-installation-7"));
    // The confirmed id belongs to the installation, so it also applies to an account that is
    // loaded here for the first time.
    EXPECT_EQ(load(QStringLiteral("carl@example.com")).installationId, QStringLiteral("srv-installation-7"));
}

} // namespace
} // namespace tovra
