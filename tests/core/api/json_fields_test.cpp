#include "core/api/json_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;
namespace jf = json_fields;

const Json kObject = Json::parse(R"({"text":" Hi ","empty":"  ","null":null,"int":5,"float":5.0,"negative":-7,
"huge":18446744073709551615,"yes":true,"number_text":"5","object":{"a":1}})");

TEST(JsonFieldsTest, PlainReadersTakeOtherTypesAsAbsent)
{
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
    ASSERT_NE(jf::value(kObject, "object"), nullptr);
    EXPECT_TRUE(jf::value(kObject, "object")->is_object());
}

struct FieldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void wrongType(const char *key, const char *expected)
{
    throw FieldError(std::string(key) + " is not " + expected);
}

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
    EXPECT_EQ(jf::optionalText(kObject, "null", wrongType), std::nullopt);
    EXPECT_EQ(jf::optionalText(kObject, "missing", wrongType), std::nullopt);
    EXPECT_EQ(failureOf([] { jf::optionalText(kObject, "int", wrongType); }), "int is not a text");
    EXPECT_EQ(jf::boolean(kObject, "yes", wrongType), true);
    EXPECT_EQ(jf::boolean(kObject, "null", wrongType), std::nullopt);
    EXPECT_EQ(failureOf([] { jf::boolean(kObject, "number_text", wrongType); }), "number_text is not a boolean");

    const auto missing = [](const char *key) { throw FieldError(std::string("Missing ") + key); };
    EXPECT_EQ(jf::requiredText(kObject, "text", missing), QStringLiteral("Hi"));
    for (const char *key : {"empty", "null", "missing", "int"}) {
        EXPECT_EQ(failureOf([&] { jf::requiredText(kObject, key, missing); }), std::string("Missing ") + key);
    }
}

} // namespace
} // namespace tovra
