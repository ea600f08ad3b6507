/*
 * Checks the translation path from the bottom up: the table and its parser, lookup by exact key,
 * the filling of placeholders, the functions that combine these for the current language, and last
 * the AppStrings labels. The English text is itself the key, and a text without a translation
 * comes back unchanged, which many expected values rest on. Most tests name the language they
 * want; CurrentLanguageTest changes the process-wide one and therefore carries a guard.
 */
#include "app/app_strings.h"
#include "app/app_translation_table.h"
#include "engine/async/run_sync.h"
#include "features/settings/data/local_settings_state.h"
#include "features/settings/data/settings_choice_titles.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_wide_state_guard.h"
#include "tests/support/test_folders.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovra {
namespace {

// Collects tokens such as {0} or {12} and sorts them, so two texts compare equal when they hold
// the same tokens in any order. Repeats are kept: {0} used twice does not equal {0} used once.
QStringList placeholders(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("\\{\\d+\\}"));
    QStringList found;
    for (auto it = pattern.globalMatch(text); it.hasNext();) {
        found.append(it.next().captured());
    }
    found.sort();
    return found;
}

// Each translation is compared with its key, since the key is the English text. The checks cover
// what can get lost in translating without being noticed: the whole value, a placeholder, a line
// break, or a blank at the start.
TEST(AppTranslationTableTest, EveryKeyHasBothLanguagesWithTheSamePlaceholders)
{
    const AppTranslationTable &table = AppTranslationTable::instance();
    // An exact count, so adding or removing a key means changing this number as well.
    ASSERT_EQ(table.keys().size(), 547);
    for (const QString &key : table.keys()) {
        for (const QString &code : AppTranslationTable::languages()) {
            const auto value = table.lookup(code, key);
            // Has to be an assertion: the value is dereferenced in the lines below, which an empty
            // optional does not allow.
            ASSERT_TRUE(value.has_value()) << code.toStdString() << ": " << key.toStdString();
            EXPECT_FALSE(value->trimmed().isEmpty()) << key.toStdString();
            // A translation may put {1} before {0} to suit its grammar, but may not drop, add or
            // renumber one.
            EXPECT_EQ(placeholders(*value), placeholders(key)) << code.toStdString() << ": " << key.toStdString();
            EXPECT_EQ(value->count(QLatin1Char('\n')), key.count(QLatin1Char('\n'))) << key.toStdString();
            // The key " After that, {0}{1} is queued." begins with a blank, and so must its
            // translations, which the trimmed check above would not notice.
            EXPECT_EQ(value->startsWith(QLatin1Char(' ')), key.startsWith(QLatin1Char(' '))) << key.toStdString();
        }
    }
}

// Compares the keys alone, so a translation that differs between the file and the built-in table
// does not fail here.
TEST(AppTranslationTableTest, BuiltInTableIsTheShippedAssetFile)
{
    QFile file(testing::testSourceDir() + QStringLiteral("/assets/i18n/translations.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const AppTranslationTable shipped = AppTranslationTable::parse(file.readAll());
    EXPECT_EQ(shipped.keys(), AppTranslationTable::instance().keys());
}

// These keys carry details that a parser or an editor could easily normalise away: a blank at the
// start, a line break, the non-breaking hyphen U+2011, curly quotes, dashes and an ellipsis. One
// key spells Wi-Fi with a plain hyphen and another with U+2011, so both spellings have to survive
// as they are.
TEST(AppTranslationTableTest, KeysKeepBlanksLineBreaksAndSpecialCharacters)
{
    const AppTranslationTable &table = AppTranslationTable::instance();
    const QStringList keys = {
        QStringLiteral(" After that, {0}{1} is queued."),
        QStringLiteral("1 account · {0} {1}\n{2}"),
        QStringLiteral("{0} {1} · {2} per user\nTotal devices: {3} · {4}"),
        QStringLiteral("For one user\nup to 4 devices"),
        QStringLiteral("Wi\u2011Fi, mobile data, and roaming"),
        QStringLiteral("No network connection. Turn on Wi-Fi or mobile data and try again."),
        QStringLiteral("Join {0}\u2019s family?"),
        QStringLiteral("This plan will be used for purchase or renewal. You can change it through \u201cCustomize plan\u201d."),
        QStringLiteral("Detected on Windows \u2014 choose its EXE when adding"),
        QStringLiteral("Password must contain 8\u2013128 UTF-8 bytes."),
        QStringLiteral("Write a message\u2026"),
    };
    for (const QString &key : keys) {
        EXPECT_TRUE(table.lookup(QStringLiteral("es"), key).has_value()) << key.toStdString();
    }
    // The same texts as two keys above with one detail changed: here the blank at the start is
    // gone, and in the next line a plain hyphen replaces U+2011. Neither may match, which shows
    // that the lookup does not normalise.
    EXPECT_FALSE(table.lookup(QStringLiteral("es"), QStringLiteral("After that, {0}{1} is queued.")).has_value());
    EXPECT_FALSE(table.lookup(QStringLiteral("es"), QStringLiteral("Wi-Fi, mobile data, and roaming")).has_value());
}

TEST(AppTranslationTableTest, MalformedTablesAreRejected)
{
    // Each input breaks one rule: an object instead of an array, no "pt", an empty "pt", the same
    // "en" twice, no "en", and JSON that ends too early.
    const QList<QByteArray> broken = {
        "{}",
        "[{\"en\": \"Close\", \"es\": \"Cerrar\"}]",
        "[{\"en\": \"Close\", \"es\": \"Cerrar\", \"pt\": \"\"}]",
        "[{\"en\": \"Close\", \"es\": \"Cerrar\", \"pt\": \"Fechar\"}, {\"en\": \"Close\", \"es\": \"x\", \"pt\": \"y\"}]",
        "[{\"es\": \"Cerrar\", \"pt\": \"Fechar\"}]",
        "[",
    };
    for (const QByteArray &json : broken) {
        EXPECT_THROW(AppTranslationTable::parse(json), AppTranslationTableError) << json.toStdString();
    }
}

struct LookupCase {
    const char *code;
    QString english;
    QString expected;
};

// Only "es" and "pt" lead to a lookup; "ru", "en" and "de" give the text back. A miss gives it
// back too, so the rows "settings", "Settings." and "Settings " show that letter case, punctuation
// and a blank at the end all count.
TEST(TranslateAppStringTest, LooksUpOnlyExactKeysOfSpanishAndPortuguese)
{
    const QList<LookupCase> cases = {
        {"es", QStringLiteral("Settings"), QStringLiteral("Ajustes")},
        {"pt", QStringLiteral("Settings"), QStringLiteral("Configurações")},
        {"ru", QStringLiteral("Settings"), QStringLiteral("Settings")},
        {"en", QStringLiteral("Settings"), QStringLiteral("Settings")},
        {"de", QStringLiteral("Settings"), QStringLiteral("Settings")},
        {"es", QStringLiteral("settings"), QStringLiteral("settings")},
        {"es", QStringLiteral("Settings."), QStringLiteral("Settings.")},
        {"es", QStringLiteral("Settings "), QStringLiteral("Settings ")},
        {"es", QStringLiteral(" After that, {0}{1} is queued."), QStringLiteral(" Después, {0}{1} quedará en cola.")},
    };
    for (const LookupCase &c : cases) {
        EXPECT_EQ(translateAppString(QString::fromLatin1(c.code), c.english), c.expected)
            << c.code << ": " << c.english.toStdString();
    }
}

struct FillCase {
    const char *name;
    QString text;
    QVariantList values;
    QString expected;
};

// Inserted values are not scanned again. "{0} and {1}" filled with "{1}" and "x" gives "{1} and
// x"; replacing one placeholder after the other would turn it into "x and x".
TEST(FillAppStringTemplateTest, FillsEveryPlaceholderInOnePass)
{
    // A null value fills in as nothing, while an index with no value stays as written, so "{0} {1}
    // {2}" with one value gives "a {1} {2}". {10} takes the eleventh value and is not read as {1}
    // followed by a zero. Forms such as {01}, { 0}, {-1} or an unclosed {0 are plain text, and of
    // {{0}} only the inner pair is used up.
    const QList<FillCase> cases = {
        {"number_and_nothing", QStringLiteral("Accounts: {0} of {1}"), {3, QVariant()}, QStringLiteral("Accounts: 3 of ")},
        {"value_holding_a_later_placeholder", QStringLiteral("{0} and {1}"), {QStringLiteral("{1}"), QStringLiteral("x")},
         QStringLiteral("{1} and x")},
        {"value_holding_its_own_placeholder", QStringLiteral("Hi {0}"), {QStringLiteral("{0}{0}")},
         QStringLiteral("Hi {0}{0}")},
        {"repeated", QStringLiteral("{0}-{0}"), {QStringLiteral("a")}, QStringLiteral("a-a")},
        {"out_of_order", QStringLiteral("{1}{0}"), {QStringLiteral("a"), QStringLiteral("b")}, QStringLiteral("ba")},
        {"without_value_stays", QStringLiteral("{0} {1} {2}"), {QStringLiteral("a")}, QStringLiteral("a {1} {2}")},
        {"two_digits", QStringLiteral("{10}|{1}"), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, QStringLiteral("ten")},
         QStringLiteral("ten|1")},
        {"not_placeholders", QStringLiteral("{x} {} { 0} {0 {01} {-1}"), {QStringLiteral("a")},
         QStringLiteral("{x} {} { 0} {0 {01} {-1}")},
        {"unclosed_at_end", QStringLiteral("total {0"), {QStringLiteral("a")}, QStringLiteral("total {0")},
        {"braces_around", QStringLiteral("{{0}}"), {QStringLiteral("a")}, QStringLiteral("{a}")},
        {"line_break_kept", QStringLiteral("1 account · {0} {1}\n{2}"), {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")},
         QStringLiteral("1 account · A B\nC")},
        {"no_values", QStringLiteral("{0}"), {}, QStringLiteral("{0}")},
    };
    for (const FillCase &c : cases) {
        EXPECT_EQ(fillAppStringTemplate(c.text, c.values), c.expected) << c.name;
    }
}

class CurrentLanguageTest : public ::testing::Test {
protected:
    FakePlatform platform;

    // Declared after the platform because members are destroyed in reverse order: the guard runs
    // while the platform still exists.
    ProcessWideStateGuard processWide;

    // runSync drives the coroutine to its end, so the language is in force on return. The result
    // of the write is dropped, since these tests look only at the texts.
    void useLanguage(LocalLanguage language) { (void)runSync(LocalSettingsState::instance().setLanguage(language)); }
};

// Russian gives the English text here, because these functions know only the table, which holds no
// Russian. The second value is null, so the filled text ends with the blank after "of".
TEST_F(CurrentLanguageTest, RussianAndEnglishGiveTheEnglishText)
{
    for (const LocalLanguage language : {LocalLanguage::russian, LocalLanguage::english}) {
        useLanguage(language);
        EXPECT_EQ(translateCurrentAppString(QStringLiteral("Close")), QStringLiteral("Close"));
        EXPECT_EQ(translateCurrentAppStringTemplate(QStringLiteral("Accounts: {0} of {1}"), {3, QVariant()}),
                  QStringLiteral("Accounts: 3 of "));
    }
}

// The template is looked up with its placeholders still in it and filled afterwards. In the other
// order the search would be for "Accounts: 2 of 5" instead of the key "Accounts: {0} of {1}".
TEST_F(CurrentLanguageTest, SpanishAndPortugueseAreLookedUpThenFilled)
{
    useLanguage(LocalLanguage::spanish);
    EXPECT_EQ(translateCurrentAppString(QStringLiteral("Close")), QStringLiteral("Cerrar"));
    EXPECT_EQ(translateCurrentAppStringTemplate(QStringLiteral("Accounts: {0} of {1}"), {2, 5}),
              QStringLiteral("Cuentas: 2 de 5"));

    useLanguage(LocalLanguage::portuguese);
    // The value itself contains {0} and comes out unchanged, so a translated template is also
    // filled in one pass.
    EXPECT_EQ(translateCurrentAppStringTemplate(QStringLiteral("Remove {0} from the family?"),
                                                {QStringLiteral("{0} Ana")}),
              QStringLiteral("Remover {0} Ana da família?"));
    // current() takes its language from the setting changed above, not from an argument.
    EXPECT_EQ(AppStrings::current().settings(), QStringLiteral("Configurações"));
}

// A lookup for Russian would return English, so the Russian labels need their own texts in
// AppStrings. The Spanish ones are found in the table through the English label: tariffs() is
// "Plans" in English and "Planes" in Spanish.
TEST(AppStringsTest, RussianLabelsAndLookedUpEnglishLabels)
{
    const AppStrings russian(LocalLanguage::russian);
    const AppStrings english(LocalLanguage::english);
    const AppStrings spanish(LocalLanguage::spanish);
    EXPECT_EQ(russian.tariffs(), QStringLiteral("Тарифы"));
    EXPECT_EQ(english.tariffs(), QStringLiteral("Plans"));
    EXPECT_EQ(spanish.tariffs(), QStringLiteral("Planes"));
    EXPECT_EQ(russian.networkRulesSubtitle(), QStringLiteral("Wi\u2011Fi, мобильная сеть и роуминг"));
    EXPECT_EQ(spanish.networkRulesSubtitle(), QStringLiteral("Wi\u2011Fi, datos móviles e itinerancia"));
    EXPECT_EQ(russian.close(), QStringLiteral("Закрыть"));
}

// A label that is not a key would raise no error when used; it would simply show in English to
// Spanish and Portuguese users. The list is written by hand, so a new label is covered only once
// it is added here. One language is enough, because another test requires every key to have both.
TEST(AppStringsTest, EveryEnglishLabelIsATableKey)
{
    const AppStrings english(LocalLanguage::english);
    const QStringList labels = {
        english.home(), english.tariffs(), english.settings(), english.profile(), english.connectionSection(),
        english.autoConnect(), english.autoConnectSubtitle(), english.defaultServer(),
        english.defaultServerSheetDescription(), english.filtering(), english.appsAndSites(),
        english.networkSection(), english.protocol(), english.resilientConnection(),
        english.resilientConnectionSubtitle(), english.killSwitchSubtitle(), english.gameMode(),
        english.gameModeSubtitle(), english.networkRules(), english.networkRulesSubtitle(), english.soonBadge(),
        english.startupSafetySection(), english.launchOnStartup(), english.launchOnStartupSubtitle(),
        english.notifications(), english.notificationsSubtitle(), english.interfaceSection(),
        english.languageTitle(), english.languageSheetDescription(), english.themeTitle(),
        english.themeSheetDescription(), english.systemSection(), english.checkIp(), english.checkIpSubtitle(),
        english.copyLogs(), english.copyLogsSubtitle(), english.resetVpnSettings(),
        english.resetVpnSettingsSubtitle(), english.supportTitle(), english.cancel(), english.close(),
        themeModeTitle(english, LocalAppThemeMode::dark), themeModeTitle(english, LocalAppThemeMode::light),
        dnsModeTitle(english, LocalDnsMode::automatic), english.languageModeTitle(LocalLanguage::russian)};
    for (const QString &label : labels) {
        EXPECT_TRUE(AppTranslationTable::instance().lookup(QStringLiteral("pt"), label).has_value())
            << label.toStdString();
    }
}

TEST(AppStringsTest, ChoiceTitles)
{
    const AppStrings russian(LocalLanguage::russian);
    const AppStrings portuguese(LocalLanguage::portuguese);
    // These titles are the same in every interface language: English, Español and Português appear
    // under their own names, and Quad9 DNS is not translated. Russian differs, as the checks after
    // the loop show: "Русский" in Russian but "Russo" in Portuguese.
    for (const LocalLanguage interface : kLocalLanguages) {
        const AppStrings strings(interface);
        EXPECT_EQ(strings.languageModeTitle(LocalLanguage::english), QStringLiteral("English"));
        EXPECT_EQ(strings.languageModeTitle(LocalLanguage::spanish), QStringLiteral("Español"));
        EXPECT_EQ(strings.languageModeTitle(LocalLanguage::portuguese), QStringLiteral("Português"));
        EXPECT_EQ(dnsModeTitle(strings, LocalDnsMode::quad9), QStringLiteral("Quad9 DNS"));
    }
    EXPECT_EQ(russian.languageModeTitle(LocalLanguage::russian), QStringLiteral("Русский"));
    EXPECT_EQ(portuguese.languageModeTitle(LocalLanguage::russian), QStringLiteral("Russo"));
    EXPECT_EQ(themeModeTitle(russian, LocalAppThemeMode::dark), QStringLiteral("Темная"));
    EXPECT_EQ(themeModeTitle(portuguese, LocalAppThemeMode::light), QStringLiteral("Claro"));
    EXPECT_EQ(dnsModeTitle(russian, LocalDnsMode::automatic), QStringLiteral("Автоматически"));
    EXPECT_EQ(defaultServerTitle(russian, LocalDefaultServer::cascadeTr), QStringLiteral("Турция"));
    EXPECT_EQ(defaultServerTitle(portuguese, LocalDefaultServer::germany), QStringLiteral("Alemanha"));
    // Not a table key: stays English.
    EXPECT_EQ(defaultServerTitle(portuguese, LocalDefaultServer::usa), QStringLiteral("United States"));
}

} // namespace
} // namespace tovra
