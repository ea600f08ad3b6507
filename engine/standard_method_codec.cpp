/*
 * Converts values to and from a tagged little-endian byte format, and builds method calls and
 * replies on top of it. Each value is a type byte followed by its payload; write and read recurse
 * through lists and maps and must stay mirror images, including the padding, which is counted from
 * the start of the whole buffer. The reader checks each length against the bytes left before
 * allocating or copying, and reports bad input by throwing CodecError with an offset where it has
 * one. The method codec writes into the same buffer as the value codec, so a leading envelope byte
 * shifts the padding equally on both sides.
 */
#include "engine/standard_method_codec.h"

#include <QtEndian>

#include <bit>
#include <cstring>
#include <limits>
#include <set>

namespace tovra {

namespace {

std::string offsetText(std::size_t offset)
{
    return " at offset " + std::to_string(offset);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const unsigned char *s, std::size_t n)
{
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The number of bytes after the lead byte. The bounds lo and hi apply to the second byte
        // alone, where the overlong, surrogate and too-large forms can be told apart; later bytes
        // use the plain 0x80 to 0xBF range.
        std::size_t extra = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) {
                // Below 0xA0 the sequence would encode a value under U+0800, which fits in two
                // bytes.
                lo = 0xA0;
            } else if (c == 0xED) {
                // From 0xA0 on, the sequence would encode the surrogates U+D800 to U+DFFF.
                hi = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) {
                // Below 0x90 the value would be under U+10000 and fit in three bytes.
                lo = 0x90;
            } else if (c == 0xF4) {
                // From 0x90 on, the value would lie above U+10FFFF.
                hi = 0x8F;
            }
        } else {
            // Reached by a continuation byte without a lead byte, by 0xC0 and 0xC1, and by 0xF5
            // and above.
            return false;
        }
        // The n - i bytes left include the lead byte, so extra + 1 are needed. A text ending in E2
        // 82 has 2 left with extra = 2 and is refused before s[i + 2] is read.
        if (n - i <= extra) {
            return false;
        }
        if (s[i + 1] < lo || s[i + 1] > hi) {
            return false;
        }
        for (std::size_t k = 2; k <= extra; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

void writeByte(QByteArray &out, std::uint8_t byte)
{
    out.append(static_cast<char>(byte));
}

// Goes through a byte buffer so that the wire order is little-endian on any host: the 32-bit value
// 1 becomes 01 00 00 00.
template<typename T>
void writeScalar(QByteArray &out, T value)
{
    char raw[sizeof(T)];
    qToLittleEndian(value, raw);
    out.append(raw, sizeof(T));
}

// Sizes below 254 take one byte; 254 and 255 are markers for a following 16-bit or 32-bit size. So
// 253 is FD, 254 is FE FE 00, and 70000 is FF 70 11 01 00.
void writeSize(QByteArray &out, std::size_t size)
{
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw CodecError("value too large for the standard codec: " + std::to_string(size) + " elements");
    }
    if (size < 254) {
        writeByte(out, static_cast<std::uint8_t>(size));
    } else if (size <= 0xFFFF) {
        writeByte(out, 254);
        writeScalar<std::uint16_t>(out, static_cast<std::uint16_t>(size));
    } else {
        writeByte(out, 255);
        writeScalar<std::uint32_t>(out, static_cast<std::uint32_t>(size));
    }
}

void writeAlignment(QByteArray &out, std::size_t alignment)
{
    // Counted from the start of the buffer, so out must hold the message from its first byte. With
    // 10 bytes written and an alignment of 8, mod is 2 and 6 zero bytes bring the size to 16.
    const std::size_t mod = static_cast<std::size_t>(out.size()) % alignment;
    if (mod) {
        out.append(qsizetype(alignment - mod), '\0');
    }
}

template<typename T>
void writeNumbers(QByteArray &out, const std::vector<T> &values)
{
    writeSize(out, values.size());
    // The padding comes after the size and is written for an empty list too, because readNumbers
    // aligns before it looks at the count. A 64-bit list at the start of a message has its type
    // and size in bytes 0 and 1, zeros in 2 to 7, and its elements from 8.
    writeAlignment(out, sizeof(T));
    // On a little-endian host the vector's memory already has the wire layout and is copied in one
    // piece.
    if constexpr (std::endian::native == std::endian::little) {
        out.append(reinterpret_cast<const char *>(values.data()), qsizetype(values.size() * sizeof(T)));
    } else {
        for (T v : values) {
            writeScalar(out, v);
        }
    }
}

void writeString(QByteArray &out, const std::string &text)
{
    // Checked on writing as well, so a bad string fails at the sender instead of being refused by
    // the reader at the other end.
    if (!isValidUtf8(reinterpret_cast<const unsigned char *>(text.data()), text.size())) {
        throw CodecError("string is not valid UTF-8");
    }
    writeByte(out, StandardMessageCodec::kString);
    // The size counts UTF-8 bytes, not characters.
    writeSize(out, text.size());
    out.append(text.data(), qsizetype(text.size()));
}

template<typename T>
T readScalar(StandardMessageCodec::Reader &reader)
{
    // Copied out first, because the value may sit at any offset in the message, not one suitable
    // for a direct load of T.
    char raw[sizeof(T)];
    reader.readBytes(raw, sizeof(T));
    return qFromLittleEndian<T>(raw);
}

template<typename T>
std::vector<T> readNumbers(StandardMessageCodec::Reader &reader)
{
    const std::size_t count = reader.readSize();
    reader.align(sizeof(T));
    // Checked before allocating: a hostile count must not reserve gigabytes.
    if (count > reader.remaining() / sizeof(T)) {
        // The test above divides the bytes left instead of multiplying the count, which could
        // overflow. With 24 bytes left, a list of 4 eight-byte elements fails since 24 / 8 is 3.
        throw CodecError("truncated message: list of " + std::to_string(count) + " elements"
                         + offsetText(reader.position()) + " runs past the end");
    }
    std::vector<T> values(count);
    if (count) {
        reader.readBytes(values.data(), count * sizeof(T));
    }
    if constexpr (std::endian::native != std::endian::little) {
        for (T &v : values) {
            v = qFromLittleEndian(v);
        }
    }
    return values;
}

} // namespace

// ---- Reader

void StandardMessageCodec::Reader::need(std::size_t count) const
{
    // Written as a subtraction because _position + count could wrap around. Each advance of
    // _position is checked here first, so it stays within _size and the difference cannot go
    // negative.
    if (count > _size - _position) {
        throw CodecError("truncated message: need " + std::to_string(count) + " bytes" + offsetText(_position)
                         + ", " + std::to_string(_size - _position) + " left");
    }
}

std::uint8_t StandardMessageCodec::Reader::readByte()
{
    need(1);
    return static_cast<std::uint8_t>(_data[_position++]);
}

void StandardMessageCodec::Reader::readBytes(void *out, std::size_t count)
{
    need(count);
    // memcpy must not be given a null pointer even for zero bytes, and an empty vector's data may
    // be null.
    if (count) {
        std::memcpy(out, _data + _position, count);
    }
    _position += count;
}

// The counterpart of writeSize. Longer forms than necessary are accepted: FE 05 00 reads as 5,
// just like 05.
std::uint32_t StandardMessageCodec::Reader::readSize()
{
    const std::uint8_t first = readByte();
    if (first < 254) {
        return first;
    }
    if (first == 254) {
        return readScalar<std::uint16_t>(*this);
    }
    return readScalar<std::uint32_t>(*this);
}

// Skips what writeAlignment added, so both must count from the same starting byte. The content of
// the skipped bytes is not looked at.
void StandardMessageCodec::Reader::align(std::size_t alignment)
{
    const std::size_t mod = _position % alignment;
    if (mod) {
        need(alignment - mod);
        _position += alignment - mod;
    }
}

// For callers that expect the message to be used up; leftover bytes are treated as a malformed
// message instead of being dropped.
void StandardMessageCodec::Reader::expectEnd() const
{
    if (!atEnd()) {
        throw CodecError("malformed message: " + std::to_string(remaining()) + " unexpected trailing bytes"
                         + offsetText(_position));
    }
}

// ---- StandardMessageCodec

const StandardMessageCodec &StandardMessageCodec::instance()
{
    // Built on first use, which the language makes thread-safe, and shared as const from then on.
    static const StandardMessageCodec codec;
    return codec;
}

QByteArray StandardMessageCodec::encodeMessage(const EncodableValue &value) const
{
    QByteArray out;
    out.reserve(64);
    writeValue(out, value);
    return out;
}

EncodableValue StandardMessageCodec::decodeMessage(const QByteArray &message) const
{
    Reader reader(message);
    EncodableValue value = readValue(reader);
    reader.expectEnd();
    return value;
}

void StandardMessageCodec::writeValue(QByteArray &out, const EncodableValue &value) const
{
    // The outermost value is at depth 0. Unlike encodeMessage, this appends to a buffer that may
    // already hold bytes, and those count for the alignment.
    write(out, value, 0);
}

EncodableValue StandardMessageCodec::readValue(Reader &reader) const
{
    return read(reader, 0);
}

void StandardMessageCodec::write(QByteArray &out, const EncodableValue &value, int depth) const
{
    std::visit(
        [&](const auto &v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                writeByte(out, kNull);
            } else if constexpr (std::is_same_v<V, bool>) {
                // The type byte carries the value itself, so no payload follows.
                writeByte(out, v ? kTrue : kFalse);
            } else if constexpr (std::is_same_v<V, std::int32_t>) {
                writeByte(out, kInt32);
                writeScalar<std::int32_t>(out, v);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                writeByte(out, kInt64);
                writeScalar<std::int64_t>(out, v);
            } else if constexpr (std::is_same_v<V, double>) {
                writeByte(out, kFloat64);
                // Among the single numbers only doubles are padded; the integers follow their type
                // byte directly. A double at the start of a message has its type at 0, zeros in 1
                // to 7 and its payload at 8.
                writeAlignment(out, 8);
                // Sent as its bit pattern, so negative zero and NaN bits are kept.
                writeScalar<std::uint64_t>(out, std::bit_cast<std::uint64_t>(v));
            } else if constexpr (std::is_same_v<V, std::string>) {
                writeString(out, v);
            } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
                writeByte(out, kUInt8List);
                writeSize(out, v.size());
                // Single bytes need neither padding nor swapping, so this matches what readNumbers
                // expects with an element size of 1.
                out.append(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
            } else if constexpr (std::is_same_v<V, std::vector<std::int32_t>>) {
                writeByte(out, kInt32List);
                writeNumbers(out, v);
            } else if constexpr (std::is_same_v<V, std::vector<std::int64_t>>) {
                writeByte(out, kInt64List);
                writeNumbers(out, v);
            } else if constexpr (std::is_same_v<V, std::vector<double>>) {
                writeByte(out, kFloat64List);
                writeNumbers(out, v);
            } else if constexpr (std::is_same_v<V, EncodableList>) {
                // Only containers are checked, since only they recurse. Depths 0 to kMaxDepth - 1
                // may open one, which bounds the stack use; read applies the same limit, so
                // nesting that can be written can also be read.
                if (depth >= kMaxDepth) {
                    throw CodecError("value nested deeper than " + std::to_string(kMaxDepth) + " levels");
                }
                writeByte(out, kList);
                writeSize(out, v.size());
                for (const EncodableValue &item : v) {
                    write(out, item, depth + 1);
                }
            } else if constexpr (std::is_same_v<V, EncodableMap>) {
                if (depth >= kMaxDepth) {
                    throw CodecError("value nested deeper than " + std::to_string(kMaxDepth) + " levels");
                }
                writeByte(out, kMap);
                writeSize(out, v.size());
                // Each key is followed directly by its value, in the map's own iteration order.
                for (const auto &[key, item] : v) {
                    write(out, key, depth + 1);
                    write(out, item, depth + 1);
                }
            }
        },
        value.variant());
}

EncodableValue StandardMessageCodec::read(Reader &reader, int depth) const
{
    // Remembered for the error texts, which point at the value's type byte rather than at where
    // reading stopped.
    const std::size_t at = reader.position();
    const std::uint8_t type = reader.readByte();
    switch (type) {
    case kNull:
        return EncodableValue();
    case kTrue:
        return EncodableValue(true);
    case kFalse:
        return EncodableValue(false);
    case kInt32:
        return EncodableValue(readScalar<std::int32_t>(reader));
    case kInt64:
        return EncodableValue(readScalar<std::int64_t>(reader));
    case kFloat64: {
        reader.align(8);
        return EncodableValue(std::bit_cast<double>(readScalar<std::uint64_t>(reader)));
    }
    case kString: {
        const std::size_t size = reader.readSize();
        // Checked before the string is allocated, so a false length in a short message costs no
        // memory.
        if (size > reader.remaining()) {
            throw CodecError("truncated message: string of " + std::to_string(size) + " bytes"
                             + offsetText(reader.position()) + " runs past the end");
        }
        std::string text(size, '\0');
        reader.readBytes(text.data(), size);
        if (!isValidUtf8(reinterpret_cast<const unsigned char *>(text.data()), size)) {
            throw CodecError("malformed message: invalid UTF-8 in the string" + offsetText(at));
        }
        return EncodableValue(std::move(text));
    }
    case kUInt8List:
        return EncodableValue(readNumbers<std::uint8_t>(reader));
    case kInt32List:
        return EncodableValue(readNumbers<std::int32_t>(reader));
    case kInt64List:
        return EncodableValue(readNumbers<std::int64_t>(reader));
    case kFloat64List:
        return EncodableValue(readNumbers<double>(reader));
    case kList: {
        // Stops a message made of endlessly nested containers before the recursion can exhaust the
        // stack.
        if (depth >= kMaxDepth) {
            throw CodecError("malformed message: nested deeper than " + std::to_string(kMaxDepth) + " levels"
                             + offsetText(at));
        }
        const std::size_t count = reader.readSize();
        // Every element takes at least one byte.
        if (count > reader.remaining()) {
            throw CodecError("truncated message: list of " + std::to_string(count) + " elements"
                             + offsetText(at) + " runs past the end");
        }
        EncodableList list;
        list.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back(read(reader, depth + 1));
        }
        return EncodableValue(std::move(list));
    }
    case kMap: {
        if (depth >= kMaxDepth) {
            throw CodecError("malformed message: nested deeper than " + std::to_string(kMaxDepth) + " levels"
                             + offsetText(at));
        }
        const std::size_t count = reader.readSize();
        // An entry needs at least two bytes, the type bytes of its key and its value. With 5 bytes
        // left, at most 2 entries can follow.
        if (count > reader.remaining() / 2) {
            throw CodecError("truncated message: map of " + std::to_string(count) + " entries" + offsetText(at)
                             + " runs past the end");
        }
        // Entries keep their wire order; the sorted set only finds repeats without a
        // quadratic search through a large hostile map.
        EncodableMap::Entries entries;
        entries.reserve(count);
        std::set<EncodableValue> seen;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t keyAt = reader.position();
            EncodableValue key = read(reader, depth + 1);
            EncodableValue item = read(reader, depth + 1);
            // A repeated key would silently drop one of the values.
            if (!seen.insert(key).second) {
                throw CodecError("malformed message: repeated map key" + offsetText(keyAt));
            }
            // The set was given a copy of the key, so the original is still intact and can be
            // moved here.
            entries.emplace_back(std::move(key), std::move(item));
        }
        // The loop has refused repeated keys, so the entries meet the uniqueness this call asks
        // for.
        return EncodableValue(EncodableMap::fromUniqueEntries(std::move(entries)));
    }
    default:
        throw CodecError("malformed message: unknown type byte " + std::to_string(type) + offsetText(at));
    }
}

// ---- StandardMethodCodec

const StandardMethodCodec &StandardMethodCodec::instance()
{
    static const StandardMethodCodec codec;
    return codec;
}

QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall &call) const
{
    QByteArray out;
    out.reserve(64);
    // The name is written as an ordinary string value with its type byte, and the arguments follow
    // in the same buffer without an envelope byte.
    writeString(out, call.method.toStdString());
    _messages.writeValue(out, call.arguments);
    return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(const QByteArray &message) const
{
    StandardMessageCodec::Reader reader(message);
    // Read as a value of whatever type it has, so a wrong one can be named in the error.
    EncodableValue name = _messages.readValue(reader);
    const std::string *method = name.stringIf();
    if (!method) {
        throw CodecError(std::string("malformed method call: the method name is a ")
                         + EncodableValue::typeName(name.type()) + ", not a string");
    }
    MethodCall call{QString::fromStdString(*method), _messages.readValue(reader)};
    reader.expectEnd();
    return call;
}

QByteArray StandardMethodCodec::encodeSuccessEnvelope(const EncodableValue &result) const
{
    QByteArray out;
    out.reserve(32);
    // The kind byte 0 marks success and counts for the alignment: a double result has its type at
    // offset 1, zeros in 2 to 7 and its payload at 8.
    writeByte(out, 0);
    _messages.writeValue(out, result);
    return out;
}

QByteArray StandardMethodCodec::encodeErrorEnvelope(const QString &code, const QString &message,
                                                    const EncodableValue &details) const
{
    QByteArray out;
    out.reserve(64);
    // The kind byte 1 is followed by three values: the code, the message or null, and the details.
    writeByte(out, 1);
    writeString(out, code.toStdString());
    if (message.isNull()) {
        writeByte(out, StandardMessageCodec::kNull);
    } else {
        writeString(out, message.toStdString());
    }
    _messages.writeValue(out, details);
    return out;
}

// Returns only for a success envelope. An error envelope leaves as a MethodChannelError and
// malformed bytes as a CodecError, so callers must tell the two exceptions apart. Empty input is
// malformed here; dispatchReply handles it earlier.
EncodableValue StandardMethodCodec::decodeEnvelope(const QByteArray &envelope) const
{
    StandardMessageCodec::Reader reader(envelope);
    const std::uint8_t kind = reader.readByte();
    if (kind == 0) {
        EncodableValue result = _messages.readValue(reader);
        reader.expectEnd();
        return result;
    }
    if (kind != 1) {
        throw CodecError("malformed reply: envelope byte " + std::to_string(kind)
                         + " is neither success (0) nor error (1)");
    }
    // Separate statements fix the reading order to the wire order, which the arguments of a single
    // function call would not guarantee.
    EncodableValue code = _messages.readValue(reader);
    EncodableValue message = _messages.readValue(reader);
    EncodableValue details = _messages.readValue(reader);
    // The whole envelope is consumed before the types are checked, so truncated or trailing bytes
    // are reported ahead of a wrong type.
    reader.expectEnd();
    if (!code.isString()) {
        throw CodecError(std::string("malformed reply: the error code is a ") + EncodableValue::typeName(code.type())
                         + ", not a string");
    }
    if (!message.isString() && !message.isNull()) {
        throw CodecError(std::string("malformed reply: the error message is a ")
                         + EncodableValue::typeName(message.type()) + ", not a string or null");
    }
    QString text;
    if (const std::string *m = message.stringIf()) {
        text = QString::fromStdString(*m);
        if (text.isNull()) {
            text = QLatin1String(""); // "" stays distinct from null
        }
    }
    throw MethodChannelError(code.toString(), text, std::move(details));
}

// ---- errors

namespace {
// Code "BUSY" with message "try later" gives "BUSY: try later"; an empty or null message gives
// "BUSY" alone.
std::string channelErrorText(const QString &code, const QString &message)
{
    std::string text = code.toStdString();
    if (!message.isEmpty()) {
        text += ": " + message.toStdString();
    }
    return text;
}
} // namespace

// The base class is initialised before the members, so the text is built while code_ and message_
// still hold their values; the moves come afterwards.
MethodChannelError::MethodChannelError(QString code_, QString message_, EncodableValue details_)
    : std::runtime_error(channelErrorText(code_, message_))
    , code(std::move(code_))
    , message(std::move(message_))
    , details(std::move(details_))
{
}

// An empty message gets a default text, so what() still says something.
MethodNotImplementedError::MethodNotImplementedError(const QString &message)
    : std::runtime_error(message.isEmpty() ? std::string("method not implemented") : message.toStdString())
{
}

} // namespace tovra
