#include "platform/bounded_json.h"

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

std::string describe(const std::string &kind, std::size_t byte)
{
    return byte == 0 ? kind : kind + " at byte " + std::to_string(byte);
}

// Thrown from the parser's callback; caught below before it can meet any other handler.
struct TooDeep {};

} // namespace

JsonInputError::JsonInputError(std::string kind, std::size_t byte)
    : std::runtime_error(describe(kind, byte))
    , _kind(std::move(kind))
    , _byte(byte)
{
}

Json parseOutsideJson(std::string_view text)
{
    // The callback sees each container as it opens, at the depth of its parent, so the
    // value never grows deeper than the bound.
    const Json::parser_callback_t bound = [](int depth, Json::parse_event_t event, Json &) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
            && depth >= kMaxOutsideJsonNesting) {
            throw TooDeep{};
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), bound);
    } catch (const TooDeep &) {
        throw JsonInputError("JSON nested deeper than " + std::to_string(kMaxOutsideJsonNesting) + " levels", 0);
    } catch (const Json::parse_error &error) {
        // The parser's own text quotes the bytes it last read; only its position is kept.
        throw JsonInputError("not valid JSON", error.byte);
    } catch (const Json::out_of_range &) {
        throw JsonInputError("a number out of range", 0);
    } catch (const Json::exception &) {
        throw JsonInputError("not valid JSON", 0);
    }
}

std::optional<Json> tryParseOutsideJson(std::string_view text)
{
    try {
        return parseOutsideJson(text);
    } catch (const JsonInputError &) {
        return std::nullopt;
    }
}

} // namespace tovra
