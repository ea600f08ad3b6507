#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovra {

// How deeply JSON from outside the process may nest. Nothing we read nests more than a
// few levels; a bound here keeps every later copy and walk of the value shallow.
inline constexpr int kMaxOutsideJsonNesting = 64;

// Bytes from outside that are not JSON we accept. what() names the kind of fault and,
// where the parser knows it, the byte position: never the bytes themselves, which may
// hold a token or a password.
class JsonInputError : public std::runtime_error {
public:
    JsonInputError(std::string kind, std::size_t byte);

    const std::string &kind() const { return _kind; }
    // 0 when the position is not known.
    std::size_t byte() const { return _byte; }

private:
    std::string _kind;
    std::size_t _byte;
};

// The one parse of outside bytes (files, backend bodies, child-process output, stored
// values): refuses nesting deeper than kMaxOutsideJsonNesting before anything is built
// that deep, and turns every parser failure (syntax, encoding, numbers out of range)
// into JsonInputError.
nlohmann::ordered_json parseOutsideJson(std::string_view text);
// As parseOutsideJson, with nothing for every fault.
std::optional<nlohmann::ordered_json> tryParseOutsideJson(std::string_view text);

} // namespace tovra
