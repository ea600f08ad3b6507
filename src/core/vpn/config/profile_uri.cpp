/*
 * Splits a profile URI into its parts, writes the parts back as text, and supplies the escaping
 * both directions share. Parsing passes one shrinking view through a chain of steps, and each step
 * checks its part, copies it into the result and cuts it off, so the order of the steps matters.
 * User information, path and fragment are stored still escaped, while host and query are stored
 * decoded and escaped again on output. Text that breaks the syntax ends the parse with
 * ProfileUriParseError; the decoder itself reports failure by returning nothing.
 */
#include "core/vpn/config/profile_uri.h"

#include <QHostAddress>
#include <QStringDecoder>

#include <algorithm>

namespace tovra {

namespace {

bool isAlpha(char16_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool isHex(char16_t c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char16_t c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char16_t c)
{
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}
// "%" is in none of these sets: requireComponent handles it as an escape, and percentEncode
// therefore escapes a literal one.
bool isPchar(char16_t c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }
// Leaves out "&", "=" and "+", which separate pairs or stand for a blank in a query, so formEncode
// escapes them inside names and values.
bool isFormSafe(char16_t c)
{
    return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*'
        || c == '\'' || c == '(' || c == ')';
}

// Works on the UTF-8 bytes, not the characters: "é" is C3 A9 and becomes "%C3%A9". `keep` is asked
// about ASCII bytes alone; the rest are always escaped. Text that is already escaped gets escaped
// again, "%41" turning into "%2541".
template <typename Keep>
QString percentEncode(const QString &text, Keep keep)
{
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    const QByteArray utf8 = text.toUtf8();
    out.reserve(utf8.size());
    for (const char ch : utf8) {
        // Where char is signed, a byte from 0x80 up would be negative, pass the ASCII test below
        // and give a bad index into `hex`.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x80 && keep(char16_t(byte))) {
            out.append(QChar(byte));
        } else {
            out.append(QLatin1Char('%'));
            out.append(QLatin1Char(hex[byte >> 4]));
            out.append(QLatin1Char(hex[byte & 0x0f]));
        }
    }
    return out;
}

// Every character is allowed by `allowed` or starts a well-formed percent-escape.
template <typename Allowed>
void requireComponent(QStringView text, Allowed allowed, const char *what)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == '%') {
            // Two digits must follow: in "%4" the size is 2 and i + 2 is 2, so it throws, while
            // "%41" with size 3 passes.
            if (i + 2 >= text.size()) {
                throw ProfileUriParseError(std::string("bad percent-escape in the ") + what);
            }
            if (!isHex(text[i + 1].unicode()) || !isHex(text[i + 2].unicode())) {
                throw ProfileUriParseError(std::string("bad percent-escape in the ") + what);
            }
            // Steps over the two digits; the loop's own increment then passes the last of them.
            i += 2;
        } else if (!allowed(c)) {
            throw ProfileUriParseError(std::string("character not allowed in the ") + what);
        }
    }
}

// Expects a character that isHex accepted; for others the result means nothing.
int hexValue(char16_t c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

} // namespace

namespace profile_uri_encoding {

QString encodeUserInfo(const QString &text)
{
    // ":" stays, so a "name:password" pair keeps its separator. "@" is escaped, since a raw one
    // would end the user information.
    return percentEncode(text, [](char16_t c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
}

QString encodeHost(const QString &host)
{
    // A ":" marks an IPv6 literal, which goes out in brackets with its case and characters
    // untouched. The parser refuses host names holding ":", so a parsed name cannot end up here.
    if (host.contains(QLatin1Char(':'))) {
        return QLatin1Char('[') + host + QLatin1Char(']');
    }
    return percentEncode(host.toLower(), [](char16_t c) { return isUnreserved(c) || isSubDelim(c); });
}

QString formEncode(const QString &text)
{
    // Blanks pass through this step unescaped and become "+" in the next. By then a literal "+" is
    // already "%2B", so the two stay apart: "a+b c" gives "a%2Bb+c".
    QString out = percentEncode(text, [](char16_t c) { return isFormSafe(c) || c == ' '; });
    out.replace(QLatin1Char(' '), QLatin1Char('+'));
    return out;
}

QString encodeFragment(const QString &text)
{
    return percentEncode(text, [](char16_t c) { return isPchar(c) || c == '/' || c == '?'; });
}

// Returns nothing for a broken escape or for bytes that are not UTF-8. `plusIsBlank` is for query
// text; elsewhere "+" is an ordinary character.
std::optional<QString> decode(const QString &text, bool plusIsBlank)
{
    // The bytes are gathered first and decoded together, because one character may span several
    // escapes, as "%C3%A9" does.
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1].unicode()) || !isHex(text[i + 2].unicode())) {
                return std::nullopt;
            }
            bytes.append(char(hexValue(text[i + 1].unicode()) * 16 + hexValue(text[i + 2].unicode())));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            bytes.append(' ');
        } else {
            bytes.append(QString(text[i]).toUtf8());
        }
    }
    // Stateless makes a sequence cut off at the end of the input an error instead of being held
    // for a further call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Assigning to a QString is what runs the conversion, so hasError() has to be asked after it.
    QString decoded = utf8.decode(bytes);
    if (utf8.hasError()) {
        return std::nullopt;
    }
    return decoded;
}

} // namespace profile_uri_encoding

namespace {

// Gives the text's size when no delimiter occurs, so callers can compare against it without a
// special case.
qsizetype firstDelimiter(QStringView text)
{
    qsizetype at = text.size();
    for (const char16_t d : {u'/', u'?', u'#'}) {
        const qsizetype i = text.indexOf(QChar(d));
        if (i >= 0 && i < at)
            at = i;
    }
    return at;
}

// scheme ":" — only when what comes before the first ":" is a scheme.
void takeScheme(QStringView &rest, ProfileUri &uri)
{
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    // A ":" behind a delimiter belongs to a later part: in "//host:80/x" the first "/" is at 0 and
    // the colon at 6, so there is no scheme. "host:80" on its own does read as scheme "host".
    if (colon > 0 && colon < firstDelimiter(rest)) {
        const QStringView scheme = rest.first(colon);
        // The first character must be a letter, and colon > 0 guarantees there is one. The scheme
        // is stored in the case it was written.
        bool valid = isAlpha(scheme[0].unicode());
        for (const QChar c : scheme) {
            const char16_t u = c.unicode();
            valid = valid && (isAlpha(u) || isDigit(u) || u == '+' || u == '-' || u == '.');
        }
        if (!valid) {
            throw ProfileUriParseError("invalid scheme");
        }
        uri.scheme = scheme.toString();
        rest = rest.sliced(colon + 1);
    } else if (colon == 0) {
        throw ProfileUriParseError("missing scheme");
    }
}

bool isQueryOrFragmentChar(char16_t c) { return isPchar(c) || c == '/' || c == '?'; }

void takeFragment(QStringView &rest, ProfileUri &uri)
{
    const qsizetype hash = rest.indexOf(QLatin1Char('#'));
    if (hash < 0)
        return;
    // Cut at the first "#"; a second one fails the check, as "#" is not allowed inside. An empty
    // fragment is still set, so a trailing "#" survives toString().
    const QStringView fragment = rest.sliced(hash + 1);
    requireComponent(fragment, isQueryOrFragmentChar, "fragment");
    uri.fragment = fragment.toString();
    rest = rest.first(hash);
}

void takeQuery(QStringView &rest, ProfileUri &uri)
{
    const qsizetype question = rest.indexOf(QLatin1Char('?'));
    if (question < 0)
        return;
    const QStringView query = rest.sliced(question + 1);
    requireComponent(query, isQueryOrFragmentChar, "query");
    // Set even for a bare "?", which leaves no pairs but is still written back.
    uri.hasQuery = true;
    if (!query.isEmpty()) {
        // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its value.
        // Empty pairs are dropped: "a=1&&b=2" gives two.
        for (const QStringView pair : query.split(QLatin1Char('&'))) {
            if (pair.isEmpty())
                continue;
            // The first "=" divides the pair, so "k=a=b" is name "k" with value "a=b". Without one
            // the value is empty.
            const qsizetype eq = pair.indexOf(QLatin1Char('='));
            const QString name = (eq < 0 ? pair : pair.first(eq)).toString();
            const QString value = eq < 0 ? QString() : pair.sliced(eq + 1).toString();
            // The escapes were checked above, so decoding can fail just on bytes that are not
            // UTF-8; such a name or value is kept as written instead of failing the parse.
            uri.query.append({profile_uri_encoding::decode(name, true).value_or(name),
                              profile_uri_encoding::decode(value, true).value_or(value)});
        }
    }
    rest = rest.first(question);
}

// The host of an authority, and what follows its ":" (empty without one).
struct HostAndPortText {
    QString host;
    // Points into the text being parsed, so it must be read before that text goes away.
    QStringView portText;
};

// "[" IPv6 "]" [":" port]
HostAndPortText parseBracketedHost(QStringView authority)
{
    const qsizetype close = authority.indexOf(QLatin1Char(']'));
    if (close < 0) {
        throw ProfileUriParseError("unclosed IPv6 host");
    }
    // For "[::1]" the bracket closes at 4, and the three characters from 1 are "::1".
    const QString literal = authority.sliced(1, close - 1).toString();
    QHostAddress address;
    bool hexOnly = !literal.isEmpty();
    for (const QChar c : literal) {
        hexOnly = hexOnly && (isHex(c.unicode()) || c == QLatin1Char(':') || c == QLatin1Char('.'));
    }
    if (!hexOnly || !address.setAddress(literal) || address.protocol() != QAbstractSocket::IPv6Protocol) {
        throw ProfileUriParseError("invalid IPv6 host");
    }
    HostAndPortText result{literal.toLower(), {}};
    const QStringView after = authority.sliced(close + 1);
    if (!after.isEmpty()) {
        if (!after.startsWith(QLatin1Char(':'))) {
            throw ProfileUriParseError("text after the IPv6 host");
        }
        result.portText = after.sliced(1);
    }
    return result;
}

// reg-name [":" port]
HostAndPortText parseRegisteredHost(QStringView authority)
{
    // The first ":" starts the port, so an IPv6 address without brackets fails later: "::1" leaves
    // ":1" as its port text. An empty host is accepted.
    const qsizetype portColon = authority.indexOf(QLatin1Char(':'));
    const QStringView host = portColon < 0 ? authority : authority.first(portColon);
    requireComponent(host, [](char16_t c) { return isUnreserved(c) || isSubDelim(c); }, "host");
    // An escape can hide a character the check above refuses, "a%3Ab" being "a:b", so the decoded
    // text is examined again below.
    const std::optional<QString> decoded = profile_uri_encoding::decode(host.toString(), false);
    if (!decoded) {
        throw ProfileUriParseError("host is not UTF-8");
    }
    // A ":" or bracket here would be written back as an IPv6 host; no host
    // name holds blanks or control characters, and the host reaches lookups
    // and scripts.
    if (std::any_of(decoded->begin(), decoded->end(), [](QChar c) {
            return c == QLatin1Char(':') || c == QLatin1Char('[') || c == QLatin1Char(']') || c.isSpace()
                || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
        })) {
        throw ProfileUriParseError("invalid host");
    }
    return {decoded->toLower(), portColon < 0 ? QStringView() : authority.sliced(portColon + 1)};
}

// An empty port text (no ":" or nothing after it) is no port.
std::optional<int> parsePort(QStringView portText)
{
    if (portText.isEmpty())
        return std::nullopt;
    // Five digits at most keep the sum below 100000, far from overflowing an int. Leading zeros
    // count: "00080" is 80, "000080" is refused.
    if (portText.size() > 5) {
        throw ProfileUriParseError("port out of range");
    }
    int port = 0;
    for (const QChar c : portText) {
        if (!isDigit(c.unicode())) {
            throw ProfileUriParseError("invalid port");
        }
        port = port * 10 + (c.unicode() - '0');
    }
    if (port > 65535) {
        throw ProfileUriParseError("port out of range");
    }
    return port;
}

// "//" [userinfo "@"] host [":" port], up to the path.
void takeAuthority(QStringView &rest, ProfileUri &uri)
{
    // Without "//" nothing is taken, and what is left becomes the path.
    if (!rest.startsWith(QLatin1String("//")))
        return;
    rest = rest.sliced(2);
    uri.hasAuthority = true;
    // Query and fragment are already gone, so a "/" is all that can end the authority. It stays in
    // `rest` as the start of the path.
    qsizetype slash = rest.indexOf(QLatin1Char('/'));
    if (slash < 0)
        slash = rest.size();
    QStringView authority = rest.first(slash);
    rest = rest.sliced(slash);

    // The last "@" divides, and an earlier raw one then fails the user information check: "a@b@h"
    // is refused. "@h" gives user information that is empty but set.
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QStringView userInfo = authority.first(at);
        requireComponent(userInfo, [](char16_t c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; },
                         "user information");
        uri.userInfo = userInfo.toString();
        authority = authority.sliced(at + 1);
    }

    const HostAndPortText hostAndPort = authority.startsWith(QLatin1Char('[')) ? parseBracketedHost(authority)
                                                                               : parseRegisteredHost(authority);
    uri.host = hostAndPort.host;
    if (const std::optional<int> port = parsePort(hostAndPort.portText)) {
        uri.port = port;
    }
}

} // namespace

// The parts come off in this order: scheme, fragment, query, authority; what is
// left is the path.
ProfileUri ProfileUri::parse(const QString &text)
{
    ProfileUri uri;
    // A view into `text`; each part is copied out before it is stored, so the result does not
    // depend on the argument. The fragment goes before the query because it may hold "?", and both
    // go before the authority because they may hold "/" and "@".
    QStringView rest(text);
    takeScheme(rest, uri);
    takeFragment(rest, uri);
    takeQuery(rest, uri);
    takeAuthority(rest, uri);
    requireComponent(rest, [](char16_t c) { return isPchar(c) || c == '/'; }, "path");
    uri.path = rest.toString();
    return uri;
}

// Scheme, user information, path and fragment are written as stored, so whoever sets them must
// escape them first. The result may differ from the parsed text: "?a=x%20y&b" comes back as
// "?a=x+y&b=", a host in lower case, and "h:" without its colon.
QString ProfileUri::toString() const
{
    QString out;
    if (!scheme.isEmpty()) {
        out += scheme + QLatin1Char(':');
    }
    if (hasAuthority) {
        out += QLatin1String("//");
        if (userInfo) {
            out += *userInfo + QLatin1Char('@');
        }
        out += profile_uri_encoding::encodeHost(host);
        if (port) {
            out += QLatin1Char(':') + QString::number(*port);
        }
    }
    out += path;
    // Pairs are written even when hasQuery was not set along with them.
    if (hasQuery || !query.isEmpty()) {
        out += QLatin1Char('?');
        for (qsizetype i = 0; i < query.size(); ++i) {
            if (i > 0)
                out += QLatin1Char('&');
            out += profile_uri_encoding::formEncode(query[i].first) + QLatin1Char('=')
                + profile_uri_encoding::formEncode(query[i].second);
        }
    }
    if (fragment) {
        out += QLatin1Char('#') + *fragment;
    }
    return out;
}

// Gives the raw text when it does not decode, and an empty string when there is none, so a caller
// who must tell absent from empty has to look at userInfo.
QString ProfileUri::decodedUserInfo() const
{
    const QString raw = userInfo.value_or(QString());
    return profile_uri_encoding::decode(raw, false).value_or(raw);
}

std::optional<QString> ProfileUri::decodedFragment() const
{
    if (!fragment)
        return std::nullopt;
    // "+" stays a plus here, unlike in the query.
    return profile_uri_encoding::decode(*fragment, false).value_or(*fragment);
}

std::optional<QString> ProfileUri::queryValue(const QString &name) const
{
    // Searched from the end, so the last of several equal names wins: "a=1&a=2" gives "2". Names
    // are compared decoded and by exact case.
    for (qsizetype i = query.size() - 1; i >= 0; --i) {
        if (query[i].first == name)
            return query[i].second;
    }
    return std::nullopt;
}

} // namespace tovra
