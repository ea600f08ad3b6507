/*
 * Runs the field readers of json_fields over small JSON objects and checks what they return for
 * values that fit, values of another type, null and absent keys. The tests go from readers that
 * answer with nothing, through readers that call the caller's error callback, to lenient ones that
 * convert and trim, and end with date texts. Most checks are table rows, one key per row with one
 * expected column per reader, and each failure prints its key. The first two tests share one
 * constant object, while the others parse their own.
 */
#include "core/api/json_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;
namespace jf = json_fields;

// The keys cover the JSON types that the readers must tell apart. 5 and 5.0 parse to different
// number types, and 18446744073709551615 fits only an unsigned 64-bit integer. There is
// deliberately no key named "missing", because the tests use that name for an absent field.
const Json kObject = Json::parse(R"({"text":" Hi ","empty":"  ","null":null,"int":5,"float":5.0,"negative":-7,
"huge":18446744073709551615,"yes":true,"number_text":"5","object":{"a":1}})");

TEST(JsonFieldsTest, PlainReadersTakeOtherTypesAsAbsent)
{
    // An empty optional means that the reader must answer as if the key were not there. No row
    // fills more than one column, so a reader that converts between types fails here.
    const struct {
        const char *key;
        std::optional<QString> text;
        std::optional<qint64> integer;
        std::optional<bool> boolean;
    } cases[] = {
        {"text", QStringLiteral(" Hi "), std::nullopt, std::nullopt},
        {"empty", QStringLiteral("  "), std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt, std::nullopt},
        {"missing", std::nullopt, std::nullopt, std::nullopt},
        {"int", std::nullopt, 5, std::nullopt},
        {"float", std::nullopt, std::nullopt, std::nullopt}, // 5.0 is no integer
        {"negative", std::nullopt, -7, std::nullopt},
        {"huge", std::nullopt, std::nullopt, std::nullopt},  // past qint64
        {"yes", std::nullopt, std::nullopt, true},            // true is no integer
        {"number_text", QStringLiteral("5"), std::nullopt, std::nullopt},
        {"object", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(jf::optionalText(kObject, c.key), c.text) << c.key;
        // The plain text reader folds absent into an empty string, so it cannot tell "null" from a
        // text that is really empty.
        EXPECT_EQ(jf::text(kObject, c.key), c.text.value_or(QString())) << c.key;
        EXPECT_EQ(jf::integer(kObject, c.key), c.integer) << c.key;
        EXPECT_EQ(jf::boolean(kObject, c.key), c.boolean) << c.key;
    }
    // Not an object at all: nothing is there.
    for (const Json &other : {Json::array({"text"}), Json("text"), Json(nullptr), Json(3)}) {
        EXPECT_EQ(jf::value(other, "text"), nullptr);
        EXPECT_EQ(jf::optionalText(other, "text"), std::nullopt);
    }
    EXPECT_EQ(jf::value(kObject, "null"), nullptr);
    // An assertion rather than an expectation, because the next line follows the pointer.
    ASSERT_NE(jf::value(kObject, "object"), nullptr);
    EXPECT_TRUE(jf::value(kObject, "object")->is_object());
}

// A type of its own, so that failureOf catches only what the callbacks below throw. Any other
// exception escapes and fails the test.
struct FieldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Both arguments go into the message, so a comparison such as "int is not a text" proves that the
// reader passed on the right key and the right type name.
[[noreturn]] void wrongType(const char *key, const char *expected)
{
    throw FieldError(std::string(key) + " is not " + expected);
}

// Turns a throw into a string that can be compared. A read that returns normally gives "no
// failure", which matches none of the expected messages, so a missing throw also fails the check.
std::string failureOf(const std::function<void()> &read)
{
    try {
        read();
    } catch (const FieldError &error) {
        return error.what();
    }
    return "no failure";
}

TEST(JsonFieldsTest, CheckedAndRequiredReadersThrowTheCallersError)
{
    EXPECT_EQ(jf::optionalText(kObject, "text", wrongType), QStringLiteral(" Hi "));
    // Null and absent are not wrong types: the callback must stay uncalled, or its exception would
    // end the test here.
    EXPECT_EQ(jf::optionalText(kObject, "null", wrongType), std::nullopt);
    EXPECT_EQ(jf::optionalText(kObject, "missing", wrongType), std::nullopt);
    EXPECT_EQ(failureOf([] { jf::optionalText(kObject, "int", wrongType); }), "int is not a text");
    EXPECT_EQ(jf::boolean(kObject, "yes", wrongType), true);
    EXPECT_EQ(jf::boolean(kObject, "null", wrongType), std::nullopt);
    EXPECT_EQ(failureOf([] { jf::boolean(kObject, "number_text", wrongType); }), "number_text is not a boolean");

    const auto missing = [](const char *key) { throw FieldError(std::string("Missing ") + key); };
    // The required reader trims, so " Hi " arrives as "Hi", while optionalText above keeps the
    // spaces.
    EXPECT_EQ(jf::requiredText(kObject, "text", missing), QStringLiteral("Hi"));
    // The "empty" field holds two spaces, which leave nothing once trimmed, so it counts as
    // missing. A wrong type such as "int" is reported the same way, since this callback takes only
    // the key.
    for (const char *key : {"empty", "null", "missing", "int"}) {
        EXPECT_EQ(failureOf([&] { jf::requiredText(kObject, key, missing); }), std::string("Missing ") + key);
    }
    // Compares addresses, not contents: the reader must return a reference into kObject and not a
    // copy. Such a reference lives only as long as the object it was read from.
    EXPECT_EQ(&jf::requiredObject(kObject, "object", missing), jf::value(kObject, "object"));
    for (const char *key : {"null", "missing", "text"}) {
        EXPECT_EQ(failureOf([&] { jf::requiredObject(kObject, key, missing); }), std::string("Missing ") + key);
    }
}

TEST(JsonFieldsTest, LenientReadersNeverFail)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr int kIntMax = std::numeric_limits<int>::max();
    constexpr int kIntMin = std::numeric_limits<int>::min();
    const Json object = Json::parse(R"({"text":" Hi ","int":5,"whole":5.0,"fraction":-7.9,"numeric":" 42 ",
"numeric_fraction":"4.5","plus":"+3","blank":"  ","word":"five","yes":true,"null":null,"list":[1],
"huge":18446744073709551615,"top":9223372036854775807,"float_huge":1e300,"float_low":-1e300,
"two63":9223372036854775808.0,"past_int":3000000000,"text_huge":"99999999999999999999"})");
    // The integer columns differ by design. For -7.9 the loose readers cut towards zero and give
    // -7, while wholeNumberOf refuses it, and 5.0 passes both as 5. Only numbers are clamped by
    // looseInt: the number 3000000000 gives the int maximum, but the text "99999999999999999999"
    // gives 0, although finiteNumber reads it as 1e20.
    const struct {
        const char *key;
        QString trimmed;
        std::optional<qint64> loose; // looseIntegerOf; looseInteger is the same or 0
        int looseInt;
        std::optional<qint64> whole;
        std::optional<double> finite;
    } cases[] = {
        {"text", QStringLiteral("Hi"), std::nullopt, 0, std::nullopt, std::nullopt},
        {"int", {}, 5, 5, 5, 5.0},
        {"whole", {}, 5, 5, 5, 5.0},
        {"fraction", {}, -7, -7, std::nullopt, -7.9},
        {"numeric", QStringLiteral("42"), 42, 42, 42, 42.0},
        {"numeric_fraction", QStringLiteral("4.5"), std::nullopt, 0, std::nullopt, 4.5},
        {"plus", QStringLiteral("+3"), 3, 3, 3, 3.0},
        {"blank", {}, std::nullopt, 0, std::nullopt, std::nullopt},
        {"word", QStringLiteral("five"), std::nullopt, 0, std::nullopt, std::nullopt},
        {"yes", {}, std::nullopt, 0, std::nullopt, std::nullopt},
        {"list", {}, std::nullopt, 0, std::nullopt, std::nullopt},
        // Past the 64-bit range: none, but the int reader stops at the int's ends.
        {"huge", {}, std::nullopt, kIntMax, std::nullopt, 18446744073709551615.0},
        {"top", {}, kMax, kIntMax, kMax, 9223372036854775807.0},
        {"float_huge", {}, std::nullopt, kIntMax, std::nullopt, 1e300},
        {"float_low", {}, std::nullopt, kIntMin, std::nullopt, -1e300},
        {"two63", {}, std::nullopt, kIntMax, std::nullopt, 9223372036854775808.0},
        {"past_int", {}, 3000000000, kIntMax, 3000000000, 3000000000.0},
        {"text_huge", QStringLiteral("99999999999999999999"), std::nullopt, 0, std::nullopt, 1e20},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(jf::trimmedText(object, c.key), c.trimmed) << c.key;
        // The at call throws for an absent key, so "missing" cannot be a row of this table and is
        // checked in the loop below.
        EXPECT_EQ(jf::looseIntegerOf(object.at(c.key)), c.loose) << c.key;
        EXPECT_EQ(jf::looseInteger(object, c.key), c.loose.value_or(0)) << c.key;
        EXPECT_EQ(jf::looseInt(object, c.key), c.looseInt) << c.key;
        EXPECT_EQ(jf::wholeNumberOf(object.at(c.key)), c.whole) << c.key;
        EXPECT_EQ(jf::finiteNumber(object, c.key), c.finite) << c.key;
    }
    for (const char *key : {"null", "missing"}) {
        EXPECT_EQ(jf::trimmedText(object, key), QString()) << key;
        EXPECT_EQ(jf::looseInteger(object, key), 0) << key;
        EXPECT_EQ(jf::looseInt(object, key), 0) << key;
        EXPECT_EQ(jf::finiteNumber(object, key), std::nullopt) << key;
    }
    // JSON has no literal for infinity, but a text can spell one, and number parsers often accept
    // it. The reader must still answer with nothing.
    EXPECT_EQ(jf::finiteNumber(Json::parse(R"({"n":"inf"})"), "n"), std::nullopt);
    // Only `member` tells a null that was sent from one that was not.
    ASSERT_NE(jf::member(object, "null"), nullptr);
    EXPECT_TRUE(jf::member(object, "null")->is_null());
    EXPECT_EQ(jf::member(object, "missing"), nullptr);
    EXPECT_EQ(jf::member(Json::array({1}), "null"), nullptr);
}

TEST(JsonFieldsTest, InstantsReadIsoTextsInUtcAndWriteThemBack)
{
    // The two good texts name one moment: 12:30:00.250 at three hours ahead of UTC is 09:30:00.250
    // in UTC. The first also has spaces around it, which the reader must tolerate.
    const Json object = Json::parse(R"({"at":" 2026-03-01T12:30:00.250+03:00 ","zulu":"2026-03-01T09:30:00.250Z",
"bad":"yesterday","blank":" ","number":5})");
    const QDateTime expected(QDate(2026, 3, 1), QTime(9, 30, 0, 250), Qt::UTC);
    ASSERT_TRUE(jf::instant(object, "at"));
    EXPECT_EQ(*jf::instant(object, "at"), expected);
    // QDateTime equality compares moments and ignores how they are expressed, so the comparison
    // above would pass for a local time too. This line pins the result to UTC.
    EXPECT_EQ(jf::instant(object, "at")->timeSpec(), Qt::UTC);
    EXPECT_EQ(jf::isoUtc(*jf::instant(object, "at")), QStringLiteral("2026-03-01T09:30:00.250Z"));
    EXPECT_EQ(jf::instant(object, "zulu"), expected);
    // A bare number is not taken as a timestamp; it reads as nothing, like a text that is no date.
    for (const char *key : {"bad", "blank", "number", "missing"}) {
        EXPECT_EQ(jf::instant(object, key), std::nullopt) << key;
    }
}

} // namespace
} // namespace tovra
