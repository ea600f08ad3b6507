/*
 * Checks the JSON parser meant for outside input: how deep it lets values nest, what its errors
 * reveal, and that accepted text gives the same result as the library's own parse. The depth test
 * does its work on a thread with a small stack, so recursion that goes too deep would crash there
 * even if the main thread had room. The throwing and the optional-returning entry points must
 * agree on what they accept.
 */
#include "platform/bounded_json.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>

namespace tovra {
namespace {

std::string nestedArrays(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// Runs `body` on a thread with a 1 MB stack, the size of a Windows main thread.
void onSmallStack(const std::function<void()> &body)
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 1024 * 1024), 0);
    pthread_t thread;
    // The heap copy belongs to the new thread, which deletes it after the call. An exception that
    // left the body would end the process, so a body has to catch what it expects.
    auto *task = new std::function<void()>(body);
    // pthread_create() takes a plain function pointer, which a lambda converts to when it captures
    // nothing. The work therefore travels through the void pointer.
    const auto run = [](void *argument) -> void * {
        auto *work = static_cast<std::function<void()> *>(argument);
        (*work)();
        delete work;
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, task), 0);
    pthread_attr_destroy(&attributes);
    // Joining before the return keeps the caller's locals, which the body holds by reference,
    // alive while it runs and makes its results visible afterwards.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(BoundedJson, NestingStopsAtTheBoundBeforeAnythingDeepIsBuilt)
{
    struct Case {
        const char *name;
        std::string text;
        bool accepted;
    };
    // The bound counts objects and arrays together: two arrays, one object and 61 arrays make 64
    // and pass, while 62 inner arrays make 65 and fail.
    const Case cases[] = {
        {"arrays as deep as the bound", nestedArrays(64), true},
        {"one array deeper", nestedArrays(65), false},
        {"an object among arrays", "[[{\"a\":" + nestedArrays(61) + "}]]", true},
        {"an object among arrays, one too deep", "[[{\"a\":" + nestedArrays(62) + "}]]", false},
        {"100,000 nested arrays", nestedArrays(100000), false},
        {"100,000 opened, never closed", std::string(100000, '['), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool accepted = false;
        std::string message;
        // The value is parsed, copied and dropped on the small stack, as a reply is.
        onSmallStack([&] {
            try {
                const nlohmann::ordered_json value = parseOutsideJson(c.text);
                const nlohmann::ordered_json copy = value;
                // Copying and comparing walk the nested value as well, so they too must fit the
                // small stack. The flag stays false when parsing throws.
                accepted = copy == value;
            } catch (const JsonInputError &error) {
                message = error.what();
            }
        });
        EXPECT_EQ(accepted, c.accepted) << message;
        EXPECT_EQ(tryParseOutsideJson(c.text).has_value(), c.accepted);
    }
}

TEST(BoundedJson, EveryFaultIsOneErrorThatNeverQuotesTheBytes)
{
    struct Case {
        const char *text;
        const char *kind;
    };
    // In the fifth case the number overflows before the parser gets to the stray `true`, so the
    // fault reported is the range and not the syntax.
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
            // Key names must stay out of the message just as values do.
            EXPECT_EQ(std::string(error.what()).find("token"), std::string::npos) << error.what();
        }
    }
    try {
        parseOutsideJson(R"({"a": tru})");
        ADD_FAILURE() << "accepted";
    } catch (const JsonInputError &error) {
        // Six bytes stand before `tru`, so the reported position has to lie beyond them.
        EXPECT_GT(error.byte(), 6u);
        EXPECT_EQ(std::string(error.what()), "not valid JSON at byte " + std::to_string(error.byte()));
    }
}

// Objects keep their members in the order written, small or large; a repeated key
// keeps its first place and takes its last value, as the library's own parse does.
TEST(BoundedJson, ObjectsKeepTheirOrderAndARepeatedKeyTakesItsLastValue)
{
    // 7919 shares no factor with 3, 16 or 5000, so each key from k0 to k(count-1) appears once in
    // a scrambled order. For 3 members the order is k0, k2, k1. The extra k1 is then a repeat,
    // which is why the size stays at count.
    const auto objectOf = [](int count, const std::string &extra) {
        std::string text = "{";
        for (int i = 0; i < count; ++i) {
            text += "\"k" + std::to_string((i * 7919) % count) + "\":" + std::to_string(i) + ",";
        }
        return text + extra + "}";
    };
    struct Case {
        const char *name;
        int members; // before the repeated one
    };
    for (const Case &c : {Case{"small", 3}, Case{"at the index threshold", 16}, Case{"large", 5000}}) {
        SCOPED_TRACE(c.name);
        const std::string text = objectOf(c.members, "\"k1\":{\"nested\":[1,{\"a\":1,\"a\":2}]}");
        const nlohmann::ordered_json ours = parseOutsideJson(text);
        const nlohmann::ordered_json library = nlohmann::ordered_json::parse(text);
        ASSERT_EQ(ours.size(), std::size_t(c.members));
        EXPECT_EQ(ours.dump(), library.dump()) << "same members, same order, same values";
        EXPECT_EQ(ours["k1"]["nested"][1]["a"], 2);
    }
    // Numbers keep their kind; nothing else changes shape.
    const nlohmann::ordered_json kinds = parseOutsideJson(R"({"i":5,"f":5.0,"u":18446744073709551615,"n":null,"t":true,"s":"x"})");
    EXPECT_TRUE(kinds["i"].is_number_integer());
    EXPECT_TRUE(kinds["f"].is_number_float());
    EXPECT_TRUE(kinds["u"].is_number_unsigned());
    EXPECT_EQ(kinds.dump(), R"({"i":5,"f":5.0,"u":18446744073709551615,"n":null,"t":true,"s":"x"})");
}

} // namespace
} // namespace tovra
