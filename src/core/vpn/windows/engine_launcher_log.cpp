#include "core/vpn/windows/engine_launcher_log.h"

#include "platform/windows_tools.h"

#include <nlohmann/json.hpp>

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace tovra {

namespace {

const QString kMarker = QStringLiteral("<redacted>");

bool isBase64Character(QChar c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'/'
        || c == u'-' || c == u'_';
}

QString hexDigits(uint value, int width)
{
    return QStringLiteral("%1").arg(value, width, 16, QLatin1Char('0'));
}

QString caseless(const QString &pattern)
{
    return QStringLiteral("(?i:") + pattern + QLatin1Char(')');
}

// One or more backslashes, then what they escape.
QString escaped(const QString &characters)
{
    return QStringLiteral("\\\\+") + QRegularExpression::escape(characters);
}

// A byte percent-encoded, once or again ("%22", "%2522").
QString percentByte(uint byte)
{
    return caseless(QStringLiteral("%(?:25)*") + hexDigits(byte, 2));
}

// One character of a value as the output may spell it: as it is (in either letter
// case unless `exactCase`), percent-encoded, as JSON "\u" escapes, escaped once or
// more, and, in Base64 text, in the other of the two alphabets.
QString characterPattern(char32_t c, bool base64Text, bool exactCase)
{
    const QString raw = QString::fromUcs4(&c, 1);
    QStringList forms{exactCase ? QRegularExpression::escape(raw) : caseless(QRegularExpression::escape(raw))};
    QStringList percent;
    for (const char byte : raw.toUtf8()) {
        percent << percentByte(uchar(byte));
    }
    forms << percent.join(QString());
    QStringList unicode;
    for (const QChar unit : raw) {
        unicode << caseless(escaped(QStringLiteral("u") + hexDigits(unit.unicode(), 4)));
    }
    forms << unicode.join(QString());
    switch (c) {
    case U'"':
    case U'/':
    case U'\'':
        forms << escaped(raw);
        break;
    case U'\\':
        forms << QStringLiteral("\\\\+");
        break;
    case U'\n':
        forms << escaped(QStringLiteral("n"));
        break;
    case U'\r':
        forms << escaped(QStringLiteral("r"));
        break;
    case U'\t':
        forms << escaped(QStringLiteral("t"));
        break;
    case U'\b':
        forms << escaped(QStringLiteral("b"));
        break;
    case U'\f':
        forms << escaped(QStringLiteral("f"));
        break;
    case U' ':
        forms << QStringLiteral("\\+"); // a form's space
        break;
    default:
        break;
    }
    if (base64Text) {
        const std::pair<char32_t, char32_t> alphabets[] = {{U'+', U'-'}, {U'-', U'+'}, {U'/', U'_'}, {U'_', U'/'}};
        for (const auto &[from, to] : alphabets) {
            if (c == from) {
                forms << QRegularExpression::escape(QString::fromUcs4(&to, 1)) << percentByte(uint(to));
            }
        }
    }
    return QStringLiteral("(?:") + forms.join(QLatin1Char('|')) + QLatin1Char(')');
}

// A whole value: its characters in any of their spellings. A Base64 text may lose
// its padding, a UUID its dashes; line breaks are gone from the text it is looked
// for in (see LineJoinedText).
QString valuePattern(const QString &value, bool base64Text, bool uuid, bool exactCase = false)
{
    const QList<uint> characters = value.toUcs4();
    qsizetype padding = 0;
    while (base64Text && padding < characters.size() && characters[characters.size() - 1 - padding] == U'=') {
        ++padding;
    }
    QStringList parts;
    for (qsizetype i = 0; i < characters.size(); ++i) {
        QString part = characterPattern(characters[i], base64Text, exactCase);
        // A line break of the value's own, or a blank the wrap took with it.
        if ((uuid && characters[i] == U'-') || i >= characters.size() - padding || characters[i] == U'\n'
            || characters[i] == U'\r' || characters[i] == U' ' || characters[i] == U'\t') {
            part += QLatin1Char('?');
        }
        parts << part;
    }
    return parts.join(QString());
}

// A text with its line breaks and the indents after them taken out, and where
// each of its characters stands in the text it came from. An output wrapped at a
// width cuts a value, or one of its escapes, wherever the width ends: the value is
// looked for here, and what it took is replaced in the text as it is.
struct LineJoinedText {
    explicit LineJoinedText(const QString &text)
    {
        joined.reserve(text.size());
        origin.reserve(text.size() + 1);
        for (qsizetype i = 0; i < text.size();) {
            const bool lineBreak = text[i] == u'\n' || (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n');
            if (!lineBreak) {
                joined += text[i];
                origin << i++;
                continue;
            }
            i += text[i] == u'\r' ? 2 : 1;
            while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) {
                ++i;
            }
        }
        origin << text.size();
    }

    // Where [start, end) of the joined text is in the original: from its first
    // character to just after its last.
    qsizetype originalStart(qsizetype start) const { return origin[start]; }
    qsizetype originalEnd(qsizetype end) const { return end == 0 ? 0 : origin[end - 1] + 1; }

    QString joined;
    QList<qsizetype> origin;
};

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
QString redactByKey(const QString &text)
{
    static const QString key = QStringLiteral(
        R"((?<![A-Za-z0-9])(?:uuid|password|private[_-]?key|pre[_-]?shared[_-]?key|auth(?:[_-]?str)?|short[_-]?id|public[_-]?key)(?![A-Za-z0-9]))");
    // A bare value ends where a quote, a blank or a separator starts, or another key.
    static const QString bare = QStringLiteral(R"([^\s"',;}\])&\\]+?(?=[\s"',;}\])&\\]|\z|%1))").arg(key);
    static const QRegularExpression fields(
        QStringLiteral(R"((?<head>%1)"
                       R"(\\?["']?(?:\s*[:=]\s*|\s+(?=\\?["'][^"'\n]*["'](?!\s*[:=])))))"
                       R"((?:(?:(?<escaped>\\["'])(?:(?!\k<escaped>)[^\n])*(?:\k<escaped>)?)"
                       R"(|(?<quote>["'])(?:(?!\k<quote>)[^\\\n]|\\.)*\k<quote>?))"
                       R"((?:[ \t]*[:=][ \t]*(?:\\"(?:(?!\\")[^\n])*(?:\\")?|\\'(?:(?!\\')[^\n])*(?:\\')?)"
                       R"(|"(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?|%2))*)"
                       R"(|%2))")
            .arg(key, bare),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression uuids(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
        QRegularExpression::CaseInsensitiveOption);
    // WireGuard keys (43 Base64 characters and "=") and REALITY keys (43 Base64url).
    static const QRegularExpression keys(QStringLiteral("[A-Za-z0-9+/_-]{43}=?"));
    QString out = text;
    out.replace(fields, QStringLiteral("\\1\\2\\3<redacted>\\2\\3"));
    out.replace(uuids, kMarker);
    out.replace(keys, kMarker);
    return out;
}

} // namespace

EngineSecrets EngineSecrets::ofConfiguration(const QString &text)
{
    EngineSecrets secrets;
    if (text.trimmed().startsWith(QLatin1Char('{'))) {
        const nlohmann::ordered_json json = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
        if (!json.is_discarded()) {
            collectJson(json, false, secrets);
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

QList<EngineSecrets::Spelling> EngineSecrets::_spellingsOf(const QString &candidate, qsizetype valueLength)
{
    const bool uuid = isUuid(candidate);
    const QByteArray bytes = uuid ? QByteArray() : base64Bytes(candidate);
    QString stripped = candidate;
    while (!bytes.isEmpty() && stripped.endsWith(QLatin1Char('='))) {
        stripped.chop(1);
    }
    // A spelling that the marker itself holds would be redacted without end. Only
    // the value as it is, without its optional padding, can be: the other forms
    // hold characters the marker has not.
    QStringList plain;
    if (!kMarker.contains(stripped, Qt::CaseInsensitive)) {
        plain << valuePattern(candidate, !bytes.isEmpty(), uuid);
    }
    // The value's bytes as hex: a UUID without dashes is its raw spelling already.
    if (bytes.size() >= 16) {
        plain << valuePattern(QString::fromLatin1(bytes.toHex()), false, false);
    }
    // As Base64, standing alone or inside a longer run at any of the three
    // alignments: the characters that only the value's bits make. So are the
    // bytes a key or a UUID stands for (a key's at the first alignment is the
    // key itself).
    QStringList base64;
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
                base64 << valuePattern(core, true, false, true);
            }
        }
    }
    // One pattern a form: the forms of a long key together pass the size a pattern
    // may have.
    QList<Spelling> spellings;
    for (const auto &[forms, base64Run] : {std::pair{plain, false}, std::pair{base64, true}}) {
        for (const QString &form : forms) {
            QRegularExpression pattern(form);
            if (!pattern.isValid()) {
                throw std::logic_error("unusable redaction pattern: " + pattern.errorString().toStdString());
            }
            spellings.append({std::move(pattern), base64Run, valueLength});
        }
    }
    return spellings;
}

EngineSecrets &EngineSecrets::add(const QString &value)
{
    for (const QString &candidate : {value, value.trimmed()}) {
        if (candidate.size() < kMinimumLength || _values.contains(candidate)
            || kMarker.contains(candidate, Qt::CaseInsensitive)) {
            continue;
        }
        _values.append(candidate);
        // Copied on write: secrets handed on keep the spellings they had.
        auto spellings = std::make_shared<QList<Spelling>>(*_spellings);
        // The patterns of a value longer than kLongestPiece would pass the size a
        // pattern may have: it goes in pieces of about equal length, each in every
        // spelling, and the markers of pieces next to each other become one.
        const qsizetype pieces = (candidate.size() + kLongestPiece - 1) / kLongestPiece;
        const qsizetype length = (candidate.size() + pieces - 1) / pieces;
        for (qsizetype start = 0; start < candidate.size();) {
            qsizetype end = std::min(start + length, candidate.size());
            if (end < candidate.size() && candidate[end - 1].isHighSurrogate()) {
                ++end; // a character is not cut in two
            }
            spellings->append(_spellingsOf(candidate.mid(start, end - start), candidate.size()));
            start = end;
        }
        // Longer values first: a value inside another ("hunter2" in "hunter2secret")
        // would otherwise leave the rest of the longer one behind.
        std::stable_sort(spellings->begin(), spellings->end(),
                         [](const Spelling &a, const Spelling &b) { return a.valueLength > b.valueLength; });
        _spellings = std::move(spellings);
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
    QString out = text;
    std::optional<LineJoinedText> joined; // of out, made again once out changes
    for (const Spelling &spelling : *_spellings) {
        if (!joined) {
            joined.emplace(out);
        }
        const LineJoinedText &view = *joined;
        QString next;
        qsizetype kept = 0; // out up to here is in next, a marker last
        for (auto it = spelling.pattern.globalMatch(view.joined); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            if (match.capturedLength() == 0) {
                continue;
            }
            qsizetype start = view.originalStart(match.capturedStart());
            qsizetype end = view.originalEnd(match.capturedEnd());
            if (spelling.base64Run) {
                while (start > kept && isBase64Character(out[start - 1])) {
                    --start;
                }
                while (end < out.size() && isBase64Character(out[end])) {
                    ++end;
                }
                while (end < out.size() && out[end] == u'=') {
                    ++end;
                }
            }
            if (kept > 0 && start <= kept) {
                // Within or right after what the last marker took: one marker for both.
                kept = std::max(kept, end);
                continue;
            }
            next += QStringView(out).mid(kept, start - kept);
            // Right after a marker (a piece of the same long value, say): one marker.
            if (!next.endsWith(kMarker)) {
                next += kMarker;
            }
            kept = end;
        }
        if (kept > 0) {
            next += QStringView(out).mid(kept);
            out = std::move(next);
            joined.reset();
        }
    }
    return out;
}

QString redactSingBoxOutput(const QString &text, const EngineSecrets &secrets)
{
    // The values the client wrote go first, in whatever spelling: the key rules
    // below would otherwise cut them into pieces they no longer know. A redacted
    // Base64 run can bring a key into view that ran into it before: the passes go
    // on until they change nothing, so that redacting again changes nothing.
    QString out = text;
    for (int pass = 0; pass < 16; ++pass) {
        QString next = redactByKey(secrets.redact(out));
        if (next == out) {
            break;
        }
        out = std::move(next);
    }
    return out;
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

void redactEngineLog(const QString &path, const EngineSecrets &secrets)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    const QString redacted = redactSingBoxOutput(text, secrets);
    if (redacted == text) {
        return;
    }
    QSaveFile rewritten(path);
    const QByteArray bytes = redacted.toUtf8();
    // Flushed and checked before the commit: a commit may report success after a
    // failed flush of a small buffered write.
    if (!rewritten.open(QIODevice::WriteOnly) || rewritten.write(bytes) != bytes.size() || !rewritten.flush()
        || !rewritten.commit()) {
        QFile::remove(path);
    }
}

} // namespace tovra
