#include "core/vpn/windows/engine_launcher_log.h"

#include "platform/bounded_json.h"
#include "platform/windows_tools.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QThreadPool>
#include <QWaitCondition>

#include <algorithm>
#include <array>
#include <tuple>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tovra {

namespace {

const QString kMarker = QStringLiteral("<redacted>");

bool isBase64Character(QChar c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'/'
        || c == u'-' || c == u'_';
}

// Where a block of a log is cut, followed through each replacement of a redaction:
// a replacement across it means the block cannot end there.
struct Cut {
    qsizetype at = -1; // -1: no cut
    bool crossed = false;

    void replaced(qsizetype start, qsizetype end, qsizetype length)
    {
        if (at < 0 || crossed) {
            return;
        }
        if (start < at && at < end) {
            crossed = true;
        } else if (end <= at) {
            at += length - (end - start);
        }
    }
};

// ---- the values the client wrote -------------------------------------------------

int hexValue(QChar c)
{
    if (c >= u'0' && c <= u'9') {
        return c.unicode() - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c.unicode() - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c.unicode() - u'A' + 10;
    }
    return -1;
}

// One character of a value. The text may spell it as it is (in either letter case
// unless the value's case is exact), its UTF-8 bytes percent-encoded once or more
// ("%22", "%2522"), its UTF-16 units as "\u" escapes behind one or more
// backslashes, a quote, a slash, a backslash or a control character escaped once
// or more, a space as a form's "+", and, in Base64 text, "+" and "/" in the other
// alphabet ("-", "_") and back.
struct Slot {
    char32_t c = 0;
    char32_t folded = 0;
    char32_t otherAlphabet = 0; // 0: none
    char16_t escapeLetter = 0;  // "\n" for a line break, say
    bool optional = false;      // a UUID's dash, Base64 padding, a line break or a blank
    quint8 utf8Size = 0;
    quint8 unitCount = 0;
    char utf8[4] = {};
    char16_t units[2] = {};
};

struct Spelling {
    std::vector<Slot> row;
    bool exactCase = false;
    bool base64Text = false;
    bool base64Run = false; // the whole Base64 run around a match goes
};

// The classes of text characters the table of first characters knows: each
// printable ASCII character, a letter in either case as one (the table only says
// where a spelling is worth following), the control characters as one, and
// everything else as one.
constexpr int kOtherClass = 71;
constexpr int kClasses = 72;

constexpr int asciiClass(char32_t c)
{
    if (c < 32) {
        return 0;
    }
    if (c >= 128) {
        return kOtherClass;
    }
    if (c >= U'a' && c <= U'z') {
        c -= U'a' - U'A';
    }
    return int(c) - 31 - (c > U'z' ? 26 : 0);
}
static_assert(asciiClass(char32_t(127)) == kOtherClass - 1 && asciiClass(U'a') == asciiClass(U'A') && asciiClass(U' ') == 1);

const std::array<quint8, 128> kAsciiClasses = [] {
    std::array<quint8, 128> classes{};
    for (char32_t c = 0; c < 128; ++c) {
        classes[c] = quint8(asciiClass(c));
    }
    return classes;
}();

int classOf(QChar c)
{
    return c.unicode() < 128 ? kAsciiClasses[c.unicode()] : kOtherClass;
}

char32_t foldedOf(char32_t c)
{
    return QChar::toCaseFolded(c);
}

} // namespace

struct EngineSecrets::Compiled {
    std::vector<std::shared_ptr<const Spelling>> spellings;
    // For each text character class, the spellings whose match can begin with it (a
    // bit a spelling), and those whose match can have it second (`second`): a match
    // at a place is worth following only for a spelling in both, `single` alone for a
    // character at the text's end. Two rows of classes rather than a table of pairs:
    // the secrets of each engine run are indexed anew, and this is cheap to make.
    qsizetype words = 0;
    std::vector<quint64> second;
    std::vector<quint64> single;
    // By the character a spelling's first slot stands for (ASCII, else kOtherClass),
    // for a match that begins with an escape: the character the escape spells is
    // looked up here.
    std::vector<quint64> escaped;
    std::vector<quint8> anyFirst; // whether any spelling can begin with a class ("%" and the backslash always)
    // For each first class, the second classes (a bit each) some spelling can begin
    // with after it: most places of a text are passed over on this alone.
    std::array<std::array<quint64, (kClasses + 63) / 64>, kClasses> anyPair{};

    // The tables are made at the first redaction, on whichever thread it runs: values
    // added one by one, or gathered only to be added elsewhere, never make them.
    const Compiled &indexed() const
    {
        std::call_once(_indexed, [this] { const_cast<Compiled *>(this)->index(); });
        return *this;
    }

private:
    void index();
    mutable std::once_flag _indexed;
};

namespace {

// The text classes a slot's character can begin with when it is spelled with no
// escape ("%" and the backslash begin every spelling's escapes).
void rawClasses(const Spelling &spelling, const Slot &slot, std::vector<int> &out)
{
    const auto add = [&out](char32_t c) {
        out.push_back(asciiClass(c));
    };
    add(slot.c);
    if (!spelling.exactCase) {
        for (char32_t other : {char32_t(QChar::toLower(slot.c)), char32_t(QChar::toUpper(slot.c)), slot.folded}) {
            add(other);
        }
    }
    if (spelling.base64Text && slot.otherAlphabet) {
        add(slot.otherAlphabet);
    }
    if (slot.c == U' ') {
        add(U'+');
    }
    out.push_back(asciiClass(U'%'));
    out.push_back(asciiClass(U'\\'));
}

} // namespace

void EngineSecrets::Compiled::index()
{
    const qsizetype count = qsizetype(spellings.size());
    words = (count + 63) / 64;
    second.assign(size_t(kClasses * words), 0);
    single.assign(size_t(kClasses * words), 0);
    escaped.assign(size_t(129 * words), 0);
    anyFirst.assign(size_t(kClasses), 0);
    std::vector<int> first;
    std::vector<int> next;
    for (qsizetype s = 0; s < count; ++s) {
        const Spelling &spelling = *spellings[size_t(s)];
        const quint64 bit = quint64(1) << (s % 64);
        const qsizetype word = s / 64;
        const qsizetype length = qsizetype(spelling.row.size());
        // Each slot a match can begin at: the first, and each after optional ones only.
        for (qsizetype i = 0; i < length; ++i) {
            const Slot &slot = spelling.row[size_t(i)];
            first.clear();
            rawClasses(spelling, slot, first);
            next.clear();
            bool endsHere = true; // every slot after this one optional
            bool anyNext = slot.c > 0xffff; // the second unit of a pair is no character of its own
            if (anyNext) {
                next.push_back(kOtherClass);
            }
            for (qsizetype j = i + 1; j < length && !anyNext; ++j) {
                rawClasses(spelling, spelling.row[size_t(j)], next);
                if (!spelling.row[size_t(j)].optional) {
                    endsHere = false;
                    break;
                }
            }
            const auto escapedAs = [&](char32_t c) {
                escaped[size_t((c < 128 ? int(c) : 128) * words + word)] |= bit;
            };
            escapedAs(slot.c);
            if (spelling.base64Text && slot.otherAlphabet) {
                escapedAs(slot.otherAlphabet);
            }
            for (const int a : first) {
                single[size_t(a * words + word)] |= bit;
                anyFirst[size_t(a)] = 1;
                if (endsHere) {
                    for (quint64 &classes : anyPair[size_t(a)]) {
                        classes = ~quint64(0);
                    }
                } else {
                    for (const int b : next) {
                        anyPair[size_t(a)][size_t(b / 64)] |= quint64(1) << (b % 64);
                    }
                }
            }
            if (endsHere) {
                for (int b = 0; b < kClasses; ++b) {
                    second[size_t(b * words + word)] |= bit;
                }
            } else {
                for (const int b : next) {
                    second[size_t(b * words + word)] |= bit;
                }
            }
            if (!slot.optional) {
                break;
            }
        }
    }
    anyFirst[size_t(asciiClass(U'%'))] = 1;
    anyFirst[size_t(asciiClass(U'\\'))] = 1;
}

namespace {

// A text with its line breaks and the indents after them taken out, and where each
// of its characters stands in the text it came from. An output wrapped at a width
// cuts a value, or one of its escapes, wherever the width ends: the value is looked
// for here, and what it took is replaced in the text as it is.
struct LineJoinedText {
    explicit LineJoinedText(const QString &text)
    {
        if (!text.contains(u'\n')) {
            joined = text;
            return;
        }
        joined.reserve(text.size());
        const QChar *data = text.constData();
        const qsizetype size = text.size();
        qsizetype runStart = 0;
        for (qsizetype lineFeed = text.indexOf(u'\n'); lineFeed >= 0; lineFeed = text.indexOf(u'\n', lineFeed + 1)) {
            // "\r\n" goes whole; a "\r" alone is no line break.
            const qsizetype lineBreak = lineFeed > runStart && data[lineFeed - 1] == u'\r' ? lineFeed - 1 : lineFeed;
            joined.append(data + runStart, lineBreak - runStart);
            qsizetype i = lineFeed + 1;
            while (i < size && (data[i] == u' ' || data[i] == u'\t')) {
                ++i;
            }
            runStart = i;
            shifts.push_back({joined.size(), i - joined.size()});
            lineFeed = i - 1;
        }
        joined.append(data + runStart, size - runStart);
    }

    qsizetype original(qsizetype joinedIndex) const
    {
        // The last shift at or before the index.
        auto it = std::upper_bound(shifts.begin(), shifts.end(), joinedIndex,
                                   [](qsizetype index, const Shift &shift) { return index < shift.from; });
        return joinedIndex + (it == shifts.begin() ? 0 : std::prev(it)->by);
    }
    // Where [start, end) of the joined text is in the original: from its first
    // character to just after its last.
    qsizetype originalStart(qsizetype start) const { return original(start); }
    qsizetype originalEnd(qsizetype end) const { return end == 0 ? 0 : original(end - 1) + 1; }

    struct Shift {
        qsizetype from; // the first joined index after a line break taken out
        qsizetype by;   // how many original characters lie before it that the joined text left out
    };
    QString joined;
    std::vector<Shift> shifts;
};

// Follows one spelling from one place of the text: the positions each slot can end
// at, slot after slot. Backslashes in a row make many ends; of the positions inside
// one run only the first needs following, as it reaches all the others reach.
class SpellingFollower {
public:
    // Its lists are kept from one text to the next.
    void reset(const QChar *text, qsizetype size)
    {
        _text = text;
        _size = size;
        _runStart = 0;
        _runEnd = 0;
    }

    // The end of the longest match of `spelling` at `start`, or -1.
    qsizetype longestMatch(const Spelling &spelling, qsizetype start)
    {
        _frontier.assign(1, start);
        for (const Slot &slot : spelling.row) {
            _next.clear();
            if (slot.optional) {
                _next = _frontier;
            }
            qsizetype runEnd = -1;
            for (const qsizetype at : _frontier) {
                if (at < runEnd && _text[at] == u'\\') {
                    continue; // inside a run of backslashes already followed from its start
                }
                if (at < _size && _text[at] == u'\\') {
                    runEnd = backslashRunEnd(at);
                }
                ends(spelling, slot, at);
            }
            if (_next.empty()) {
                return -1;
            }
            std::sort(_next.begin(), _next.end());
            _next.erase(std::unique(_next.begin(), _next.end()), _next.end());
            std::swap(_frontier, _next);
        }
        return _frontier.back() > start ? _frontier.back() : -1;
    }

private:
    qsizetype backslashRunEnd(qsizetype at)
    {
        if (at >= _runStart && at < _runEnd) {
            return _runEnd;
        }
        qsizetype end = at;
        while (end < _size && _text[end] == u'\\') {
            ++end;
        }
        _runStart = at;
        _runEnd = end;
        return end;
    }

    // Percent-encoded bytes one after another from `at`, each "%" then any number
    // of "25" and the byte: where the bytes can end.
    void percentBytes(const char *bytes, qsizetype count, qsizetype at)
    {
        _bytesFrontier.assign(1, at);
        for (qsizetype b = 0; b < count && !_bytesFrontier.empty(); ++b) {
            const int wanted = uchar(bytes[b]);
            _bytesNext.clear();
            for (const qsizetype from : _bytesFrontier) {
                if (from >= _size || _text[from] != u'%') {
                    continue;
                }
                qsizetype pair = from + 1;
                for (;;) {
                    if (pair + 2 > _size) {
                        break;
                    }
                    const int high = hexValue(_text[pair]);
                    const int low = hexValue(_text[pair + 1]);
                    if (high < 0 || low < 0) {
                        break;
                    }
                    const int value = high * 16 + low;
                    if (value == wanted) {
                        _bytesNext.push_back(pair + 2);
                    }
                    if (value != 0x25) {
                        break;
                    }
                    pair += 2;
                }
            }
            std::swap(_bytesFrontier, _bytesNext);
        }
        _next.insert(_next.end(), _bytesFrontier.begin(), _bytesFrontier.end());
    }

    // "\u" escapes one after another, each behind one or more backslashes.
    void unicodeEscapes(const char16_t *units, qsizetype count, qsizetype at)
    {
        qsizetype from = at;
        for (qsizetype u = 0; u < count; ++u) {
            const char16_t unit = units[u];
            if (from >= _size || _text[from] != u'\\') {
                return;
            }
            const qsizetype letter = backslashRunEnd(from);
            if (letter + 5 > _size || (_text[letter] != u'u' && _text[letter] != u'U')) {
                return;
            }
            int value = 0;
            for (qsizetype i = letter + 1; i < letter + 5; ++i) {
                const int digit = hexValue(_text[i]);
                if (digit < 0) {
                    return;
                }
                value = value * 16 + digit;
            }
            if (value != unit) {
                return;
            }
            from = letter + 5;
        }
        _next.push_back(from);
    }

    void ends(const Spelling &spelling, const Slot &slot, qsizetype at)
    {
        if (at >= _size) {
            return;
        }
        const QChar first = _text[at];
        char32_t code = first.unicode();
        qsizetype length = 1;
        if (first.isHighSurrogate() && at + 1 < _size && _text[at + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(first, _text[at + 1]);
            length = 2;
        }
        if (code == slot.c || (!spelling.exactCase && foldedOf(code) == slot.folded)
            || (spelling.base64Text && slot.otherAlphabet && code == slot.otherAlphabet)) {
            _next.push_back(at + length);
        }
        if (first == u'+' && slot.c == U' ') {
            _next.push_back(at + 1); // a form's space
        }
        if (first == u'%') {
            percentBytes(slot.utf8, slot.utf8Size, at);
            if (spelling.base64Text && slot.otherAlphabet) {
                const char other = char(slot.otherAlphabet);
                percentBytes(&other, 1, at);
            }
        } else if (first == u'\\') {
            const qsizetype end = backslashRunEnd(at);
            if (slot.c == U'\\') {
                for (qsizetype i = at + 1; i <= end; ++i) {
                    _next.push_back(i);
                }
            }
            if (end < _size) {
                const QChar escaped = _text[end];
                if ((slot.c == U'"' || slot.c == U'/' || slot.c == U'\'') && escaped == QChar(char16_t(slot.c))) {
                    _next.push_back(end + 1);
                }
                if (slot.escapeLetter && escaped == QChar(slot.escapeLetter)) {
                    _next.push_back(end + 1);
                }
            }
            unicodeEscapes(slot.units, slot.unitCount, at);
        }
    }

    const QChar *_text = nullptr;
    qsizetype _size = 0;
    qsizetype _runStart = 0;
    qsizetype _runEnd = 0;
    std::vector<qsizetype> _frontier;
    std::vector<qsizetype> _next;
    std::vector<qsizetype> _bytesFrontier;
    std::vector<qsizetype> _bytesNext;
};

// A slot's character as UTF-8 bytes and UTF-16 units, made here rather than through a
// string of its own for each character: every value of each configuration is made
// into slots anew.
void encodeCharacter(Slot &slot)
{
    const char32_t c = slot.c;
    if (QChar::requiresSurrogates(c)) {
        slot.units[0] = QChar::highSurrogate(c);
        slot.units[1] = QChar::lowSurrogate(c);
        slot.unitCount = 2;
    } else {
        slot.units[0] = char16_t(c);
        slot.unitCount = 1;
    }
    if (c < 0x80) {
        slot.utf8[0] = char(c);
        slot.utf8Size = 1;
    } else if (c < 0x800) {
        slot.utf8[0] = char(0xc0 | (c >> 6));
        slot.utf8[1] = char(0x80 | (c & 0x3f));
        slot.utf8Size = 2;
    } else if (c < 0x10000) {
        slot.utf8[0] = char(0xe0 | (c >> 12));
        slot.utf8[1] = char(0x80 | ((c >> 6) & 0x3f));
        slot.utf8[2] = char(0x80 | (c & 0x3f));
        slot.utf8Size = 3;
    } else {
        slot.utf8[0] = char(0xf0 | (c >> 18));
        slot.utf8[1] = char(0x80 | ((c >> 12) & 0x3f));
        slot.utf8[2] = char(0x80 | ((c >> 6) & 0x3f));
        slot.utf8[3] = char(0x80 | (c & 0x3f));
        slot.utf8Size = 4;
    }
}

// A line break, or a blank a wrap may take with it.
bool isBlank(char32_t c)
{
    return c == U'\n' || c == U'\r' || c == U' ' || c == U'\t';
}

// A whole value as a row of slots. A Base64 text may lose its padding, a UUID its
// dashes; line breaks are gone from the text it is looked for in (see LineJoinedText),
// and a value's own line breaks and blanks may go with them, unless `blanksKept`.
Spelling spellingOf(const QString &value, bool base64Text, bool uuid, bool exactCase, bool base64Run,
                    bool blanksKept = false)
{
    Spelling spelling;
    spelling.exactCase = exactCase;
    spelling.base64Text = base64Text;
    spelling.base64Run = base64Run;
    const QList<uint> characters = value.toUcs4();
    spelling.row.reserve(size_t(characters.size()));
    qsizetype padding = 0;
    while (base64Text && padding < characters.size() && characters[characters.size() - 1 - padding] == U'=') {
        ++padding;
    }
    for (qsizetype i = 0; i < characters.size(); ++i) {
        Slot slot;
        slot.c = characters[i];
        slot.folded = foldedOf(slot.c);
        encodeCharacter(slot);
        switch (slot.c) {
        case U'+': slot.otherAlphabet = U'-'; break;
        case U'-': slot.otherAlphabet = U'+'; break;
        case U'/': slot.otherAlphabet = U'_'; break;
        case U'_': slot.otherAlphabet = U'/'; break;
        case U'\n': slot.escapeLetter = u'n'; break;
        case U'\r': slot.escapeLetter = u'r'; break;
        case U'\t': slot.escapeLetter = u't'; break;
        case U'\b': slot.escapeLetter = u'b'; break;
        case U'\f': slot.escapeLetter = u'f'; break;
        default: break;
        }
        // A line break of the value's own, or a blank the wrap took with it.
        slot.optional = (uuid && slot.c == U'-') || i >= characters.size() - padding
            || (!blanksKept && isBlank(slot.c));
        spelling.row.push_back(std::move(slot));
    }
    return spelling;
}

bool isBase64Text(const QString &value)
{
    static const QRegularExpression text(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9+/_-]+={0,2}")));
    return text.match(value).hasMatch();
}

// The bytes a Base64 or Base64url value stands for (empty when it is neither).
QByteArray base64Bytes(const QString &value)
{
    if (!isBase64Text(value)) {
        return {};
    }
    for (const auto options : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
        const auto decoded = QByteArray::fromBase64Encoding(value.toLatin1(), options | QByteArray::AbortOnBase64DecodingErrors);
        if (decoded) {
            return decoded.decoded;
        }
    }
    return {};
}

bool isUuid(const QString &value)
{
    static const QRegularExpression uuid(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")),
                                         QRegularExpression::CaseInsensitiveOption);
    return uuid.match(value).hasMatch();
}

// The spellings of one value, or of one piece of a long one.
void addSpellingsOf(const QString &candidate, std::vector<std::shared_ptr<const Spelling>> &spellings)
{
    const bool uuid = isUuid(candidate);
    const QByteArray bytes = uuid ? QByteArray() : base64Bytes(candidate);
    QString stripped = candidate;
    while (!bytes.isEmpty() && stripped.endsWith(QLatin1Char('='))) {
        stripped.chop(1);
    }
    // A spelling that the marker itself holds would be redacted without end. Only
    // the value as it is can be, without its optional padding, or its blanks and line
    // breaks (" re" is "re" without them): such a value keeps them as it has them.
    // The other forms hold characters the marker has not.
    if (!kMarker.contains(stripped, Qt::CaseInsensitive)) {
        QString unwrapped = stripped;
        unwrapped.removeIf([](QChar c) { return isBlank(c.unicode()); });
        const bool blanksKept = kMarker.contains(unwrapped, Qt::CaseInsensitive);
        spellings.push_back(
            std::make_shared<const Spelling>(spellingOf(candidate, !bytes.isEmpty(), uuid, false, false, blanksKept)));
    }
    // The value's bytes as hex: a UUID without dashes is its raw spelling already.
    if (bytes.size() >= 16) {
        spellings.push_back(std::make_shared<const Spelling>(spellingOf(QString::fromLatin1(bytes.toHex()), false, false, false, false)));
    }
    // As Base64, standing alone or inside a longer run at any of the three
    // alignments: the characters that only the value's bits make. So are the
    // bytes a key or a UUID stands for (a key's at the first alignment is the
    // key itself).
    QList<QByteArray> sources{candidate.toUtf8()};
    if (uuid) {
        sources << QByteArray::fromHex(QString(candidate).remove(QLatin1Char('-')).toLatin1());
    } else if (bytes.size() >= 16) {
        sources << bytes;
    }
    for (const QByteArray &source : sources) {
        for (int offset = 0; offset < 3; ++offset) {
            const QByteArray encoded = (QByteArray(offset, '\0') + source).toBase64();
            const qsizetype first = (8 * offset + 5) / 6;
            const qsizetype end = 8 * (offset + source.size()) / 6;
            const QString core = QString::fromLatin1(encoded.mid(first, end - first));
            // Base64 keeps its letter case; a short run of it is found by chance.
            if (core.size() >= 6 && !kMarker.contains(core)) {
                spellings.push_back(std::make_shared<const Spelling>(spellingOf(core, true, false, true, true)));
            }
        }
    }
}

bool isCredentialKey(const QString &key)
{
    QString name = key.toLower();
    name.remove(QLatin1Char('_'));
    name.remove(QLatin1Char('-'));
    name.remove(QLatin1Char(' '));
    static const QStringList names{QStringLiteral("uuid"),         QStringLiteral("password"),
                                   QStringLiteral("privatekey"),   QStringLiteral("presharedkey"),
                                   QStringLiteral("shortid"),      QStringLiteral("auth"),
                                   QStringLiteral("authstr"),      QStringLiteral("headerprotectionkey")};
    return names.contains(name) || name.endsWith(QLatin1String("password"));
}

void collectJson(const nlohmann::ordered_json &node, bool credential, EngineSecrets &secrets)
{
    if (node.is_object()) {
        for (const auto &[key, value] : node.items()) {
            collectJson(value, isCredentialKey(QString::fromStdString(key)), secrets);
        }
    } else if (node.is_array()) {
        for (const nlohmann::ordered_json &value : node) {
            collectJson(value, credential, secrets);
        }
    } else if (credential && node.is_string()) {
        secrets.add(QString::fromStdString(node.get<std::string>()));
    } else if (credential && node.is_number()) {
        secrets.add(QString::fromStdString(node.dump()));
    }
}

// Each match of `pattern` replaced by what `replacement` makes of it, the cut followed.
template<typename Replacement>
QString replaceEach(const QString &text, const QRegularExpression &pattern, Cut &cut, Replacement replacement)
{
    QString out;
    qsizetype kept = 0;
    for (auto it = pattern.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (out.isNull()) {
            out.reserve(text.size());
        }
        out += QStringView(text).mid(kept, match.capturedStart() - kept);
        const QString made = replacement(match);
        // Where the cut goes is reckoned in the text as it is after each replacement.
        const qsizetype shift = out.size() - match.capturedStart();
        cut.replaced(match.capturedStart() + shift, match.capturedEnd() + shift, made.size());
        out += made;
        kept = match.capturedEnd();
    }
    if (out.isNull()) {
        return text;
    }
    out += QStringView(text).mid(kept);
    return out;
}

// Each stretch `next` finds, from left to right, replaced by a marker, the cut followed.
// `next` (text, from) gives the next stretch at or after `from`, or an empty one.
template<typename Next>
QString replaceStretches(const QString &text, Cut &cut, Next next)
{
    QString out;
    qsizetype kept = 0;
    for (auto [start, end] = next(text, 0); start < end; std::tie(start, end) = next(text, end)) {
        if (out.isNull()) {
            out.reserve(text.size());
        }
        out += QStringView(text).mid(kept, start - kept);
        const qsizetype shift = out.size() - start;
        cut.replaced(start + shift, end + shift, kMarker.size());
        out += kMarker;
        kept = end;
    }
    if (out.isNull()) {
        return text;
    }
    out += QStringView(text).mid(kept);
    return out;
}

bool isHexDigit(QChar c)
{
    return hexValue(c) >= 0;
}

// A UUID in either letter case: 8, 4, 4, 4 and 12 hex digits with dashes between.
// Its first dash tells where one can begin.
std::pair<qsizetype, qsizetype> nextUuid(const QString &text, qsizetype from)
{
    const QChar *data = text.constData();
    const qsizetype size = text.size();
    for (qsizetype dash = text.indexOf(u'-', from + 8); dash >= 0 && dash + 28 <= size; dash = text.indexOf(u'-', dash + 1)) {
        const qsizetype start = dash - 8;
        bool uuid = true;
        for (qsizetype i = 0; i < 36 && uuid; ++i) {
            const bool dashHere = i == 8 || i == 13 || i == 18 || i == 23;
            uuid = dashHere ? data[start + i] == u'-' : isHexDigit(data[start + i]);
        }
        if (uuid) {
            return {start, start + 36};
        }
    }
    return {0, 0};
}

// A WireGuard key (43 Base64 characters and "=") or a REALITY key (43 Base64url): of a
// longer run of such characters each whole 43 in turn, the "=" after the last of them.
std::pair<qsizetype, qsizetype> nextKey(const QString &text, qsizetype from)
{
    static const std::array<bool, 128> base64 = [] {
        std::array<bool, 128> table{};
        for (int c = 0; c < 128; ++c) {
            table[size_t(c)] = isBase64Character(QChar(c));
        }
        return table;
    }();
    const QChar *data = text.constData();
    const qsizetype size = text.size();
    const auto isBase64 = [&](qsizetype i) {
        const char16_t c = data[i].unicode();
        return c < 128 && base64[c];
    };
    // The 43 characters from `run` are read from the last back: in most text a
    // character that is none ends the try early, and the next try begins after it.
    // What is known to be Base64 already is not read again.
    qsizetype run = from;
    qsizetype known = from; // [run, known) is Base64
    while (run + 43 <= size) {
        qsizetype i = run + 42;
        while (i >= known && isBase64(i)) {
            --i;
        }
        if (i < known) {
            const qsizetype last = run + 42;
            const qsizetype end = last + 1 < size && data[last + 1] == u'=' ? last + 2 : last + 1;
            return {run, end};
        }
        known = run + 43;
        run = i + 1;
    }
    return {0, 0};
}

// A credential can stand in the output as JSON, as "key=value" or "key: value",
// in single quotes, as a Go struct field or, in broken JSON, as a key and a quoted
// value with no colon (unless that quoted text is a key of its own, with a colon
// after it). A quoted value ends at its unescaped closing quote (a
// password may hold an escaped one), or at its line's end when the output cut it;
// in broken JSON that quote may be the one that opens the next key, so a key needs
// no quote before it, only no letter or digit ("oauth" is not "auth"). A value
// quoted with escaped quotes (JSON inside a string) ends at the next escaped quote.
// A quoted value with a colon after it may be the key of what follows (a value
// left out before it): what follows goes too, so no value is left behind.
QString redactByKey(QString text, Cut &cut)
{
    static const QString key = QStringLiteral(
        R"((?<![A-Za-z0-9])(?:uuid|password|private[_-]?key|pre[_-]?shared[_-]?key|auth(?:[_-]?str)?|short[_-]?id|public[_-]?key)(?![A-Za-z0-9]))");
    // A bare value ends where a quote, a blank or a separator starts, or another key.
    static const QString bare = QStringLiteral(R"([^\s"',;}\])&\\]+?(?=[\s"',;}\])&\\]|\z|%1))").arg(key);
    // What a key is followed by for it to be a field's: a separator, or blanks and a
    // quoted value with no colon after it.
    static const QString separator =
        QStringLiteral(R"(\\?["']?(?:\s*[:=]\s*|\s+(?=\\?["'][^"'\n]*["'](?!\s*[:=]))))");
    // A JSON field inside a value in escaped or single quotes (broken JSON) is taken
    // whole with it: that value's end may stand inside the field's string, which would
    // otherwise go only in part.
    static const QString inner = QStringLiteral(R"("%1"\s*:\s*"(?:[^"\\\n]|\\.)*"?)").arg(key);
    // What follows a value never takes in a key of a field: that field is matched on
    // its own, its value taken whatever separator or line break it stands after.
    static const QRegularExpression fields(
        QStringLiteral(R"((?<head>%1%3))"
                       R"((?:(?:(?<escaped>\\["'])(?:(?!\k<escaped>)(?:%4|[^\n]))*(?:\k<escaped>)?)"
                       R"(|(?<quote>["'])(?:(?!\k<quote>)(?:%4|[^\\\n])|\\.)*\k<quote>?))"
                       R"((?:\s*[:=]\s*(?!(?:\\?["'])?%1%3))"
                       R"((?:\\"(?:(?!\\")(?:%4|[^\n]))*(?:\\")?|\\'(?:(?!\\')(?:%4|[^\n]))*(?:\\')?)"
                       R"(|"(?:[^"\\\n]|\\.)*"?|'(?:(?!')(?:%4|[^\\\n])|\\.)*'?|%2))*)"
                       R"(|%2))")
            .arg(key, bare, separator, inner),
        QRegularExpression::CaseInsensitiveOption);
    // A whole JSON field goes first: its value goes whatever it
    // holds, so that what stands around it, a key's name or a colon among them, reads
    // the same as if the value had held next to nothing.
    static const QRegularExpression jsonFields(QStringLiteral(R"(("%1"\s*:\s*")(?:[^"\\\n]|\\.)*")").arg(key),
                                               QRegularExpression::CaseInsensitiveOption);
    // Each pass's text goes as soon as the next is made: a log's block is held no
    // more than twice here.
    QString out = std::move(text);
    out = replaceEach(out, jsonFields, cut, [](const QRegularExpressionMatch &match) {
        return match.captured(1) + kMarker + QLatin1Char('"');
    });
    // The field keeps its key and its quotes.
    out = replaceEach(out, fields, cut, [](const QRegularExpressionMatch &match) {
        return match.captured(1) + match.captured(2) + match.captured(3) + kMarker + match.captured(2)
            + match.captured(3);
    });
    out = replaceStretches(out, cut, nextUuid);
    out = replaceStretches(out, cut, nextKey);
    return out;
}

} // namespace

EngineRedactionWork &engineRedactionWork()
{
    thread_local EngineRedactionWork work;
    return work;
}

namespace {

// Every spelling of every value found in one pass; what the matches took, with the
// whole Base64 run around those of Base64 text, becomes one marker for each stretch
// they cover together (touching stretches too: the pieces of a long value).
QString redactValues(const QString &text, const EngineSecrets::Compiled *compiled, Cut &cut)
{
    if (!compiled || compiled->spellings.empty() || text.isEmpty()) {
        return text;
    }
    compiled = &compiled->indexed();
    const LineJoinedText view(text);
    const QChar *data = view.joined.constData();
    const qsizetype size = view.joined.size();
    const qsizetype words = compiled->words;
    // Kept for the thread's next text: a redaction makes no lists of its own.
    thread_local SpellingFollower follower;
    thread_local std::vector<std::pair<qsizetype, qsizetype>> taken;
    thread_local std::vector<quint64> escapeCandidates;
    thread_local std::vector<quint64> pairCandidates;
    follower.reset(data, size);
    taken.clear();
    escapeCandidates.assign(size_t(words), 0);
    pairCandidates.assign(size_t(words), 0);
    // The spellings worth following from `p`: those that can begin with its class and
    // have the next character's second.
    const auto pairAt = [&](qsizetype p) -> const quint64 * {
        const int a = classOf(data[p]);
        const quint64 *firsts = compiled->single.data() + a * words;
        if (p + 1 >= size) {
            return firsts;
        }
        const int b = classOf(data[p + 1]);
        if (!(compiled->anyPair[size_t(a)][size_t(b / 64)] & (quint64(1) << (b % 64)))) {
            return nullptr;
        }
        const quint64 *seconds = compiled->second.data() + b * words;
        for (qsizetype w = 0; w < words; ++w) {
            pairCandidates[size_t(w)] = firsts[w] & seconds[w];
        }
        return pairCandidates.data();
    };
    const auto addEscaped = [&](char32_t c) {
        const quint64 *bits = compiled->escaped.data() + (c < 128 ? int(c) : 128) * words;
        for (qsizetype w = 0; w < words; ++w) {
            escapeCandidates[size_t(w)] |= bits[w];
        }
    };
    const quint8 *anyFirst = compiled->anyFirst.data();
    std::pair<qsizetype, qsizetype> run{-1, -1}; // the Base64 run last widened
    EngineRedactionWork &work = engineRedactionWork();
    // Each character's class is looked up once, as the second of its pair and then as the first.
    int nextClass = size > 0 ? classOf(data[0]) : 0;
    for (qsizetype p = 0; p < size; ++p) {
        const QChar c = data[p];
        const int cClass = nextClass;
        nextClass = p + 1 < size ? classOf(data[p + 1]) : -1;
        if (!anyFirst[cClass]) {
            continue;
        }
        // Most places: no spelling begins with these two characters, and an escape does not begin here.
        if (nextClass >= 0 && !((compiled->anyPair[size_t(cClass)][size_t(nextClass / 64)] >> (nextClass % 64)) & 1)
            && c != u'%' && c != u'\\') {
            continue;
        }
        const quint64 *candidates;
        if (c == u'%' || c == u'\\') {
            if (c == u'\\' && p > 0 && data[p - 1] == u'\\') {
                continue; // inside a run of backslashes: its start reaches whatever this reaches
            }
            // The spellings that begin with the character an escape here spells, or
            // with the "%" or the backslash itself.
            std::fill(escapeCandidates.begin(), escapeCandidates.end(), 0);
            addEscaped(c.unicode());
            if (c == u'%') {
                for (qsizetype pair = p + 1; pair + 2 <= size; pair += 2) {
                    const int high = hexValue(data[pair]);
                    const int low = hexValue(data[pair + 1]);
                    if (high < 0 || low < 0) {
                        break;
                    }
                    // A byte of a longer character stands for a character of the other class.
                    addEscaped(char32_t(high * 16 + low));
                    if (high * 16 + low != 0x25) {
                        break;
                    }
                }
            } else {
                qsizetype run = p;
                while (run < size && data[run] == u'\\') {
                    ++run;
                }
                if (run < size) {
                    const char16_t letter = data[run].unicode();
                    addEscaped(letter);
                    const char16_t controls[][2] = {{u'n', u'\n'}, {u'r', u'\r'}, {u't', u'\t'}, {u'b', u'\b'}, {u'f', u'\f'}};
                    for (const auto &[name, control] : controls) {
                        if (letter == name) {
                            addEscaped(control);
                        }
                    }
                    if ((letter == u'u' || letter == u'U') && run + 5 <= size) {
                        int unit = 0;
                        for (qsizetype i = run + 1; i < run + 5 && unit >= 0; ++i) {
                            const int digit = hexValue(data[i]);
                            unit = digit < 0 ? -1 : unit * 16 + digit;
                        }
                        if (unit >= 0) {
                            addEscaped(QChar::isHighSurrogate(char32_t(unit)) ? 0x10000 : char32_t(unit));
                        }
                    }
                }
            }
            {
                // The "%" or the backslash as it is.
                if (const quint64 *raw = pairAt(p)) {
                    for (qsizetype w = 0; w < words; ++w) {
                        escapeCandidates[size_t(w)] |= raw[w];
                    }
                }
            }
            candidates = escapeCandidates.data();
        } else {
            candidates = pairAt(p);
            if (!candidates) {
                continue;
            }
        }
        for (qsizetype w = 0; w < words; ++w) {
            for (quint64 bits = candidates[w]; bits != 0; bits &= bits - 1) {
                const qsizetype s = w * 64 + qCountTrailingZeroBits(bits);
                const Spelling &spelling = *compiled->spellings[size_t(s)];
                const qsizetype end = follower.longestMatch(spelling, p);
                if (end < 0) {
                    continue;
                }
                qsizetype start = view.originalStart(p);
                qsizetype stop = view.originalEnd(end);
                if (spelling.base64Run) {
                    // Each run is widened once: a run full of matches would otherwise
                    // be walked again for each (the stretches are merged below anyway).
                    const qsizetype from = start;
                    const qsizetype to = stop;
                    if (start >= run.first && start <= run.second) {
                        start = run.first;
                    } else {
                        while (start > 0 && isBase64Character(text[start - 1])) {
                            --start;
                        }
                    }
                    if (stop >= run.first && stop <= run.second) {
                        stop = run.second;
                    } else {
                        while (stop < text.size() && isBase64Character(text[stop])) {
                            ++stop;
                        }
                        while (stop < text.size() && text[stop] == u'=') {
                            ++stop;
                        }
                    }
                    if (start < from && (run.first < 0 || start != run.first)) {
                        work.widened += quint64(from - start);
                    }
                    if (stop > to && stop != run.second) {
                        work.widened += quint64(stop - to);
                    }
                    run = {start, stop};
                }
                taken.emplace_back(start, stop);
            }
        }
    }
    if (taken.empty()) {
        return text;
    }
    std::sort(taken.begin(), taken.end());
    QString out;
    out.reserve(text.size());
    qsizetype kept = 0;
    for (size_t i = 0; i < taken.size();) {
        const qsizetype start = std::max(taken[i].first, kept);
        qsizetype stop = taken[i].second;
        for (++i; i < taken.size() && taken[i].first <= stop; ++i) {
            stop = std::max(stop, taken[i].second);
        }
        if (stop <= kept) {
            continue;
        }
        out += QStringView(text).mid(kept, start - kept);
        const qsizetype shift = out.size() - start;
        // Right after a marker (one the text held, say): one marker.
        const bool marked = out.endsWith(kMarker);
        cut.replaced(start + shift, stop + shift, marked ? 0 : kMarker.size());
        if (!marked) {
            out += kMarker;
        }
        kept = stop;
    }
    out += QStringView(text).mid(kept);
    return out;
}

// The values the client wrote go first, in whatever spelling: the key rules would
// otherwise cut them into pieces they no longer know. A redacted Base64 run can bring
// a key into view that ran into it before: the passes go on until they change
// nothing, so that redacting again changes nothing. What a pass changed is only
// around its markers, so the next pass reads only the lines around them (markers the
// text held before included), each stretch of them on its own.
constexpr qsizetype kAroundMarker = 4096;

QString redactOutput(const QString &text, const EngineSecrets::Compiled *compiled, Cut &cut, int passes = 16)
{
    QString out = redactByKey(redactValues(text, compiled, cut), cut);
    if (out == text || passes <= 1) {
        return out;
    }
    QString next;
    qsizetype kept = 0;
    qsizetype marker = out.indexOf(kMarker);
    while (marker >= 0) {
        const qsizetype from = std::max<qsizetype>(0, marker - kAroundMarker);
        const qsizetype lineStart = from == 0 ? 0 : out.lastIndexOf(u'\n', from) + 1;
        const qsizetype start = std::max(kept, lineStart);
        qsizetype end = marker;
        // Markers near each other share their stretch.
        for (qsizetype following = marker; following >= 0 && following <= end + kAroundMarker;
             following = out.indexOf(kMarker, following + kMarker.size())) {
            end = following + kMarker.size();
        }
        const qsizetype lineEnd = out.indexOf(u'\n', std::min(out.size(), end + kAroundMarker));
        end = lineEnd < 0 ? out.size() : lineEnd + 1;
        next += QStringView(out).mid(kept, start - kept);
        const QString stretch = out.mid(start, end - start);
        Cut none;
        const QString redacted = redactOutput(stretch, compiled, none, passes - 1);
        if (redacted != stretch) {
            const qsizetype shift = next.size() - start;
            cut.replaced(start + shift, end + shift, redacted.size());
        }
        next += redacted;
        kept = end;
        marker = out.indexOf(kMarker, end);
    }
    next += QStringView(out).mid(kept);
    return next;
}

} // namespace

EngineSecrets EngineSecrets::ofConfiguration(const QString &text)
{
    EngineSecrets secrets;
    if (text.trimmed().startsWith(QLatin1Char('{'))) {
        const std::optional<nlohmann::ordered_json> json = tryParseOutsideJson(text.toStdString());
        if (json) {
            collectJson(*json, false, secrets);
            return secrets;
        }
    }
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals > 0 && isCredentialKey(line.left(equals).trimmed())) {
            secrets.add(line.mid(equals + 1).trimmed());
        }
    }
    return secrets;
}

EngineSecrets &EngineSecrets::add(const QString &value)
{
    for (const QString &candidate : {value, value.trimmed()}) {
        if (candidate.size() < kMinimumLength || _values.contains(candidate)
            || kMarker.contains(candidate, Qt::CaseInsensitive)) {
            continue;
        }
        _values.append(candidate);
        // Made anew: secrets handed on keep the spellings they had.
        auto compiled = std::make_shared<Compiled>();
        if (_compiled) {
            compiled->spellings = _compiled->spellings;
        }
        // A value longer than kLongestPiece goes whole and in pieces of about equal
        // length, each in every spelling; the markers of pieces next to each other
        // become one.
        addSpellingsOf(candidate, compiled->spellings);
        if (candidate.size() > kLongestPiece) {
            const qsizetype pieces = (candidate.size() + kLongestPiece - 1) / kLongestPiece;
            const qsizetype length = (candidate.size() + pieces - 1) / pieces;
            for (qsizetype start = 0; start < candidate.size();) {
                qsizetype end = std::min(start + length, candidate.size());
                if (end < candidate.size() && candidate[end - 1].isHighSurrogate()) {
                    ++end; // a character is not cut in two
                }
                addSpellingsOf(candidate.mid(start, end - start), compiled->spellings);
                start = end;
            }
        }
        _compiled = std::move(compiled);
    }
    return *this;
}

EngineSecrets &EngineSecrets::addAll(const EngineSecrets &other)
{
    for (const QString &value : other._values) {
        add(value);
    }
    return *this;
}

QString EngineSecrets::redact(const QString &text) const
{
    Cut none;
    return redactValues(text, _compiled.get(), none);
}

QString redactSingBoxOutput(const QString &text, const EngineSecrets &secrets)
{
    Cut none;
    return redactOutput(text, secrets.compiled(), none);
}

QString engineOutputCause(const ProcessResult &result, const EngineSecrets &secrets)
{
    return redactSingBoxOutput(WindowsTools::outputCause(result), secrets);
}

void appendEngineLauncherLog(const QString &path, const ProcessResult &result, const EngineSecrets &secrets)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return;
    }
    for (const auto &[prefix, bytes] :
         {std::pair{QStringLiteral("[stdout] "), result.standardOutput},
          std::pair{QStringLiteral("[stderr] "), result.standardError}}) {
        // Redacted as a whole first: a credential field may span a line break.
        const QString redacted = redactSingBoxOutput(QString::fromUtf8(bytes), secrets);
        for (QString line : redacted.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line.endsWith(QLatin1Char('\r'))) {
                line.chop(1);
            }
            if (!line.isEmpty()) {
                file.write((prefix + line + QLatin1Char('\n')).toUtf8());
            }
        }
    }
    file.flush();
}

namespace {

// A block of the log read at a time, and how much of what follows a block is redacted
// with it: more than any spelling of a value, or a credential field, can stretch
// past the block's end. A line longer than that keeps the block open until it ends.
constexpr qint64 kLogBlockBytes = 768 << 10;
constexpr qsizetype kLogOverlap = 64 * 1024;
// A text with no line break this long is cut inside a line; a log that cannot be cut
// even then is removed rather than held whole.
constexpr qsizetype kLongestLine = 4 << 20;

// Where a block may end: after a line break at least kLogOverlap characters before
// `end`, else, in a line too long, inside it, never inside a character or a "\r\n".
qsizetype blockCut(const QString &window, qsizetype end)
{
    const qsizetype latest = end - kLogOverlap;
    if (latest <= 0) {
        return -1;
    }
    const qsizetype lineBreak = window.lastIndexOf(u'\n', latest - 1);
    if (lineBreak >= 0) {
        return lineBreak + 1;
    }
    if (window.size() < kLongestLine) {
        return -1;
    }
    qsizetype cut = latest;
    while (cut > 0 && (window[cut].isLowSurrogate() || (window[cut] == u'\n' && window[cut - 1] == u'\r'))) {
        --cut;
    }
    return cut > 0 ? cut : -1;
}

// How many of `bytes` end before a UTF-8 character the end of `bytes` cuts.
qsizetype completeCharacters(const QByteArray &bytes)
{
    for (qsizetype back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const uchar byte = uchar(bytes[bytes.size() - back]);
        if ((byte & 0xc0) == 0x80) {
            continue;
        }
        const qsizetype length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        return length > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();
}

// The content of a log that could not be redacted goes: the file when it can be
// removed, else what it holds.
bool discardLog(const QString &path)
{
    if (QFile::remove(path) || !QFileInfo::exists(path)) {
        return true;
    }
    QFile emptied(path);
    return emptied.open(QIODevice::WriteOnly | QIODevice::Truncate) && emptied.size() == 0;
}

std::optional<QString> redactEngineLogFrom(QIODevice &log, const QString &path, const EngineSecrets &secrets)
{
    // Written beside the log under a name of its own, which the next start knows as a
    // redaction a crash cut off; it replaces the log when done. Not synced to disk: a
    // log lost in a power cut loses nothing that was worth keeping, and the redacted
    // text, not the old one, is what a rename leaves.
    QFile rewritten(path + QStringLiteral(".redacting"));
    bool changed = false;
    bool written = true;
    const char *failure = nullptr;
    const auto write = [&](QStringView redacted, QStringView original) {
        changed = changed || redacted != original;
        if (written && !rewritten.isOpen()) {
            written = rewritten.open(QIODevice::WriteOnly | QIODevice::Truncate);
        }
        const QByteArray bytes = redacted.toUtf8();
        written = written && rewritten.write(bytes) == bytes.size();
    };
    QByteArray unread; // the bytes of a character the last block cut, if any
    QString window;    // read and not yet written
    qsizetype retryAt = 0;
    for (;;) {
        // Sized to what is left: a short log gets a buffer of its own size.
        const QByteArray block = log.read(std::clamp<qint64>(log.size() - log.pos(), 1, kLogBlockBytes));
        if (block.isEmpty() && log.size() > log.pos()) {
            failure = "read_failed"; // nothing read, and more to read: it never comes
            break;
        }
        unread += block;
        const bool atEnd = log.atEnd() || log.size() <= log.pos();
        // Decoded as the whole file would be: a block ends before a character it cuts.
        const qsizetype whole = atEnd ? unread.size() : completeCharacters(unread);
        window += QString::fromUtf8(unread.constData(), whole);
        unread.remove(0, whole);
        EngineRedactionWork &work = engineRedactionWork();
        work.longestWindow = std::max(work.longestWindow, window.size());
        if (atEnd) {
            Cut none;
            const QString redacted = redactOutput(window, secrets.compiled(), none);
            if (!rewritten.isOpen() && redacted == window) {
                break; // read in one block and nothing to redact: no file is made
            }
            write(redacted, window);
            break;
        }
        // Redacted up to a line's end past the cut, so that a value or a field
        // across the cut is seen whole; a block ends at the cut only when nothing
        // redacted stretches across it, else it grows.
        const qsizetype lastLine = window.lastIndexOf(u'\n');
        const qsizetype end = lastLine >= 0 && window.size() < kLongestLine ? lastLine + 1 : window.size();
        qsizetype at = blockCut(window, end);
        if (at < 0 || window.size() < retryAt) {
            continue;
        }
        // A value wrapped over lines may stretch across the cut: the line ends before
        // it are tried, a few, before the block grows.
        Cut cut{at};
        QString redacted = redactOutput(window.left(end), secrets.compiled(), cut);
        for (int earlier = 0; cut.crossed && earlier < 3; ++earlier) {
            const qsizetype lineBreak = at > 1 ? window.lastIndexOf(u'\n', at - 2) : -1;
            if (lineBreak < 0) {
                break;
            }
            at = lineBreak + 1;
            cut = Cut{at};
            redacted = redactOutput(window.left(end), secrets.compiled(), cut);
        }
        if (cut.crossed && window.size() >= kLongestLine) {
            failure = "uncuttable"; // read whole, it would hold the whole log at once
            break;
        }
        if (cut.crossed) {
            // Tried again once it doubled (the work stays linear), or at the longest.
            retryAt = std::min(2 * window.size(), kLongestLine);
            continue;
        }
        retryAt = 0;
        write(QStringView(redacted).left(cut.at), QStringView(window).left(at));
        window.remove(0, at);
        if (!written) {
            break;
        }
    }
    log.close();
    if (rewritten.isOpen()) {
        written = rewritten.flush() && written;
        rewritten.close();
    }
    if (!failure && !written) {
        failure = "write_failed";
    }
    if (!failure && changed) {
        // On Windows a rename does not replace a file: the log goes first.
        if (!QFile::remove(path)) {
            failure = "replace_failed";
        } else if (!rewritten.rename(path)) {
            failure = "rename_failed";
        }
    }
    if (!failure && !changed) {
        rewritten.remove();
    }
    std::optional<QString> outcome;
    if (failure) {
        // A log that cannot be written again redacted goes, whatever was read of it.
        rewritten.remove();
        outcome = QStringLiteral("%1 file=%2 reason=%3")
                      .arg(discardLog(path) ? QStringLiteral("engine_log_removed") : QStringLiteral("engine_log_not_removed"),
                           QFileInfo(path).fileName(), QString::fromLatin1(failure));
    }
    return outcome;
}

} // namespace

std::optional<QString> redactEngineLog(const QString &path, const EngineSecrets &secrets)
{
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return redactEngineLogFrom(log, path, secrets);
}

std::optional<QString> redactEngineLog(QIODevice &log, const QString &path, const EngineSecrets &secrets)
{
    return redactEngineLogFrom(log, path, secrets);
}

namespace {

// The redactions started and not yet ended, by their engine log.
struct RunningRedactions {
    QMutex mutex;
    QWaitCondition ended;
    QStringList logs;
    int running = 0;
};

RunningRedactions &runningRedactions()
{
    static RunningRedactions redactions;
    return redactions;
}

} // namespace

bool markEngineLogRedaction(const QString &engineLog)
{
    QFile mark(engineLog + QStringLiteral(".redacting"));
    return mark.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

void redactEngineRunInBackground(std::optional<QString> launcherLog, ProcessResult output,
                                 std::optional<QString> engineLog, EngineSecrets secrets,
                                 std::function<void()> afterwards, std::function<void(const QString &)> report)
{

    RunningRedactions &redactions = runningRedactions();
    {
        QMutexLocker lock(&redactions.mutex);
        ++redactions.running;
        if (engineLog) {
            redactions.logs.append(*engineLog);
        }
    }
    QThreadPool::globalInstance()->start([launcherLog = std::move(launcherLog), output = std::move(output),
                                          engineLog = std::move(engineLog), secrets = std::move(secrets),
                                          afterwards = std::move(afterwards), report = std::move(report)] {
        if (launcherLog) {
            appendEngineLauncherLog(*launcherLog, output, secrets);
        }
        if (engineLog) {
            const std::optional<QString> line = redactEngineLog(*engineLog, secrets);
            // The application outlives the pool's work: its end waits for it.
            if (line && report && QCoreApplication::instance()) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [report, line = *line] { report(line); }, Qt::QueuedConnection);
            }
        }
        if (afterwards) {
            afterwards();
        }
        RunningRedactions &redactions = runningRedactions();
        QMutexLocker lock(&redactions.mutex);
        if (engineLog) {
            redactions.logs.removeOne(*engineLog);
        }
        if (--redactions.running == 0) {
            redactions.ended.wakeAll();
        }
    });
}

bool isEngineLogRedactionRunning(const QString &engineLog)
{
    RunningRedactions &redactions = runningRedactions();
    QMutexLocker lock(&redactions.mutex);
    return redactions.logs.contains(engineLog, Qt::CaseInsensitive);
}

void finishEngineLogRedactions()
{
    RunningRedactions &redactions = runningRedactions();
    QMutexLocker lock(&redactions.mutex);
    while (redactions.running > 0) {
        redactions.ended.wait(&redactions.mutex);
    }
}

} // namespace tovra
