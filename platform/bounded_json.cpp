#include "platform/bounded_json.h"

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

std::string describe(const std::string &kind, std::size_t byte)
{
    return byte == 0 ? kind : kind + " at byte " + std::to_string(byte);
}

} // namespace

JsonInputError::JsonInputError(std::string kind, std::size_t byte)
    : std::runtime_error(describe(kind, byte))
    , _kind(std::move(kind))
    , _byte(byte)
{
}

Json parseOutsideJson(std::string_view text)
{
    try {
        return Json::parse(text.begin(), text.end());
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
