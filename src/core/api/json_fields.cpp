/*
 * Readers that turn loosely typed JSON values into Qt and C++ types, reporting what does not fit
 * as an empty optional, a null pointer, an empty text or zero instead of throwing. Field readers
 * first look the key up through value, which folds missing and null into one case, and then
 * convert what they found. The numeric readers share integerOf and truncated, where the Beyond
 * argument decides the fate of numbers too large for 64 bits. Times try a fixed-layout parser
 * before Qt's general one.
 */
#include "core/api/json_fields.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tovra::json_fields {

namespace {

// 2^63: every double below it (and at least -2^63) fits into qint64.
constexpr double kInt64Bound = 9223372036854775808.0;

// What a number outside the qint64 range becomes: no value, or the nearest end of the range.
enum class Beyond { Absent, Clamped };

std::optional<qint64> integerOf(const Json &found, Beyond beyond)
{
    // Unsigned has to be tested first: is_number_integer is also true for unsigned values, and
    // reading 2^63 as int64 would turn it negative.
    if (found.is_number_unsigned()) {
        const auto number = found.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<qint64>::max())) {
            return beyond == Beyond::Clamped ? std::optional<qint64>(std::numeric_limits<qint64>::max())
                                             : std::nullopt;
        }
        return qint64(number);
    }
    if (found.is_number_integer()) {
        return qint64(found.get<std::int64_t>());
    }
    return std::nullopt;
}

// Drops the fraction, so 2.9 gives 2 and -2.9 gives -2. NaN and the infinities give none even when
// clamping.
std::optional<qint64> truncated(double number, Beyond beyond)
{
    if (!std::isfinite(number)) {
        return std::nullopt;
    }
    const double whole = std::trunc(number);
    // The bounds are uneven because -2^63 is itself a qint64 while 2^63 is one past the largest.
    // The check must precede the cast, which is undefined for a double out of range.
    if (whole >= kInt64Bound || whole < -kInt64Bound) {
        if (beyond == Beyond::Absent) {
            return std::nullopt;
        }
        return whole > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    return static_cast<qint64>(whole);
}

// The whole text must be one base-10 integer that fits 64 bits: "42" gives 42, while "", "4.2" and
// "0x10" give none.
std::optional<qint64> decimalInteger(const QString &trimmed)
{
    bool ok = false;
    const qint64 number = trimmed.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

std::optional<qint64> looseIntegerOf(const Json &value, Beyond beyond)
{
    if (value.is_number_integer()) {
        return integerOf(value, beyond);
    }
    if (value.is_number_float()) {
        return truncated(value.get<double>(), beyond);
    }
    if (value.is_string()) {
        return decimalInteger(trimmedTextOf(value));
    }
    return std::nullopt;
}

// The backend writes its times as "YYYY-MM-DDTHH:MM:SS[.mmm]Z". Read digit by digit,
// they cost a small part of what QDateTime::fromString takes, which a list of thousands
// of notifications or servers feels on opening; any other spelling, or a value out of
// range, goes to Qt.
std::optional<QDateTime> utcStamp(const QString &text)
{
    const qsizetype size = text.size();
    // The two lengths are the layout without and with milliseconds. Checking them first also keeps
    // the fixed positions read below inside the text.
    if ((size != 20 && size != 24) || text[size - 1] != QLatin1Char('Z')) {
        return std::nullopt;
    }
    // Yields -1 at the first character that is not an ASCII digit, which no valid field can
    // produce, so signs and blanks are refused too.
    const auto number = [&text](qsizetype at, int digits) {
        int value = 0;
        for (int i = 0; i < digits; ++i) {
            const char16_t c = text[at + i].unicode();
            if (c < u'0' || c > u'9') {
                return -1;
            }
            value = value * 10 + (c - u'0');
        }
        return value;
    };
    const auto is = [&text](qsizetype at, char c) { return text[at] == QLatin1Char(c); };
    if (!is(4, '-') || !is(7, '-') || !is(10, 'T') || !is(13, ':') || !is(16, ':') || (size == 24 && !is(19, '.'))) {
        return std::nullopt;
    }
    // "2024-03-05T07:08:09.250Z" gives 2024, 3, 5, 7, 8, 9 and 250; the short form gets 0
    // milliseconds.
    const int fields[] = {number(0, 4), number(5, 2),  number(8, 2), number(11, 2),
                          number(14, 2), number(17, 2), size == 24 ? number(20, 3) : 0};
    for (const int field : fields) {
        if (field < 0) {
            return std::nullopt;
        }
    }
    const QDate date(fields[0], fields[1], fields[2]);
    const QTime time(fields[3], fields[4], fields[5], fields[6]);
    // Digits alone do not make a date: February 30 or hour 24 leaves here with none, and
    // isoInstant then asks Qt.
    if (fields[0] == 0 || !date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    return QDateTime(date, time, Qt::UTC);
}

} // namespace

// The pointer refers into `object`, so it must not be used after that object is changed or
// destroyed.
const Json *value(const Json &object, const char *key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

std::optional<QString> optionalText(const Json &object, const char *key)
{
    const Json *found = value(object, key);
    if (!found || !found->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(found->get<std::string>());
}

QString text(const Json &object, const char *key)
{
    return optionalText(object, key).value_or(QString());
}

std::optional<qint64> integer(const Json &object, const char *key)
{
    const Json *found = value(object, key);
    return found ? integerOf(*found, Beyond::Absent) : std::nullopt;
}

std::optional<bool> boolean(const Json &object, const char *key)
{
    const Json *found = value(object, key);
    if (!found || !found->is_boolean()) {
        return std::nullopt;
    }
    return found->get<bool>();
}

const Json *member(const Json &object, const char *key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

QString trimmedTextOf(const Json &value)
{
    if (!value.is_string()) {
        return {};
    }
    return QString::fromStdString(value.get<std::string>()).trimmed();
}

QString trimmedText(const Json &object, const char *key)
{
    const Json *found = value(object, key);
    return found ? trimmedTextOf(*found) : QString();
}

std::optional<qint64> looseIntegerOf(const Json &value)
{
    return looseIntegerOf(value, Beyond::Absent);
}

qint64 looseInteger(const Json &object, const char *key)
{
    const Json *found = value(object, key);
    return found ? looseIntegerOf(*found, Beyond::Absent).value_or(0) : 0;
}

int looseInt(const Json &object, const char *key)
{
    const Json *found = value(object, key);
    if (!found) {
        return 0;
    }
    // Clamping happens twice, first to 64 bits and then to int. So 3000000000 and 1e30 both end at
    // 2147483647; with Beyond::Absent the second would read as 0.
    const qint64 number = looseIntegerOf(*found, Beyond::Clamped).value_or(0);
    return int(qBound(qint64(std::numeric_limits<int>::min()), number, qint64(std::numeric_limits<int>::max())));
}

std::optional<qint64> wholeNumberOf(const Json &value)
{
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number) {
            return std::nullopt;
        }
    }
    return looseIntegerOf(value, Beyond::Absent);
}

std::optional<double> finiteNumber(const Json &object, const char *key)
{
    const Json *found = value(object, key);
    if (!found) {
        return std::nullopt;
    }
    double number = 0;
    if (found->is_number()) {
        number = found->get<double>();
    } else if (found->is_string()) {
        bool ok = false;
        number = trimmedTextOf(*found).toDouble(&ok);
        if (!ok) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(number)) {
        return std::nullopt;
    }
    return number;
}

std::optional<QDateTime> isoInstant(const QString &text)
{
    if (auto stamp = utcStamp(text)) {
        return stamp;
    }
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<QDateTime> instant(const Json &object, const char *key)
{
    // Trimming comes first because utcStamp depends on exact length and positions.
    const QString text = trimmedText(object, key);
    if (text.isEmpty()) {
        return std::nullopt;
    }
    const std::optional<QDateTime> parsed = isoInstant(text);
    if (!parsed) {
        return std::nullopt;
    }
    // An offset is folded in here: 09:08:09+02:00 becomes 07:08:09 UTC. A text without any zone is
    // taken by Qt as local time, so its result depends on the machine's time zone.
    return parsed->toUTC();
}

// For years of four digits the output has the 24-character layout utcStamp reads directly. An
// invalid time gives an empty text, which `instant` reads as none.
QString isoUtc(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace tovra::json_fields
