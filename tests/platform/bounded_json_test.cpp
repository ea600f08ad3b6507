#include "platform/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra {
namespace {

TEST(BoundedJson, EveryFaultIsOneErrorThatNeverQuotesTheBytes)
{
    struct Case {
        const char *text;
        const char *kind;
    };
    const Case cases[] = {
        {R"({"token": s3cr3t})", "not valid JSON"},
        {R"({"token":"s3cr3t")", "not valid JSON"},
        {"{\"token\":\"s3cr3t\xff\"}", "not valid JSON"},
        {R"({"s3cr3t":1e999})", "a number out of range"},
        {R"({"is_authorized":6148E3444444true,"s3cr3t":1})", "a number out of range"},
        {"", "not valid JSON"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseOutsideJson(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const JsonInputError &error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(std::string(error.what()).find("s3cr3t"), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find("token"), std::string::npos) << error.what();
        }
    }
    try {
        parseOutsideJson(R"({"a": tru})");
        ADD_FAILURE() << "accepted";
    } catch (const JsonInputError &error) {
        EXPECT_GT(error.byte(), 6u);
        EXPECT_EQ(std::string(error.what()), "not valid JSON at byte " + std::to_string(error.byte()));
    }
}

} // namespace
} // namespace tovra
