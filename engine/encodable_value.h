#pragma once

#include <QByteArray>
#include <QDebug>
#include <QString>

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tovra {

class EncodableValue;

using EncodableList = std::vector<EncodableValue>;

// The codec's map: unique keys in insertion order, which is the order entries are
// encoded in and the order a decoded message had on the wire (peers rely on it).
// Lookups are linear; the maps that cross a channel are small. Two maps are equal
// when they hold the same entries, whatever their order.
class EncodableMap {
public:
    using value_type = std::pair<EncodableValue, EncodableValue>;
    using Entries = std::vector<value_type>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;

    EncodableMap() = default;
    // As std::map: of repeated keys the first one stays.
    EncodableMap(std::initializer_list<value_type> entries);
    // `entries` must not repeat a key (the decoder has checked).
    static EncodableMap fromUniqueEntries(Entries entries);

    // Defined below, where EncodableValue is complete (clang needs it there).
    std::size_t size() const;
    bool empty() const;
    void clear();
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    iterator find(const EncodableValue &key);
    const_iterator find(const EncodableValue &key) const;
    bool contains(const EncodableValue &key) const;
    std::size_t count(const EncodableValue &key) const;
    // A new key goes to the end; an existing one keeps its place.
    std::pair<iterator, bool> try_emplace(EncodableValue key, EncodableValue value);
    std::pair<iterator, bool> insert_or_assign(EncodableValue key, EncodableValue value);
    EncodableValue &operator[](const EncodableValue &key);
    std::size_t erase(const EncodableValue &key);

private:
    Entries _entries;
};

// A value of the standard codec: what crosses a method channel.
// Texts are held as UTF-8 (`std::string`); toString()/fromString() convert to QString.
class EncodableValue {
public:
    enum class Type {
        Null,
        Bool,
        Int32,
        Int64,
        Double,
        String,
        ByteList,
        Int32List,
        Int64List,
        Float64List,
        List,
        Map,
    };

    using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                                 std::vector<std::uint8_t>, std::vector<std::int32_t>, std::vector<std::int64_t>,
                                 std::vector<double>, EncodableList, EncodableMap>;

    EncodableValue() = default;
    EncodableValue(std::nullptr_t) {}
    EncodableValue(bool value) : _value(value) {}
    // Any signed integer: 32-bit when the type has at most 32 bits, 64-bit otherwise.
    // Give an explicit std::int64_t where the peer expects a 64-bit integer.
    template<typename T>
        requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
    EncodableValue(T value)
    {
        if constexpr (sizeof(T) <= 4) {
            _value = static_cast<std::int32_t>(value);
        } else {
            _value = static_cast<std::int64_t>(value);
        }
    }
    EncodableValue(double value) : _value(value) {}
    // Without these a string literal would silently become a bool.
    EncodableValue(const char *utf8) : _value(std::string(utf8 ? utf8 : "")) {}
    EncodableValue(std::string utf8) : _value(std::move(utf8)) {}
    EncodableValue(std::string_view utf8) : _value(std::string(utf8)) {}
    EncodableValue(const QString &text) : _value(text.toStdString()) {}
    EncodableValue(std::vector<std::uint8_t> bytes) : _value(std::move(bytes)) {}
    EncodableValue(std::vector<std::int32_t> values) : _value(std::move(values)) {}
    EncodableValue(std::vector<std::int64_t> values) : _value(std::move(values)) {}
    EncodableValue(std::vector<double> values) : _value(std::move(values)) {}
    EncodableValue(EncodableList list) : _value(std::move(list)) {}
    EncodableValue(EncodableMap map) : _value(std::move(map)) {}

    static EncodableValue fromBytes(const QByteArray &bytes);

    Type type() const { return static_cast<Type>(_value.index()); }
    static const char *typeName(Type type);

    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInt32() const { return type() == Type::Int32; }
    bool isInt64() const { return type() == Type::Int64; }
    // Either integer width.
    bool isInteger() const { return isInt32() || isInt64(); }
    bool isDouble() const { return type() == Type::Double; }
    bool isString() const { return type() == Type::String; }
    bool isList() const { return type() == Type::List; }
    bool isMap() const { return type() == Type::Map; }

    template<typename T>
    bool holds() const
    {
        return std::holds_alternative<T>(_value);
    }
    // The stored value when it has exactly type T, else nullptr.
    template<typename T>
    const T *getIf() const
    {
        return std::get_if<T>(&_value);
    }
    template<typename T>
    T *getIf()
    {
        return std::get_if<T>(&_value);
    }

    // Conversions in the style of QVariant: the fallback (0, false, empty) with *ok = false
    // when the value has another type.
    bool toBool(bool *ok = nullptr) const;
    // Accepts int32 and int64.
    std::int64_t toInt64(bool *ok = nullptr) const;
    // Accepts int32, and int64 within the 32-bit range.
    std::int32_t toInt32(bool *ok = nullptr) const;
    // Accepts double, int32 and int64.
    double toDouble(bool *ok = nullptr) const;
    // Text values only; nothing else is turned into text.
    QString toString(bool *ok = nullptr) const;
    // The UTF-8 text, or nullptr when this is not a text.
    const std::string *stringIf() const { return getIf<std::string>(); }
    QByteArray toBytes(bool *ok = nullptr) const;
    const EncodableList *listIf() const { return getIf<EncodableList>(); }
    const EncodableMap *mapIf() const { return getIf<EncodableMap>(); }

    // Map lookup by text key: nullptr when this is not a map or the key is absent.
    const EncodableValue *find(std::string_view key) const;
    const EncodableValue *find(const char *key) const { return find(std::string_view(key)); }
    const EncodableValue *find(const QString &key) const { return find(std::string_view(key.toStdString())); }
    // As find(), but a null value when absent.
    EncodableValue value(std::string_view key) const;
    EncodableValue value(const char *key) const { return value(std::string_view(key)); }
    EncodableValue value(const QString &key) const { return value(std::string_view(key.toStdString())); }

    const Variant &variant() const { return _value; }
    Variant &variant() { return _value; }

    // Total order: first by type, then by value. Doubles use the IEEE total order, so
    // NaN is a usable map key and -0.0 differs from 0.0; equality follows the same rule.
    friend std::strong_ordering operator<=>(const EncodableValue &a, const EncodableValue &b);
    friend bool operator==(const EncodableValue &a, const EncodableValue &b)
    {
        return (a <=> b) == std::strong_ordering::equal;
    }

    // A readable rendering for logs and test output.
    QString toDebugString() const;

private:
    Variant _value;
};

inline std::size_t EncodableMap::size() const { return _entries.size(); }
inline bool EncodableMap::empty() const { return _entries.empty(); }
inline void EncodableMap::clear() { _entries.clear(); }
inline EncodableMap::iterator EncodableMap::begin() { return _entries.begin(); }
inline EncodableMap::iterator EncodableMap::end() { return _entries.end(); }
inline EncodableMap::const_iterator EncodableMap::begin() const { return _entries.begin(); }
inline EncodableMap::const_iterator EncodableMap::end() const { return _entries.end(); }
inline std::size_t EncodableMap::count(const EncodableValue &key) const { return contains(key) ? 1 : 0; }

// Builds a map from text keys, the usual shape of method arguments.
EncodableMap makeEncodableMap(std::initializer_list<std::pair<const char *, EncodableValue>> entries);

QDebug operator<<(QDebug debug, const EncodableValue &value);
// For GoogleTest output.
void PrintTo(const EncodableValue &value, std::ostream *out);

} // namespace tovra
