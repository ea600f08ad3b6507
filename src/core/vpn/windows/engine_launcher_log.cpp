#include "core/vpn/windows/engine_launcher_log.h"

#include <nlohmann/json.hpp>

#include <QFile>

#include <algorithm>

namespace tovra {

namespace {

const QString kMarker = QStringLiteral("<redacted>");

// What an output may put inside a long value it wraps: a line break and the next
// line's indent.
const QString kGap = QStringLiteral("(?:\\r?\\n[ \\t]*)?");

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

// One character of a value as the output may spell it: as it is (in either letter
// case unless `exactCase`), percent-encoded, as JSON "\u" escapes, escaped once or
// more, and, in Base64 text, in the other of the two alphabets.
QString characterPattern(char32_t c, bool base64Text, bool exactCase)
{
    const QString raw = QString::fromUcs4(&c, 1);
    QStringList forms{exactCase ? QRegularExpression::escape(raw) : caseless(QRegularExpression::escape(raw))};
    QString percent;
    for (const char byte : raw.toUtf8()) {
        percent += QLatin1Char('%') + hexDigits(uchar(byte), 2);
    }
    forms << caseless(percent);
    QString unicode;
    for (const QChar unit : raw) {
        unicode += QStringLiteral("\\\\+u") + hexDigits(unit.unicode(), 4);
    }
    forms << caseless(unicode);
    switch (c) {
    case U'"':
    case U'/':
    case U'\'':
        forms << QStringLiteral("\\\\+") + QRegularExpression::escape(raw);
        break;
    case U'\\':
        forms << QStringLiteral("\\\\+");
        break;
    case U'\n':
        forms << QStringLiteral("\\\\+n");
        break;
    case U'\r':
        forms << QStringLiteral("\\\\+r");
        break;
    case U'\t':
        forms << QStringLiteral("\\\\+t");
        break;
    case U'\b':
        forms << QStringLiteral("\\\\+b");
        break;
    case U'\f':
        forms << QStringLiteral("\\\\+f");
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
                forms << QRegularExpression::escape(QString::fromUcs4(&to, 1))
                      << caseless(QLatin1Char('%') + hexDigits(uint(to), 2));
            }
        }
    }
    return QStringLiteral("(?:") + forms.join(QLatin1Char('|')) + QLatin1Char(')');
}

// A whole value: its characters in any of their spellings, with a line break
// anywhere. A Base64 text may lose its padding, a UUID its dashes.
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
        if ((uuid && characters[i] == U'-') || i >= characters.size() - padding) {
            part += QLatin1Char('?');
        }
        parts << part;
    }
    return parts.join(kGap);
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

EngineSecrets &EngineSecrets::add(const QString &value)
{
    for (const QString &candidate : {value, value.trimmed()}) {
        if (candidate.size() < kMinimumLength || _values.contains(candidate)
            || kMarker.contains(candidate, Qt::CaseInsensitive)) {
            continue;
        }
        _values.append(candidate);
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
        // alignments: the characters that only the value's bits make.
        QStringList base64;
        const QByteArray utf8 = candidate.toUtf8();
        for (int offset = 0; offset < 3; ++offset) {
            const QByteArray encoded = (QByteArray(offset, '\0') + utf8).toBase64();
            const qsizetype first = (8 * offset + 5) / 6;
            const qsizetype end = 8 * (offset + utf8.size()) / 6;
            const QString core = QString::fromLatin1(encoded.mid(first, end - first));
            // Base64 keeps its letter case; a short run of it is found by chance.
            if (core.size() >= 6 && !kMarker.contains(core)) {
                base64 << valuePattern(core, true, false, true);
            }
        }
        // Copied on write: secrets handed on keep the spellings they had.
        auto spellings = std::make_shared<QList<Spelling>>(*_spellings);
        for (const auto &[forms, base64Run] : {std::pair{plain, false}, std::pair{base64, true}}) {
            if (!forms.isEmpty()) {
                spellings->append({QRegularExpression(QStringLiteral("(?:") + forms.join(QStringLiteral(")|(?:"))
                                                      + QLatin1Char(')')),
                                   base64Run, candidate.size()});
            }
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
    for (const Spelling &spelling : *_spellings) {
        QString next;
        qsizetype kept = 0; // out up to here is in next, a marker last
        for (auto it = spelling.pattern.globalMatch(out); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            if (match.capturedLength() == 0) {
                continue;
            }
            qsizetype start = match.capturedStart();
            qsizetype end = match.capturedEnd();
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
            next += kMarker;
            kept = end;
        }
        if (kept > 0) {
            next += QStringView(out).mid(kept);
            out = std::move(next);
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

} // namespace tovra
