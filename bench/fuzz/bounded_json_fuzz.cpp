// libFuzzer target: the one parse of outside JSON.
#include "platform/bounded_json.h"

#include "bench/fuzz/fuzz_support.h"

#include <string_view>

using namespace tovra;

namespace {

// Counts container levels: a scalar is 0, an empty array or object is 1, and each enclosing
// container adds one. For [[1],2] the inner array gives 1 and the outer one 2.
int depthOf(const nlohmann::ordered_json &value)
{
    int deepest = 0;
    if (value.is_structured()) {
        for (const auto &child : value) {
            const int depth = depthOf(child);
            deepest = depth > deepest ? depth : deepest;
        }
        return deepest + 1;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    // Called outside the try block, so whatever it throws escapes to the fuzzer. Its answer must
    // match the throwing parse both in accepting the text and in the value.
    const auto parsed = tryParseOutsideJson(text);
    try {
        const nlohmann::ordered_json value = parseOutsideJson(text);
        if (!parsed || *parsed != value)
            fuzz::broken("the two parses disagree", input);
        if (depthOf(value) > kMaxOutsideJsonNesting)
            fuzz::broken("a value nests deeper than the bound", input);
        // A value we accepted writes as JSON that we accept again as the same value.
        const std::string written = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
        const auto again = tryParseOutsideJson(written);
        if (!again || *again != value)
            fuzz::broken("an accepted value does not read back", input);
    } catch (const JsonInputError &) {
        if (parsed)
            fuzz::broken("the two parses disagree", input);
    } catch (const nlohmann::json::exception &) {
        // The strict dump lands here too: it throws on strings that are not valid UTF-8, so
        // accepting such text is reported as well.
        fuzz::broken("a parser exception escaped", input);
    }
    return 0;
}
