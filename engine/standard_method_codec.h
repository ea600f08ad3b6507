#pragma once

#include "engine/encodable_value.h"
#include "engine/method_call.h"

#include <QByteArray>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tovra {

// Bytes that are not a well-formed message of the standard codec, or a value it cannot write.
class CodecError : public std::runtime_error {
public:
    explicit CodecError(const std::string &what) : std::runtime_error(what) {}
};

// The toolkit's standard binary message format. Little-endian; sizes use the variable
// encoding (< 254: one byte; 254 + uint16; 255 + uint32); float64 values and typed
// number lists are aligned to their element size, counted from the start of the message.
// Decoding never reads past the end and throws CodecError for anything malformed.
class StandardMessageCodec {
public:
    // Lists and maps nested deeper than this are refused, both ways, so hostile
    // input cannot exhaust the stack.
    static constexpr int kMaxDepth = 64;

    enum TypeByte : std::uint8_t {
        kNull = 0,
        kTrue = 1,
        kFalse = 2,
        kInt32 = 3,
        kInt64 = 4,
        kFloat64 = 6,
        kString = 7,
        kUInt8List = 8,
        kInt32List = 9,
        kInt64List = 10,
        kFloat64List = 11,
        kList = 12,
        kMap = 13,
    };

    static const StandardMessageCodec &instance();

    QByteArray encodeMessage(const EncodableValue &value) const;
    // The whole buffer must be exactly one value.
    EncodableValue decodeMessage(const QByteArray &message) const;

    // Building blocks for the method codec. Alignment counts from the start of `out`
    // (and of the reader's buffer), so the whole message must share one buffer.
    class Reader {
    public:
        Reader(const char *data, std::size_t size) : _data(data), _size(size) {}
        explicit Reader(const QByteArray &bytes)
            : _data(bytes.constData()), _size(static_cast<std::size_t>(bytes.size()))
        {
        }
        bool atEnd() const { return _position == _size; }
        std::size_t position() const { return _position; }
        std::size_t remaining() const { return _size - _position; }
        std::uint8_t readByte();
        void readBytes(void *out, std::size_t count);
        std::uint32_t readSize();
        void align(std::size_t alignment);
        // Throws unless everything was consumed.
        void expectEnd() const;

    private:
        void need(std::size_t count) const;
        const char *_data;
        std::size_t _size;
        std::size_t _position = 0;
    };

    void writeValue(QByteArray &out, const EncodableValue &value) const;
    EncodableValue readValue(Reader &reader) const;

private:
    void write(QByteArray &out, const EncodableValue &value, int depth) const;
    EncodableValue read(Reader &reader, int depth) const;
};

// Method calls and reply envelopes on top of the standard message codec.
//   call:    method name (a string value), then the arguments value
//   success: byte 0, then the result value
//   error:   byte 1, then code (string), message (string or null), details (any value)
// An empty reply is not an envelope: the messenger uses it for "not implemented".
class StandardMethodCodec {
public:
    static const StandardMethodCodec &instance();

    QByteArray encodeMethodCall(const MethodCall &call) const;
    MethodCall decodeMethodCall(const QByteArray &message) const;

    QByteArray encodeSuccessEnvelope(const EncodableValue &result = EncodableValue()) const;
    QByteArray encodeErrorEnvelope(const QString &code, const QString &message = QString(),
                                   const EncodableValue &details = EncodableValue()) const;
    // Returns the result of a success envelope; throws MethodChannelError for an error
    // envelope and CodecError for bytes that are neither.
    EncodableValue decodeEnvelope(const QByteArray &envelope) const;

private:
    const StandardMessageCodec &_messages = StandardMessageCodec::instance();
};

} // namespace tovra
