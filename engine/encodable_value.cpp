/*
 * Gives codec values their ordering, map lookup, conversions and debug text, all chosen by the
 * variant's active alternative. operator<=> compares the alternatives' positions first and then
 * the contents, recursing through compareSequence and compareMaps for nested values. The linear
 * EncodableMap::find() rests on the equality derived from that ordering, and insertions go through
 * find() to keep keys unique, except in fromUniqueEntries. Conversions report a type mismatch
 * through an optional flag and a fallback value.
 */
#include "engine/encodable_value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <ostream>

namespace tovra {

namespace {

// IEEE 754 total order on the bit pattern: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t totalOrderKey(double value)
{
    auto bits = std::bit_cast<std::int64_t>(value);
    // As plain integers, negative doubles would sort backwards, because a larger magnitude has
    // larger low bits. Flipping all bits but the sign reverses them: -2.0 lands below -1.0, and
    // -0.0 becomes -1, just under the 0 of +0.0.
    if (bits < 0) {
        bits ^= std::numeric_limits<std::int64_t>::max();
    }
    return bits;
}

std::strong_ordering compareDouble(double a, double b)
{
    return totalOrderKey(a) <=> totalOrderKey(b);
}

// Lexicographic: the first differing element decides, and length counts only when the shared part
// is equal. So {1, 3} is greater than {1, 2, 9}, and {1, 2} is less than {1, 2, 0}.
template<typename T>
std::strong_ordering compareSequence(const std::vector<T> &a, const std::vector<T> &b)
{
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        std::strong_ordering order = std::strong_ordering::equal;
        // The built-in <=> on doubles yields a partial ordering, which does not convert to
        // strong_ordering, so doubles take the bit-pattern route.
        if constexpr (std::is_same_v<T, double>) {
            order = compareDouble(a[i], b[i]);
        } else {
            order = a[i] <=> b[i];
        }
        if (order != std::strong_ordering::equal) {
            return order;
        }
    }
    return a.size() <=> b.size();
}

// Sorts pointers rather than copying entries, so the result is valid only while `map` is alive and
// unchanged. Keys are unique, so the unstable sort has just one possible outcome.
std::vector<const EncodableMap::value_type *> byKey(const EncodableMap &map)
{
    std::vector<const EncodableMap::value_type *> entries;
    entries.reserve(map.size());
    for (const auto &entry : map) {
        entries.push_back(&entry);
    }
    std::sort(entries.begin(), entries.end(), [](const auto *x, const auto *y) { return x->first < y->first; });
    return entries;
}

// Entries compared in key order, so insertion order does not change equality.
std::strong_ordering compareMaps(const EncodableMap &a, const EncodableMap &b)
{
    const auto sortedA = byKey(a);
    const auto sortedB = byKey(b);
    auto ia = sortedA.begin();
    auto ib = sortedB.begin();
    for (; ia != sortedA.end() && ib != sortedB.end(); ++ia, ++ib) {
        // At each position the key decides before the value: {"a": 9} is less than {"b": 1}, and
        // {"a": 1} is less than {"a": 2}. A map that is a sorted prefix of the other is the
        // smaller one.
        if (auto order = (*ia)->first <=> (*ib)->first; order != std::strong_ordering::equal) {
            return order;
        }
        if (auto order = (*ia)->second <=> (*ib)->second; order != std::strong_ordering::equal) {
            return order;
        }
    }
    return sortedA.size() <=> sortedB.size();
}

// Appends to one shared string, so nested lists and maps recurse without building temporaries for
// each level. Suffixes keep number types apart: a list of int32 1, int64 1 and double 1.0 prints
// as [1, 1L, 1d]. Maps print in insertion order, so two equal maps can give different texts.
void appendDebug(QString &out, const EncodableValue &value)
{
    std::visit(
        [&out](const auto &v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                out += QStringLiteral("null");
            } else if constexpr (std::is_same_v<V, bool>) {
                out += v ? QStringLiteral("true") : QStringLiteral("false");
            } else if constexpr (std::is_same_v<V, std::int32_t>) {
                out += QString::number(v);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                out += QString::number(v) + QStringLiteral("L");
            } else if constexpr (std::is_same_v<V, double>) {
                // 17 significant digits are enough to tell any two different finite doubles apart.
                out += QString::number(v, 'g', 17) + QStringLiteral("d");
            } else if constexpr (std::is_same_v<V, std::string>) {
                out += QLatin1Char('"') + QString::fromStdString(v) + QLatin1Char('"');
            } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
                // Two hex digits per byte: the bytes 1 and 255 print as bytes(01ff).
                out += QStringLiteral("bytes(")
                       + QString::fromLatin1(
                             QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size())).toHex())
                       + QLatin1Char(')');
            } else if constexpr (std::is_same_v<V, EncodableList>) {
                out += QLatin1Char('[');
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i) {
                        out += QStringLiteral(", ");
                    }
                    appendDebug(out, v[i]);
                }
                out += QLatin1Char(']');
            } else if constexpr (std::is_same_v<V, EncodableMap>) {
                out += QLatin1Char('{');
                bool first = true;
                for (const auto &[key, item] : v) {
                    if (!first) {
                        out += QStringLiteral(", ");
                    }
                    first = false;
                    appendDebug(out, key);
                    out += QStringLiteral(": ");
                    appendDebug(out, item);
                }
                out += QLatin1Char('}');
            } else {
                // Typed number lists.
                if constexpr (std::is_same_v<V, std::vector<std::int32_t>>) {
                    out += QStringLiteral("int32[");
                } else if constexpr (std::is_same_v<V, std::vector<std::int64_t>>) {
                    out += QStringLiteral("int64[");
                } else {
                    out += QStringLiteral("float64[");
                }
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i) {
                        out += QStringLiteral(", ");
                    }
                    if constexpr (std::is_same_v<V, std::vector<double>>) {
                        out += QString::number(v[i], 'g', 17);
                    } else {
                        out += QString::number(v[i]);
                    }
                }
                out += QLatin1Char(']');
            }
        },
        value.variant());
}

} // namespace

EncodableMap::EncodableMap(std::initializer_list<value_type> entries)
{
    // Elements of an initializer_list are const, so keys and values are copied here, not moved.
    for (const value_type &entry : entries) {
        try_emplace(entry.first, entry.second);
    }
}

EncodableMap EncodableMap::fromUniqueEntries(Entries entries)
{
    // Nothing is checked here. A repeated key would count in size() and show up in iteration,
    // while find() would stop at its first entry.
    EncodableMap map;
    map._entries = std::move(entries);
    return map;
}

EncodableMap::iterator EncodableMap::find(const EncodableValue &key)
{
    // Equality includes the type, so a key stored as int32 1 is not found by int64 1.
    return std::find_if(_entries.begin(), _entries.end(), [&key](const value_type &entry) { return entry.first == key; });
}

EncodableMap::const_iterator EncodableMap::find(const EncodableValue &key) const
{
    return std::find_if(_entries.begin(), _entries.end(), [&key](const value_type &entry) { return entry.first == key; });
}

bool EncodableMap::contains(const EncodableValue &key) const
{
    return find(key) != _entries.end();
}

std::pair<EncodableMap::iterator, bool> EncodableMap::try_emplace(EncodableValue key, EncodableValue value)
{
    if (const auto it = find(key); it != _entries.end()) {
        return {it, false};
    }
    // Growing the vector can move every entry, which invalidates iterators, pointers and
    // references taken earlier. The returned iterator is therefore taken after the append.
    _entries.emplace_back(std::move(key), std::move(value));
    return {std::prev(_entries.end()), true};
}

std::pair<EncodableMap::iterator, bool> EncodableMap::insert_or_assign(EncodableValue key, EncodableValue value)
{
    if (const auto it = find(key); it != _entries.end()) {
        // Only the value is replaced, so the entry keeps its position in the encoded order.
        it->second = std::move(value);
        return {it, false};
    }
    _entries.emplace_back(std::move(key), std::move(value));
    return {std::prev(_entries.end()), true};
}

EncodableValue &EncodableMap::operator[](const EncodableValue &key)
{
    // An absent key is added with a null value, so even reading through this operator can grow the
    // map. Do not hold the reference across a later insertion or erase.
    return try_emplace(key, EncodableValue()).first->second;
}

std::size_t EncodableMap::erase(const EncodableValue &key)
{
    const auto it = find(key);
    if (it == _entries.end()) {
        return 0;
    }
    // Later entries shift down by one, which keeps the insertion order but invalidates iterators
    // from this position on.
    _entries.erase(it);
    return 1;
}

EncodableValue EncodableValue::fromBytes(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.constData());
    return EncodableValue(std::vector<std::uint8_t>(data, data + bytes.size()));
}

// type() casts the variant index to Type, so a new alternative needs its enumerator at the same
// position as well as a name here.
const char *EncodableValue::typeName(Type type)
{
    switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Int32: return "int32";
    case Type::Int64: return "int64";
    case Type::Double: return "double";
    case Type::String: return "string";
    case Type::ByteList: return "uint8 list";
    case Type::Int32List: return "int32 list";
    case Type::Int64List: return "int64 list";
    case Type::Float64List: return "float64 list";
    case Type::List: return "list";
    case Type::Map: return "map";
    }
    // Reached only for a number that matches no enumerator, such as one made by a cast.
    return "unknown";
}

bool EncodableValue::toBool(bool *ok) const
{
    const bool *b = getIf<bool>();
    if (ok) {
        *ok = b != nullptr;
    }
    return b ? *b : false;
}

std::int64_t EncodableValue::toInt64(bool *ok) const
{
    if (ok) {
        *ok = true;
    }
    // Each width is tried in turn and the int32 is widened without loss. The flag starts out true
    // and is cleared only when neither matches.
    if (const auto *v = getIf<std::int32_t>()) {
        return *v;
    }
    if (const auto *v = getIf<std::int64_t>()) {
        return *v;
    }
    if (ok) {
        *ok = false;
    }
    return 0;
}

std::int32_t EncodableValue::toInt32(bool *ok) const
{
    bool isInt = false;
    const std::int64_t v = toInt64(&isInt);
    // The range is tested on the 64-bit value before narrowing: an int64 of 2147483647 is
    // accepted, while 2147483648 gives 0 with *ok = false.
    const bool fits = isInt && v >= std::numeric_limits<std::int32_t>::min()
                      && v <= std::numeric_limits<std::int32_t>::max();
    if (ok) {
        *ok = fits;
    }
    return fits ? static_cast<std::int32_t>(v) : 0;
}

double EncodableValue::toDouble(bool *ok) const
{
    if (const auto *d = getIf<double>()) {
        if (ok) {
            *ok = true;
        }
        return *d;
    }
    bool isInt = false;
    const std::int64_t v = toInt64(&isInt);
    if (ok) {
        *ok = isInt;
    }
    // Integers beyond 2^53 may be rounded and still report success: 9007199254740993 becomes
    // 9007199254740992.
    return isInt ? static_cast<double>(v) : 0.0;
}

QString EncodableValue::toString(bool *ok) const
{
    const std::string *s = stringIf();
    if (ok) {
        *ok = s != nullptr;
    }
    return s ? QString::fromStdString(*s) : QString();
}

QByteArray EncodableValue::toBytes(bool *ok) const
{
    const auto *bytes = getIf<std::vector<std::uint8_t>>();
    if (ok) {
        *ok = bytes != nullptr;
    }
    if (!bytes) {
        return {};
    }
    // Makes a deep copy, so the result outlives this value. An empty byte list also gives an empty
    // array, and only `ok` tells it from a type mismatch.
    return QByteArray(reinterpret_cast<const char *>(bytes->data()), qsizetype(bytes->size()));
}

const EncodableValue *EncodableValue::find(std::string_view key) const
{
    const EncodableMap *map = mapIf();
    if (!map) {
        return nullptr;
    }
    // The key is wrapped as a text value, so only string keys can match. The returned pointer
    // refers into this value's map and lasts only until that map changes.
    auto it = map->find(EncodableValue(key));
    return it == map->end() ? nullptr : &it->second;
}

EncodableValue EncodableValue::value(std::string_view key) const
{
    const EncodableValue *found = find(key);
    // Returns a copy. A stored null and an absent key look the same here; find() tells them apart.
    return found ? *found : EncodableValue();
}

std::strong_ordering operator<=>(const EncodableValue &a, const EncodableValue &b)
{
    // Values of different types are never equal, whatever they hold: int32 5 sorts before int64 4
    // because int32 comes earlier in the variant.
    if (a._value.index() != b._value.index()) {
        return a._value.index() <=> b._value.index();
    }
    return std::visit(
        [&b](const auto &left) -> std::strong_ordering {
            using V = std::decay_t<decltype(left)>;
            // The indexes are equal at this point, so get_if cannot return null.
            const V &right = *std::get_if<V>(&b._value);
            if constexpr (std::is_same_v<V, std::monostate>) {
                return std::strong_ordering::equal;
            } else if constexpr (std::is_same_v<V, double>) {
                return compareDouble(left, right);
            } else if constexpr (std::is_same_v<V, std::string>) {
                // std::string compares bytes as unsigned, which for valid UTF-8 is also code point
                // order.
                const int c = left.compare(right);
                return c < 0 ? std::strong_ordering::less
                             : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
            } else if constexpr (std::is_same_v<V, EncodableMap>) {
                return compareMaps(left, right);
            } else if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, std::int32_t>
                                 || std::is_same_v<V, std::int64_t>) {
                return left <=> right;
            } else {
                return compareSequence(left, right);
            }
        },
        a._value);
}

QString EncodableValue::toDebugString() const
{
    QString out;
    appendDebug(out, *this);
    return out;
}

EncodableMap makeEncodableMap(std::initializer_list<std::pair<const char *, EncodableValue>> entries)
{
    EncodableMap map;
    for (const auto &[key, value] : entries) {
        // A repeated key takes the last value but keeps its first position: a=1, b=2, a=3 gives
        // a=3, b=2. The EncodableMap initializer list keeps the first value instead.
        map.insert_or_assign(EncodableValue(key), value);
    }
    return map;
}

QDebug operator<<(QDebug debug, const EncodableValue &value)
{
    // Restores the caller's stream settings on return, so noquote() does not leak into later
    // output. Without noquote(), QDebug would put the text in quotes and escape the ones inside
    // it.
    QDebugStateSaver saver(debug);
    debug.noquote() << value.toDebugString();
    return debug;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EncodableValue.
void PrintTo(const EncodableValue &value, std::ostream *out)
{
    *out << value.toDebugString().toStdString();
}

} // namespace tovra
