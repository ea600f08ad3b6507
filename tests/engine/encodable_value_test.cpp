/*
 * Pins down how EncodableValue behaves as a typed value: which codec type a C++ value becomes,
 * which conversions the accessors allow, how map entries are found by text and how values are
 * ordered. An accessor reports a refused conversion through its ok flag and returns a zero, false
 * or empty value with it. The order matters beyond plain comparison because values serve as map
 * keys, so two values that compare equal share one entry.
 */
#include "engine/encodable_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tovra;

TEST(EncodableValue, ConstructorsPickTheCodecType)
{
    struct Case {
        const char *name;
        EncodableValue value;
        EncodableValue::Type type;
    };
    // The values are converted implicitly, as a caller would write them, so the table checks
    // overload choice as well. A char pointer turns into a bool by a built-in conversion, which
    // C++ prefers to one through a class such as QString; the string literal row guards against
    // that.
    const std::vector<Case> cases = {
        {"default", EncodableValue(), EncodableValue::Type::Null},
        {"nullptr", nullptr, EncodableValue::Type::Null},
        {"bool", true, EncodableValue::Type::Bool},
        {"int", 10, EncodableValue::Type::Int32},
        {"short", short(3), EncodableValue::Type::Int32},
        {"int64_t", std::int64_t(10), EncodableValue::Type::Int64},
        {"long long", 10LL, EncodableValue::Type::Int64},
        {"double", 1.0, EncodableValue::Type::Double},
        // A literal must never turn into a bool.
        {"string literal", "text", EncodableValue::Type::String},
        {"QString", QStringLiteral("text"), EncodableValue::Type::String},
        {"bytes", EncodableValue::fromBytes("ab"), EncodableValue::Type::ByteList},
        {"list", EncodableList{}, EncodableValue::Type::List},
        {"map", EncodableMap{}, EncodableValue::Type::Map},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.type(), c.type);
    }
}

TEST(EncodableValue, AccessorsConvertOnlyWhatTheyShould)
{
    // One flag serves all the calls, so each accessor has to write it on success and on failure; a
    // value left over from the call before would fail the next check.
    bool ok = false;
    EXPECT_EQ(EncodableValue(std::int32_t(-5)).toInt64(&ok), -5);
    EXPECT_TRUE(ok);
    EXPECT_EQ(EncodableValue(std::int64_t(1) << 40).toInt64(&ok), std::int64_t(1) << 40);
    EXPECT_TRUE(ok);
    EXPECT_EQ(EncodableValue("5").toInt64(&ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(EncodableValue(5.0).toInt64(&ok), 0);
    EXPECT_FALSE(ok) << "a double is not silently truncated";

    EXPECT_EQ(EncodableValue(std::int64_t(7)).toInt32(&ok), 7);
    EXPECT_TRUE(ok);
    // The low 32 bits of 2^40 are zero, so the result would be 0 even if the value were cut off.
    // Here only the flag shows that it was refused.
    EXPECT_EQ(EncodableValue(std::int64_t(1) << 40).toInt32(&ok), 0);
    EXPECT_FALSE(ok) << "out of the 32-bit range";

    // An integer may widen to a double, while the way back is refused above.
    EXPECT_EQ(EncodableValue(3).toDouble(&ok), 3.0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(EncodableValue(true).toBool(&ok), true);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(EncodableValue(1).toBool(&ok));
    EXPECT_FALSE(ok);

    // The text has characters of one, two, three and four bytes in UTF-8 (a space, Cyrillic, the
    // dash, the emoji), the last of which is a surrogate pair in QString.
    const QString text = QStringLiteral("Привет — ¡hola! 😀");
    EXPECT_EQ(EncodableValue(text).toString(&ok), text);
    EXPECT_TRUE(ok);
    EXPECT_EQ(*EncodableValue(text).stringIf(), text.toStdString());
    EXPECT_TRUE(EncodableValue(5).toString(&ok).isEmpty());
    EXPECT_FALSE(ok) << "numbers are not turned into text";

    // The length is given because the first byte is zero and would otherwise end the array at
    // once. The byte 0xff cannot occur in UTF-8, so the data survives only if it is not treated as
    // text.
    EXPECT_EQ(EncodableValue::fromBytes(QByteArray("\x00\xff", 2)).toBytes(), QByteArray("\x00\xff", 2));
}

TEST(EncodableValue, MapLookupByTextKey)
{
    EncodableMap map = makeEncodableMap({{"path", "C:\\a.exe"}, {"sha256", 5}});
    // A map may mix key types, so the text lookup has to step over keys that are not text.
    map.insert_or_assign(EncodableValue(1), EncodableValue("not a text key"));
    const EncodableValue value(map);

    ASSERT_NE(value.find("path"), nullptr);
    EXPECT_EQ(value.find("path")->toString(), QStringLiteral("C:\\a.exe"));
    EXPECT_EQ(value.find(QStringLiteral("sha256"))->toInt64(), 5);
    EXPECT_EQ(value.find("missing"), nullptr);
    EXPECT_EQ(value.find("1"), nullptr) << "the int key 1 is not the text key \"1\"";
    // Where find returns a null pointer, value returns a null EncodableValue, so the result can be
    // used without a check.
    EXPECT_TRUE(value.value("missing").isNull());
    // Looking into something that is not a map counts as not found and is no error.
    EXPECT_EQ(EncodableValue("not a map").find("path"), nullptr);
    EXPECT_EQ(EncodableValue().find("path"), nullptr);
}

TEST(EncodableValue, TotalOrderAndEquality)
{
    // Type first: int32 1 and int64 1 are different values and different keys.
    EXPECT_NE(EncodableValue(1), EncodableValue(std::int64_t(1)));
    EXPECT_LT(EncodableValue(true), EncodableValue(0));
    // The number counts only within one type: int32 100 comes before int64 -100 because int32 as a
    // type comes first.
    EXPECT_LT(EncodableValue(std::int32_t(100)), EncodableValue(std::int64_t(-100)));
    EXPECT_LT(EncodableValue("a"), EncodableValue("b"));
    // A list that is the beginning of a longer one comes before it.
    EXPECT_LT(EncodableValue(EncodableList{1}), EncodableValue(EncodableList{1, 2}));

    // Under the built-in < a NaN is neither below nor above any number, which breaks the ordering
    // that a map relies on. Here doubles have a full order: negative infinity, -1.0, -0.0, 0.0,
    // 1.0, infinity, NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(EncodableValue(nan), EncodableValue(nan)) << "NaN must be usable as a map key";
    EXPECT_NE(EncodableValue(0.0), EncodableValue(-0.0));
    EXPECT_LT(EncodableValue(-std::numeric_limits<double>::infinity()), EncodableValue(-1.0));
    EXPECT_LT(EncodableValue(-0.0), EncodableValue(0.0));
    EXPECT_LT(EncodableValue(1.0), EncodableValue(std::numeric_limits<double>::infinity()));
    EXPECT_LT(EncodableValue(std::numeric_limits<double>::infinity()), EncodableValue(nan));

    EncodableMap keys;
    for (const EncodableValue &key : {EncodableValue(nan), EncodableValue(1.0), EncodableValue(-0.0), EncodableValue(0.0),
                                      EncodableValue(1), EncodableValue(std::int64_t(1)), EncodableValue("1"),
                                      EncodableValue(nan)}) {
        keys.insert_or_assign(key, EncodableValue(true));
    }
    // Eight keys go in and seven stay, because the second NaN lands on the first. Both zeros
    // remain, and so do the three forms of 1 besides the double: int32, int64 and text.
    EXPECT_EQ(keys.size(), 7u);

    const EncodableValue a = makeEncodableMap({{"x", EncodableList{1, "y"}}, {"z", EncodableValue()}});
    const EncodableValue b = makeEncodableMap({{"z", EncodableValue()}, {"x", EncodableList{1, "y"}}});
    // The entries were given in a different order, which does not count.
    EXPECT_EQ(a, b);
    // An entry whose value is null is still an entry, so leaving out "z" makes a different map.
    EXPECT_NE(a, EncodableValue(makeEncodableMap({{"x", EncodableList{1, "y"}}})));
}
