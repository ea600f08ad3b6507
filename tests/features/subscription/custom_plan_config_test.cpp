/*
 * Checks how custom plan configurations are classified, bounded, stored and read back. The first
 * two tests work on plain values without a fixture. The others run on a fixture that fills the
 * fake platform's settings with a signed-in session plus the keys of a case, lets the access state
 * load them, and compares the resulting configurations or the exact writes. Keys have to be in
 * place before ensureLoaded, and a restart separates one load from the next.
 */
#include "tests/features/subscription/access_fixture.h"

namespace tovra::testing_access {
namespace {

using M = LocalFamilyDeviceMode;
using C = LocalCustomPlanConfig;

// The total is the device count for premium, accounts times the value per user, or the value
// itself when it is shared. So 4 × 4 and a shared 16 both give 16 and are standard, while 2 × 8
// also gives 16 and is not: the total alone does not decide.
TEST(CustomPlanConfig, StandardPlansAndDeviceTotals)
{
    struct Case {
        const char *name;
        C config;
        bool standard;
        int total;
    };
    const Case cases[] = {
        {"premium 30 days, 4 devices", C::premium(4, 30), true, 4},
        {"premium 90 days, 4 devices", C::premium(4, 90), true, 4},
        {"premium 5 devices", C::premium(5, 30), false, 5},
        {"premium 60 days", C::premium(4, 60), false, 4},
        {"family 4 × 4 per user", C::family(4, M::perUser, 4, 30), true, 16},
        {"family 4 sharing 16", C::family(4, M::sharedTotal, 16, 365), true, 16},
        {"family 4 sharing 15", C::family(4, M::sharedTotal, 15, 30), false, 15},
        {"family 2 × 8 per user", C::family(2, M::perUser, 8, 30), false, 16},
        {"family 4 × 4, 45 days", C::family(4, M::perUser, 4, 45), false, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.config.isStandard(), c.standard);
        EXPECT_EQ(c.config.totalDevices(), c.total);
    }
    EXPECT_EQ(C::defaultPremium(), C::premium(4, 30));
    EXPECT_EQ(C::defaultFamily(), C::family(4, M::perUser, 4, 30));
    EXPECT_EQ(C::premium(4, 30).accountsLimit(), 1);
    EXPECT_FALSE(C::premium(4, 30).familyDeviceMode());
}

TEST(CustomPlanConfig, BoundsOfStoredConfigurations)
{
    // Device counts are clamped, 9 to 6 and 0 to 1, but a duration outside the accepted ones
    // becomes 30, whatever its size.
    EXPECT_EQ(boundedPremiumConfig(9, 60), C::premium(6, 30));
    EXPECT_EQ(boundedPremiumConfig(0, 7), C::premium(1, 7));
    // Accounts are held to 2–6 and the value per user to 1–7, so (1, 0) becomes (2, 1) and (9, 8)
    // becomes (6, 7).
    EXPECT_EQ(boundedFamilyConfig(1, M::perUser, 0, 365), C::family(2, M::perUser, 1, 365));
    EXPECT_EQ(boundedFamilyConfig(9, M::perUser, 8, 21), C::family(6, M::perUser, 7, 21));
    // A shared value ranges from one to seven devices per account. Three accounts allow 3–21,
    // which lifts 2 to 3 and cuts 30 to 21.
    EXPECT_EQ(boundedFamilyConfig(3, M::sharedTotal, 2, 14), C::family(3, M::sharedTotal, 3, 14));
    EXPECT_EQ(boundedFamilyConfig(3, M::sharedTotal, 30, 14), C::family(3, M::sharedTotal, 21, 14));
    // The shared range follows the accounts after their own bounds.
    EXPECT_EQ(boundedFamilyConfig(10, M::sharedTotal, 70, 30), C::family(6, M::sharedTotal, 42, 30));
    // The same order at the low end: one account is first raised to two, and only then does the
    // shared 1 become 2.
    EXPECT_EQ(boundedFamilyConfig(1, M::sharedTotal, 1, 30), C::family(2, M::sharedTotal, 2, 30));
    // Near misses do not snap to a neighbour: 366 gives 30, not 365.
    for (int days : {-1, 0, 1, 29, 31, 60, 366}) {
        EXPECT_EQ(normalizeCustomDuration(days), 30) << days;
    }
}

class StoredConfigurationsTest : public AccessStateTest {
protected:
    void SetUp() override
    {
        // The first load requests the subscription, so its answer must be ready before a test
        // calls ensureLoaded.
        answerSubscription(subscriptionAnswer("NONE", "NONE", false, 0));
        // A copy by value, so writes made later by a test leave this baseline alone.
        sessionKeys = platform.settings.values;
    }
    Json &stored() { return platform.settings.values; }
    // The signed-in session's keys plus `keys`.
    void storeOnly(const Json &keys)
    {
        // Replacing the whole map also drops the keys left by the preceding case.
        stored() = sessionKeys;
        for (const auto &[key, value] : keys.items()) {
            stored()[key] = value;
        }
    }
    Json sessionKeys;
};

TEST_F(StoredConfigurationsTest, ReadingAppliesTheBoundsAndTheDefaults)
{
    struct Case {
        const char *name;
        Json keys;
        // An empty optional means that the plan is not customised, which differs from a
        // configuration made of defaults.
        std::optional<C> premium;
        std::optional<C> family;
        // The explicit flags follow the enabled key unless an explicit key is stored, which then
        // wins even when it is false.
        bool premiumExplicit;
        bool familyExplicit;
    };
    // Reading falls back key by key. In "shared family, value 30" the absent duration becomes 30
    // and the value is cut to 3 × 7 = 21. A mode in capitals is not recognised, so its 16 is
    // bounded per user and becomes 7. Text in place of a boolean or number counts as absent:
    // "true" enables nothing and "5" accounts read as 4.
    const Case cases[] = {
        {"nothing stored", Json::object(), std::nullopt, std::nullopt, false, false},
        {"premium 9 devices, 60 days",
         {{"premium_custom_enabled", true}, {"premium_custom_devices", 9}, {"premium_custom_duration_days", 60}},
         C::premium(6, 30), std::nullopt, true, false},
        {"premium defaults", {{"premium_custom_enabled", true}}, C::premium(4, 30), std::nullopt, true, false},
        {"premium values without the enabled key", {{"premium_custom_devices", 2}}, std::nullopt, std::nullopt, false, false},
        {"explicit key wins", {{"premium_custom_enabled", true}, {"premium_selection_explicit", false}}, C::premium(4, 30),
         std::nullopt, false, false},
        {"shared family, value 2",
         {{"family_custom_enabled", true}, {"family_custom_accounts", 3}, {"family_custom_device_mode", "shared_total"},
          {"family_custom_device_value", 2}, {"family_custom_duration_days", 14}},
         std::nullopt, C::family(3, M::sharedTotal, 3, 14), false, true},
        {"shared family, value 30",
         {{"family_custom_enabled", true}, {"family_custom_accounts", 3}, {"family_custom_device_mode", "shared_total"},
          {"family_custom_device_value", 30}},
         std::nullopt, C::family(3, M::sharedTotal, 21, 30), false, true},
        {"shared family default value", {{"family_custom_enabled", true}, {"family_custom_device_mode", "shared_total"}},
         std::nullopt, C::family(4, M::sharedTotal, 16, 30), false, true},
        {"mode in capitals reads as per user",
         {{"family_custom_enabled", true}, {"family_custom_device_mode", "SHARED_TOTAL"}, {"family_custom_device_value", 16}},
         std::nullopt, C::family(4, M::perUser, 7, 30), false, true},
        {"huge stored numbers", {{"family_custom_enabled", true}, {"family_custom_accounts", 9007199254740993LL},
                                 {"family_custom_device_value", -9007199254740993LL}},
         std::nullopt, C::family(6, M::perUser, 1, 30), false, true},
        {"wrong types read as defaults",
         {{"premium_custom_enabled", "true"}, {"family_custom_enabled", true}, {"family_custom_accounts", "5"}},
         std::nullopt, C::family(4, M::perUser, 4, 30), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The access state has to be fresh for each row, or ensureLoaded would have nothing left
        // to read.
        restart();
        storeOnly(c.keys);
        runSync(access().ensureLoaded());
        EXPECT_EQ(access().premiumCustomConfig(), c.premium);
        EXPECT_EQ(access().familyCustomConfig(), c.family);
        EXPECT_EQ(access().premiumSelectionExplicit(), c.premiumExplicit);
        EXPECT_EQ(access().familySelectionExplicit(), c.familyExplicit);
    }
}

// A save rewrites both plans, including the one it did not change, and stores bounded values: the
// family asked for as 10, 70 and 45 is written as 6, 42 and 30.
TEST_F(StoredConfigurationsTest, SavingWritesEveryKeyInOrder)
{
    int notified = 0;
    QObject context;
    access().addListener(&context, [&] { ++notified; });

    (void)runSync(access().saveFamilyCustomConfig(10, M::sharedTotal, 70, 45));
    EXPECT_EQ(access().familyCustomConfig(), C::family(6, M::sharedTotal, 42, 30));
    // Emptied after the family save, so that the list below holds the writes of the premium save
    // alone.
    platform.settings.writes.clear();
    const int before = notified;
    (void)runSync(access().savePremiumCustomConfig(0, 14));
    // Ten keys are written, yet listeners hear of it once.
    EXPECT_EQ(notified, before + 1);
    EXPECT_EQ(platform.settings.writes,
              QStringList({"premium_selection_explicit=true", "family_selection_explicit=true",
                           "premium_custom_enabled=true", "premium_custom_duration_days=14", "premium_custom_devices=1",
                           "family_custom_enabled=true", "family_custom_duration_days=30", "family_custom_accounts=6",
                           "family_custom_device_mode=shared_total", "family_custom_device_value=42"}));

    (void)runSync(access().clearPremiumCustomConfig());
    EXPECT_FALSE(access().premiumCustomConfig());
    // Clearing removes the configuration but not the fact that the user chose: the explicit flag
    // stays true in memory and in the settings, while the value keys are removed altogether.
    EXPECT_TRUE(access().premiumSelectionExplicit());
    EXPECT_EQ(stored()["premium_custom_enabled"], false);
    EXPECT_EQ(stored()["premium_selection_explicit"], true);
    EXPECT_FALSE(stored().contains("premium_custom_devices"));
    EXPECT_FALSE(stored().contains("premium_custom_duration_days"));

    // What was written reads back the same.
    restart();
    runSync(access().ensureLoaded());
    EXPECT_EQ(access().familyCustomConfig(), C::family(6, M::sharedTotal, 42, 30));
    EXPECT_FALSE(access().premiumCustomConfig());
    EXPECT_TRUE(access().premiumSelectionExplicit());
}

TEST_F(StoredConfigurationsTest, ASaveBeforeTheFirstLoadWaitsForIt)
{
    storeOnly({{"family_custom_enabled", true}, {"family_custom_accounts", 5}});
    // The hold is set before the save, because the save itself sets off the load that sends this
    // request.
    const HeldReply held = backend.holdNext("GET", "/api/subscriptions/me");
    // The task is kept so that the test can look at the state while the save is still pending and
    // collect its result later.
    const SharedTask<SettingsWrite> save(access().savePremiumCustomConfig(3, 7));
    ASSERT_TRUE(held.waitForArrival());
    EXPECT_FALSE(access().premiumCustomConfig());
    held.release();
    EXPECT_TRUE(runSync(save.task()).saved());
    EXPECT_EQ(access().premiumCustomConfig(), C::premium(3, 7));
    // Since a save writes the keys of both plans, one that ran ahead of the load would overwrite
    // the stored five accounts with an empty family.
    EXPECT_EQ(access().familyCustomConfig(), C::family(5, M::perUser, 4, 30)) << "the stored family survives the save";
    EXPECT_EQ(stored()["family_custom_accounts"], 5);
}

} // namespace
} // namespace tovra::testing_access
