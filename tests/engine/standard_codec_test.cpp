/*
 * Pins the byte layout that StandardMessageCodec and StandardMethodCodec write and read, along
 * with the values and bytes they must refuse. A value is a type byte, then a size and alignment
 * padding where the type needs them, then its data; calls and envelopes are built from such
 * values. Round trips only show that encoder and decoder agree with each other, so the tests with
 * exact hex bytes are what keeps the format fixed for a peer.
 */
#include "engine/standard_method_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace tovra;

namespace {

// The cases split their hex into adjacent literals, which the compiler joins again, so the gaps
// between type, padding and data are only there for the reader.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// `depth` counts the lists, with the empty innermost one as the first, which is why the loop
// starts at 1. A depth of 3 gives [[[]]].
EncodableValue nestedLists(int depth)
{
    EncodableValue value = EncodableValue(EncodableList{});
    for (int i = 1; i < depth; ++i) {
        value = EncodableValue(EncodableList{value});
    }
    return value;
}

// The encoded form of nestedLists, written directly so that it can go deeper than the encoder
// allows. A depth of 3 gives 0c01 0c01 0c00: two lists of one element around an empty one.
QByteArray nestedListBytes(int depth)
{
    QByteArray bytes;
    for (int i = 0; i < depth - 1; ++i) {
        bytes += hex("0c01");
    }
    bytes += hex("0c00");
    return bytes;
}

// A message that holds every type, with alignment falling at odd offsets.
EncodableValue everyType()
{
    EncodableMap map = makeEncodableMap({
        {"null", EncodableValue()},
        {"true", true},
        {"false", false},
        {"int32", std::int32_t(-7)},
        {"int64", std::int64_t(1) << 40},
        {"double", 3.25},
        {"text", "Привет, €"},
        {"bytes", std::vector<std::uint8_t>{0, 255, 7}},
        {"int32s", std::vector<std::int32_t>{1, -1, std::numeric_limits<std::int32_t>::min()}},
        {"int64s", std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(), -2}},
        {"doubles", std::vector<double>{0.5, -0.0, 1e300}},
    });
    // The other keys are all text. This entry adds an integer key, and a value that mixes types
    // and holds an empty map.
    map.insert_or_assign(EncodableValue(std::int32_t(5)), EncodableList{EncodableValue("x"), 2.5, EncodableMap{}});
    return EncodableValue(std::move(map));
}

} // namespace

// ---- exact bytes of the format

struct EncodingCase {
    const char *name;
    EncodableValue value;
    const char *bytes;
};

TEST(StandardMessageCodec, WritesTheStandardBinaryFormat)
{
    // Padding is counted from the start of the whole buffer, not from the value. A lone double has
    // its type byte at offset 0, so seven zero bytes bring the data to offset 8. An int32 list
    // uses offsets 0 and 1 for type and count, then two bytes of padding up to 4. A double in a
    // list comes after three bytes, so five follow.
    const std::vector<EncodingCase> cases = {
        {"null", EncodableValue(), "00"},
        {"true", true, "01"},
        {"false", false, "02"},
        {"int32 little-endian", std::int32_t(-2), "03feffffff"},
        {"int64 little-endian", std::int64_t(1) << 40, "040000000000010000"},
        {"small int64 stays 64-bit", std::int64_t(10), "040a00000000000000"},
        {"float64 aligned to 8 from the start", 1.5, "06" "00000000000000" "000000000000f83f"},
        {"utf-8 string with byte length", "h\xc3\xa9", "0703" "68c3a9"},
        {"empty string", "", "0700"},
        {"uint8 list", std::vector<std::uint8_t>{1, 2}, "0802" "0102"},
        {"int32 list aligned to 4", std::vector<std::int32_t>{1}, "0901" "0000" "01000000"},
        {"int64 list aligned to 8", std::vector<std::int64_t>{-1}, "0a01" "000000000000" "ffffffffffffffff"},
        {"empty float64 list still aligned", std::vector<double>{}, "0b00" "000000000000"},
        {"list", EncodableList{std::int32_t(1), "a"}, "0c02" "0301000000" "070161"},
        {"map", EncodableMap{{EncodableValue("a"), EncodableValue()}}, "0d01" "070161" "00"},
        {"double inside a list aligns on the whole buffer", EncodableList{2.0},
         "0c01" "06" "0000000000" "0000000000000040"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same bytes are checked both ways: the encoder must produce them and the decoder must
        // turn them back into an equal value.
        const QByteArray encoded = StandardMessageCodec::instance().encodeMessage(c.value);
        EXPECT_EQ(encoded.toHex(), hex(c.bytes).toHex());
        EXPECT_EQ(StandardMessageCodec::instance().decodeMessage(encoded), c.value);
    }
}

TEST(StandardMessageCodec, MapsKeepTheirEntryOrderBothWays)
{
    const auto &codec = StandardMessageCodec::instance();
    // Inserted against every sort order: text after integer, "z" before "a".
    EncodableMap map = makeEncodableMap({{"version", "1.0.5"}, {"build", 10}});
    map.insert_or_assign(EncodableValue("a"), EncodableValue());
    map.insert_or_assign(EncodableValue(1), EncodableValue(true));
    map.insert_or_assign(EncodableValue("version"), EncodableValue("1.0.6")); // keeps its place
    const QByteArray encoded = codec.encodeMessage(EncodableValue(map));
    // Four entries, in insertion order: "version", "build", "a" and the integer 1. "version"
    // carries the new text 1.0.6 yet still comes first, as assigning to an existing key does not
    // move it.
    EXPECT_EQ(encoded.toHex(), hex("0d04"
                                   "070776657273696f6e" "0705312e302e36"
                                   "07056275696c64" "030a000000"
                                   "070161" "00"
                                   "0301000000" "01")
                                   .toHex());

    // The wire order comes back, on a map the encoder never saw.
    const EncodableValue decoded = codec.decodeMessage(hex("0d03" "07017a" "00" "070161" "01" "07016d" "02"));
    // An assertion, because the loop below dereferences the map pointer.
    ASSERT_TRUE(decoded.isMap());
    std::vector<std::string> keys;
    for (const auto &[key, item] : *decoded.mapIf()) {
        keys.push_back(*key.stringIf());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    // Writing the decoded map again yields the same bytes, so a message can pass through this side
    // without its entries being reordered.
    EXPECT_EQ(codec.encodeMessage(decoded).toHex(), hex("0d03" "07017a" "00" "070161" "01" "07016d" "02").toHex());
    EXPECT_EQ(decoded.value("a"), EncodableValue(true));
}

TEST(StandardMethodCodec, WritesCallsAndEnvelopesWithAlignmentFromTheirStart)
{
    const auto &codec = StandardMethodCodec::instance();
    // "m" takes 3 bytes, the type byte of the double the 4th: 4 bytes of padding follow.
    EXPECT_EQ(codec.encodeMethodCall({QStringLiteral("m"), 1.5}).toHex(),
              hex("07016d" "06" "00000000" "000000000000f83f").toHex());
    EXPECT_EQ(codec.encodeMethodCall({QStringLiteral("exitRequested"), EncodableValue()}).toHex(),
              (hex("070d") + QByteArray("exitRequested") + hex("00")).toHex());
    // The envelope byte counts towards the alignment. It and the type byte fill offsets 0 and 1,
    // so six bytes of padding follow, one fewer than for a bare double.
    EXPECT_EQ(codec.encodeSuccessEnvelope(1.5).toHex(), hex("00" "06" "000000000000" "000000000000f83f").toHex());
    EXPECT_EQ(codec.encodeSuccessEnvelope().toHex(), hex("0000").toHex());
    // A null message is written as a null value, while "m" below is written as a string. The
    // details 1223 are 0x04c7, stored low byte first as c7 04 00 00. Details left out, as in the
    // next check, become a null value.
    EXPECT_EQ(codec.encodeErrorEnvelope(QStringLiteral("E"), QString(), std::int32_t(1223)).toHex(),
              hex("01" "070145" "00" "03c7040000").toHex());
    EXPECT_EQ(codec.encodeErrorEnvelope(QStringLiteral("E"), QStringLiteral("m")).toHex(),
              hex("01" "070145" "07016d" "00").toHex());
}

// ---- round trips

TEST(StandardMessageCodec, RoundTripsEveryType)
{
    // Boundary values of each type, including empty lists, which still carry padding, and nesting
    // at exactly the permitted depth. The string with an embedded NUL is given its length of 10,
    // as it would otherwise end at the NUL.
    const std::vector<EncodableValue> values = {
        EncodableValue(),
        true,
        false,
        std::int32_t(0),
        std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max(),
        std::numeric_limits<std::int64_t>::min(),
        std::int64_t(0),
        0.0,
        -0.0,
        std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::denorm_min(),
        "",
        "tovra/app_update",
        "\xf0\x9f\x98\x80 emoji and \xe2\x82\xac",
        std::string("nul\0inside", 10),
        std::vector<std::uint8_t>{},
        std::vector<std::int32_t>{},
        std::vector<std::int64_t>{},
        std::vector<double>{std::nan(""), -1.0},
        EncodableList{},
        EncodableMap{},
        everyType(),
        EncodableList{everyType(), everyType()},
        nestedLists(StandardMessageCodec::kMaxDepth),
    };
    const auto &codec = StandardMessageCodec::instance();
    for (const EncodableValue &value : values) {
        SCOPED_TRACE(value.toDebugString().left(200).toStdString());
        // NaN is among the values, so this relies on EncodableValue treating a NaN as equal to
        // itself, which a plain comparison of doubles does not.
        EXPECT_EQ(codec.decodeMessage(codec.encodeMessage(value)), value);
    }
}

TEST(StandardMessageCodec, EveryAlignmentOffsetRoundTrips)
{
    // Strings of 0..16 bytes in front shift the aligned data through every offset.
    const auto &codec = StandardMethodCodec::instance();
    // Alignment repeats every 8 bytes, so 0 to 16 covers two full rounds. The name takes 2 +
    // prefix bytes, the list header two and the double's type byte one, so its data would start at
    // prefix + 5. With 3 that is offset 8 and needs no padding; with 4 it is 9 and needs seven
    // bytes.
    for (int prefix = 0; prefix <= 16; ++prefix) {
        SCOPED_TRACE(prefix);
        const MethodCall call{QString(prefix, QLatin1Char('x')),
                              EncodableList{1.25, std::vector<std::int32_t>{7, 8}, std::vector<std::int64_t>{9},
                                            std::vector<double>{0.5}, "tail"}};
        const QByteArray bytes = codec.encodeMethodCall(call);
        const MethodCall back = codec.decodeMethodCall(bytes);
        EXPECT_EQ(back.method, call.method);
        EXPECT_EQ(back.arguments, call.arguments);
    }
}

TEST(StandardMessageCodec, SizesUseOneThreeOrFiveBytes)
{
    struct SizeCase {
        std::size_t length;
        const char *prefix; // type byte, then the size
    };
    // Lengths up to 253 fit in the size byte itself. From 254 on, the byte fe announces two bytes
    // of size, and above 65535 ff announces four, low byte first. So 254 is fe fe 00, and 100000,
    // or 0x186a0, is ff a0 86 01 00.
    const std::vector<SizeCase> cases = {
        {0, "0700"},
        {253, "07fd"},
        {254, "07fefe00"},
        {255, "07feff00"},
        {65535, "07feffff"},
        {65536, "07ff00000100"},
        {100000, "07ffa0860100"},
    };
    const auto &codec = StandardMessageCodec::instance();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const EncodableValue value(std::string(c.length, 'a'));
        const QByteArray bytes = codec.encodeMessage(value);
        const QByteArray prefix = hex(c.prefix);
        EXPECT_EQ(bytes.left(prefix.size()).toHex(), prefix.toHex());
        // Strings are not padded, so the total is the prefix plus the text. For 254 characters
        // that is 4 + 254 = 258 bytes.
        EXPECT_EQ(bytes.size(), prefix.size() + qsizetype(c.length));
        EXPECT_EQ(codec.decodeMessage(bytes), value);
    }
    // Element counts of lists and maps use the same encoding.
    EncodableList big(300, EncodableValue());
    EXPECT_EQ(codec.encodeMessage(EncodableValue(big)).left(4).toHex(), hex("0cfe2c01").toHex());
    EXPECT_EQ(codec.decodeMessage(codec.encodeMessage(EncodableValue(big))), EncodableValue(big));
}

TEST(StandardMethodCodec, RoundTripsCallsAndBothEnvelopes)
{
    const auto &codec = StandardMethodCodec::instance();
    // The odd ones are a name with a non-ASCII letter and an empty name. Both are valid, since the
    // codec only asks for a well-formed string.
    const std::vector<MethodCall> calls = {
        {QStringLiteral("version"), EncodableValue()},
        {QStringLiteral("installWindows"),
         makeEncodableMap({{"path", "C:\\Users\\u\\AppData\\Local\\Tovra\\setup.exe"}, {"sha256", std::string(64, 'a')}})},
        {QStringLiteral("méthode"), everyType()},
        {QString(), EncodableValue()},
    };
    for (const auto &call : calls) {
        SCOPED_TRACE(call.method.toStdString());
        const MethodCall back = codec.decodeMethodCall(codec.encodeMethodCall(call));
        EXPECT_EQ(back.method, call.method);
        EXPECT_EQ(back.arguments, call.arguments);
    }

    const EncodableValue version = makeEncodableMap({{"version", "1.0.5"}, {"build", 10}});
    EXPECT_EQ(codec.decodeEnvelope(codec.encodeSuccessEnvelope(version)), version);
    EXPECT_EQ(codec.decodeEnvelope(codec.encodeSuccessEnvelope()), EncodableValue());

    struct ErrorCase {
        QString code;
        QString message;
        EncodableValue details;
    };
    const std::vector<ErrorCase> errors = {
        {QStringLiteral("UPDATE_INSTALL_CANCELLED"), QStringLiteral("Windows could not start the installer"), 1223},
        {QStringLiteral("INVALID_UPDATE"), QStringLiteral("Installer integrity verification failed"), EncodableValue()},
        {QStringLiteral("E"), QString(), everyType()},
        {QStringLiteral("E"), QStringLiteral(""), EncodableValue()},
    };
    for (const auto &e : errors) {
        SCOPED_TRACE(e.code.toStdString());
        try {
            // For an error envelope, decodeEnvelope reports its result by throwing. A normal
            // return means that the error was lost.
            codec.decodeEnvelope(codec.encodeErrorEnvelope(e.code, e.message, e.details));
            ADD_FAILURE() << "no MethodChannelError";
        } catch (const MethodChannelError &error) {
            EXPECT_EQ(error.code, e.code);
            EXPECT_EQ(error.message, e.message);
            // Qt compares a null QString as equal to an empty one, so the check on the line before
            // cannot tell the two apart.
            EXPECT_EQ(error.message.isNull(), e.message.isNull()) << "null and \"\" are different messages";
            EXPECT_EQ(error.details, e.details);
        }
    }
}

// ---- values the codec refuses to write

TEST(StandardMessageCodec, RefusesToWriteWhatThePeerCouldNotRead)
{
    const auto &codec = StandardMessageCodec::instance();
    // The byte c3 opens a two-byte sequence, but 28 cannot continue one, so the text is not UTF-8.
    // The next check puts a bad string in a map key, which must be refused just like a value.
    EXPECT_THROW(codec.encodeMessage(EncodableValue(std::string("\xc3\x28"))), CodecError);
    EXPECT_THROW(codec.encodeMessage(EncodableMap{{EncodableValue(std::string("\xff")), EncodableValue()}}),
                 CodecError);
    // The encoder stops at the same depth as the decoder, so it never writes a message that its
    // own reading side would turn down for nesting.
    EXPECT_THROW(codec.encodeMessage(nestedLists(StandardMessageCodec::kMaxDepth + 1)), CodecError);
    EXPECT_NO_THROW(codec.encodeMessage(nestedLists(StandardMessageCodec::kMaxDepth)));
}

// ---- hostile input

struct MalformedCase {
    // Shared by the tests for messages, calls and envelopes. The name goes into the failure trace,
    // as the bytes alone would say little.
    const char *name;
    QByteArray bytes;
};

TEST(StandardMessageCodec, RejectsMalformedMessages)
{
    // Several cases claim up to 2^32-1 elements or bytes in a buffer of a few bytes. They must end
    // in CodecError, so an allocation failure caused by trusting the size would fail the test. A
    // repeated key is refused too, as a map could not hold both entries. Bytes left over after a
    // complete value count as malformed.
    const std::vector<MalformedCase> cases = {
        {"empty buffer", QByteArray()},
        {"unknown type 5", hex("05")},
        {"unknown type 14", hex("0e00")},
        {"unknown type 255", hex("ff")},
        {"int32 cut short", hex("030102")},
        {"int64 cut short", hex("0401020304050607")},
        {"double padding missing", hex("06000000")},
        {"double cut short", hex("06000000000000000000f83f")},
        {"string longer than the buffer", hex("070561")},
        {"size prefix 254 cut short", hex("07fe01")},
        {"size prefix 255 cut short", hex("07ff010203")},
        {"string of 4 GiB", hex("07ffffffffff61")},
        {"list of 4 G elements", hex("0cffffffffff00")},
        {"map of 4 G entries", hex("0dffffffffff0000")},
        {"int32 list past the end", hex("09100000" "01000000")},
        {"int64 list of 2^32-1", hex("0affffffffff00" "0000000000000000")},
        {"float64 list padding cut", hex("0b01" "0000")},
        {"uint8 list past the end", hex("080301")},
        {"list element missing", hex("0c02" "00")},
        {"map value missing", hex("0d01" "070161")},
        {"repeated map key", hex("0d02" "07016100" "07016101")},
        {"invalid utf-8", hex("0702c328")},
        {"overlong utf-8", hex("0702c0af")},
        {"utf-16 surrogate in utf-8", hex("0703eda080")},
        {"code point above U+10FFFF", hex("0704f4908080")},
        {"utf-8 sequence cut by the size", hex("0701c3")},
        {"invalid utf-8 in a map key", hex("0d01" "0701ff" "00")},
        {"trailing garbage", hex("0000")},
        {"trailing garbage after a list", hex("0c00" "01")},
        {"nested one level too deep", nestedListBytes(StandardMessageCodec::kMaxDepth + 1)},
        {"hostile depth", nestedListBytes(100000)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(StandardMessageCodec::instance().decodeMessage(c.bytes), CodecError);
    }
    // The deepest permitted nesting must still decode. Together with the case one level deeper,
    // this fixes the limit from both sides.
    EXPECT_NO_THROW(StandardMessageCodec::instance().decodeMessage(nestedListBytes(StandardMessageCodec::kMaxDepth)));
}

TEST(StandardMethodCodec, RejectsMalformedCallsAndEnvelopes)
{
    const auto &codec = StandardMethodCodec::instance();
    // A call is exactly two values, a string for the name and then the arguments. Absent arguments
    // still need their null byte, which is why a name alone is refused.
    const std::vector<MalformedCase> calls = {
        {"empty", QByteArray()},
        {"name only", hex("07016d")},
        {"name is an int32", hex("0301000000" "00")},
        {"name is null", hex("00" "00")},
        {"name is invalid utf-8", hex("0701ff" "00")},
        {"trailing garbage", hex("07016d" "00" "00")},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(codec.decodeMethodCall(c.bytes), CodecError);
    }
    // The first byte has to be 0 for success or 1 for an error. Success carries one value. An
    // error carries three: a code that must be a string, a message that may be a string or null,
    // and details of any type.
    const std::vector<MalformedCase> envelopes = {
        {"empty", QByteArray()},
        {"success without a value", hex("00")},
        {"envelope byte 2", hex("0200")},
        {"envelope byte 255", hex("ff00")},
        {"success with trailing garbage", hex("000000")},
        {"error without details", hex("01" "070145" "00")},
        {"error code is null", hex("01" "00" "00" "00")},
        {"error code is an int32", hex("01" "0301000000" "00" "00")},
        {"error message is an int32", hex("01" "070145" "0301000000" "00")},
        {"error with trailing garbage", hex("01" "070145" "00" "00" "00")},
    };
    for (const auto &c : envelopes) {
        SCOPED_TRACE(c.name);
        // The type matters here: a damaged error envelope must give CodecError, not a
        // MethodChannelError built from the parts that could be read.
        EXPECT_THROW(codec.decodeEnvelope(c.bytes), CodecError);
    }
}

TEST(StandardMethodCodec, EveryTruncationThrowsAndNoCorruptionCrashes)
{
    const auto &codec = StandardMethodCodec::instance();
    // Holds every type, and a string of 300 bytes so that the three-byte size form is damaged as
    // well.
    const EncodableValue big = EncodableList{everyType(), std::string(300, 'z'), std::vector<double>(3, 2.0)};
    struct Sample {
        const char *name;
        QByteArray bytes;
        std::function<void(const QByteArray &)> decode;
    };
    const std::vector<Sample> samples = {
        {"method call", codec.encodeMethodCall({QStringLiteral("installWindows"), big}),
         [&](const QByteArray &b) { codec.decodeMethodCall(b); }},
        {"success envelope", codec.encodeSuccessEnvelope(big), [&](const QByteArray &b) { codec.decodeEnvelope(b); }},
        {"error envelope", codec.encodeErrorEnvelope(QStringLiteral("UPDATE_INSTALL"), QStringLiteral("m"), big),
         [&](const QByteArray &b) {
             // An intact error envelope ends in MethodChannelError, which here means that decoding
             // worked. CodecError is left to pass through, because the checks below look for it.
             try {
                 codec.decodeEnvelope(b);
             } catch (const MethodChannelError &) {
             }
         }},
    };
    for (const auto &sample : samples) {
        SCOPED_TRACE(sample.name);
        // The undamaged sample has to decode first; otherwise a decoder that refuses everything
        // would pass the truncation check.
        EXPECT_NO_THROW(sample.decode(sample.bytes));
        for (qsizetype length = 0; length < sample.bytes.size(); ++length) {
            // A copy of exactly `length` bytes, so reading past it is a real overrun.
            const QByteArray cut(sample.bytes.constData(), length);
            // The format has no optional tail, so each shorter prefix, down to zero bytes, must be
            // missing something and be refused.
            EXPECT_THROW(sample.decode(cut), CodecError) << "prefix of " << length << " bytes";
        }
        // Any single corrupted byte either still decodes or is refused with CodecError.
        const char replacements[] = {'\x00', '\x05', '\x0c', '\x0d', '\x7f', '\xfe', '\xff'};
        for (qsizetype at = 0; at < sample.bytes.size(); ++at) {
            for (char r : replacements) {
                QByteArray corrupted = sample.bytes;
                corrupted[at] = r;
                // Decoding to some other value is accepted, since a changed byte may simply be
                // different data. What must not happen is another exception type, such as one from
                // a huge allocation or an index out of range.
                try {
                    sample.decode(corrupted);
                } catch (const CodecError &) {
                } catch (const std::exception &other) {
                    ADD_FAILURE() << "byte " << at << " -> " << int(r) << ": " << other.what();
                }
            }
        }
    }
}
