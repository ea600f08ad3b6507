#include "platform/bounded_json.h"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <vector>

namespace tovra {

namespace {

using Json = nlohmann::ordered_json;

std::string describe(const std::string &kind, std::size_t byte)
{
    return byte == 0 ? kind : kind + " at byte " + std::to_string(byte);
}

// Builds the value from the parser's events. The library's own builder looks each
// key up in the insertion-ordered object by a linear search, so that an object of
// n keys costs n² (a settings file of 5,000 keys: 20 ms). Here an object's members
// gather in a plain vector, with a hash index of their keys once there are more
// than a few, and move into the object when it closes. A repeated key keeps its
// first place and takes the last value, as the library does.
class Builder {
public:
    explicit Builder(Json &root)
        : _root(root)
    {
    }

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(Json::number_integer_t value) { return place(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
    bool number_float(Json::number_float_t value, const std::string &) { return place(value); }
    bool string(std::string &value) { return place(std::move(value)); }
    bool binary(Json::binary_t &value) { return place(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool end_object()
    {
        Frame &frame = _open.back();
        Json::object_t::Container &entries = *frame.value->get_ptr<Json::object_t *>();
        entries.reserve(frame.members.size());
        for (auto &[name, value] : frame.members) {
            entries.emplace_back(std::move(name), std::move(value)); // the keys are known to differ
        }
        return close();
    }

    bool key(std::string &name)
    {
        Frame &frame = _open.back();
        const std::size_t hash = std::hash<std::string>{}(name);
        const std::optional<std::size_t> found = frame.find(name, hash);
        if (found) {
            _slot = &frame.members[*found].second;
            return true;
        }
        frame.add(std::move(name), hash);
        _slot = &frame.members.back().second;
        return true;
    }

    template<class Exception>
    bool parse_error(std::size_t, const std::string &, const Exception &error)
    {
        if constexpr (std::is_same_v<Exception, Json::out_of_range>) {
            _fault = JsonInputError("a number out of range", 0);
        } else if constexpr (std::is_same_v<Exception, Json::parse_error>) {
            // The parser's own text quotes the bytes it last read; only its position is kept.
            _fault = JsonInputError("not valid JSON", error.byte);
        } else {
            _fault = JsonInputError("not valid JSON", 0);
        }
        return false;
    }

    const std::optional<JsonInputError> &fault() const { return _fault; }

private:
    // Objects with fewer members than this are searched as they are.
    static constexpr std::size_t kIndexFrom = 16;

    using Member = std::pair<std::string, Json>;
    // An open container; for an object, its members so far and, past a few of
    // them, an open-addressing table of their positions by key hash.
    struct Frame {
        Json *value;
        std::vector<Member> members;
        std::vector<std::size_t> hashes;  // of members' keys, in their order
        std::vector<std::size_t> table;   // position + 1, or 0 for a free slot

        std::optional<std::size_t> find(const std::string &name, std::size_t hash) const
        {
            if (table.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i) {
                    if (hashes[i] == hash && members[i].first == name) {
                        return i;
                    }
                }
                return std::nullopt;
            }
            const std::size_t mask = table.size() - 1;
            for (std::size_t slot = hash & mask; table[slot] != 0; slot = (slot + 1) & mask) {
                const std::size_t at = table[slot] - 1;
                if (hashes[at] == hash && members[at].first == name) {
                    return at;
                }
            }
            return std::nullopt;
        }
        void add(std::string name, std::size_t hash)
        {
            members.emplace_back(std::move(name), nullptr);
            hashes.push_back(hash);
            if (members.size() < kIndexFrom) {
                return;
            }
            if (members.size() * 2 > table.size()) {
                table.assign(std::max<std::size_t>(64, table.size() * 2), 0);
                for (std::size_t i = 0; i + 1 < members.size(); ++i) {
                    insert(i);
                }
            }
            insert(members.size() - 1);
        }
        void insert(std::size_t at)
        {
            const std::size_t mask = table.size() - 1;
            std::size_t slot = hashes[at] & mask;
            while (table[slot] != 0) {
                slot = (slot + 1) & mask;
            }
            table[slot] = at + 1;
        }
    };

    Json *placed(Json value)
    {
        if (_open.empty()) {
            _root = std::move(value);
            return &_root;
        }
        Json &parent = *_open.back().value;
        if (parent.is_array()) {
            Json::array_t &items = *parent.get_ptr<Json::array_t *>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *_slot = std::move(value);
        return _slot;
    }
    bool place(Json value)
    {
        placed(std::move(value));
        return true;
    }
    bool open(Json container)
    {
        // Checked as each container opens, so the value never grows deeper than the bound.
        if (_open.size() >= std::size_t(kMaxOutsideJsonNesting)) {
            _fault = JsonInputError("JSON nested deeper than " + std::to_string(kMaxOutsideJsonNesting) + " levels", 0);
            return false;
        }
        Json *value = placed(std::move(container));
        _open.push_back(Frame{value, {}, {}, {}});
        return true;
    }
    bool close()
    {
        _open.pop_back();
        return true;
    }

    Json &_root;
    std::vector<Frame> _open;
    Json *_slot = nullptr;
    std::optional<JsonInputError> _fault;
};

} // namespace

JsonInputError::JsonInputError(std::string kind, std::size_t byte)
    : std::runtime_error(describe(kind, byte))
    , _kind(std::move(kind))
    , _byte(byte)
{
}

Json parseOutsideJson(std::string_view text)
{
    Json value;
    Builder builder(value);
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const Json::exception &) {
        throw JsonInputError("not valid JSON", 0);
    }
    if (builder.fault()) {
        throw *builder.fault();
    }
    if (!parsed) {
        throw JsonInputError("not valid JSON", 0);
    }
    return value;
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
