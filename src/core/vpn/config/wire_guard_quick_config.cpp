/*
 * Fills a WireGuard template with local values and reads such texts back. materialize checks the
 * key, DNS servers and exclusions, streams the template's lines through TemplateFill, then runs
 * parse on the result, so that an unusable text is refused before it is returned. The AmneziaWG
 * variant adds validate, which checks the extra interface parameters and ends in the same parse.
 * Filling and both readers share splitLines and the section helpers, so they agree on where lines
 * and sections begin. Failures are thrown as VpnClientException, with separate codes for the key,
 * the tunnel text and the AmneziaWG parameters.
 */
#include "core/vpn/config/wire_guard_quick_config.h"

#include "core/vpn/config/profile_uri.h"
#include "core/vpn/model/vpn_connection_types.h"
#include "core/vpn/model/wire_guard_key_pair.h"

#include <QHostAddress>
#include <QMap>
#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace tovra {

namespace {

const QString kConfigInvalid = QStringLiteral("VPN_WIREGUARD_CONFIG_INVALID");
const QString kAmneziaInvalid = QStringLiteral("VPN_AMNEZIAWG_CONFIG_INVALID");
const QString kPlaceholder = QStringLiteral("<CLIENT_PRIVATE_KEY>");

// CR LF becomes LF. A lone CR also ends a line: some readers of these texts split
// there, and a hook line hidden behind one must not survive the filtering.
QStringList splitLines(const QString &text)
{
    QString normalised = text;
    // CR LF has to go first: after the lone-CR step each pair would already be two breaks and
    // leave an extra empty line. "a\r\nb\rc" gives a, b and c.
    normalised.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalised.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return normalised.split(QLatin1Char('\n'));
}

// Sorting and dropping duplicates make the same set of values give the same config line, whatever
// order the caller used.
QStringList normalised(const QStringList &values)
{
    QStringList out;
    for (const QString &value : values) {
        const QString trimmed = value.trimmed();
        if (!trimmed.isEmpty() && !out.contains(trimmed))
            out.append(trimmed);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Expects trimmed text. Both brackets together mean at least two characters, so sectionName never
// passes mid() a negative length; "[]" gives an empty name.
bool isSectionHeader(const QString &trimmed)
{
    return trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']'));
}

QString sectionName(const QString &trimmed) { return trimmed.mid(1, trimmed.size() - 2).trimmed().toLower(); }

// The key of a "key = value" line, lower-cased; none without "=".
std::optional<QString> lineKey(const QString &trimmed)
{
    const qsizetype eq = trimmed.indexOf(QLatin1Char('='));
    if (eq < 0)
        return std::nullopt;
    return trimmed.left(eq).trimmed().toLower();
}

// Expects the lower-cased key that lineKey returns; "PostUp" in its usual spelling would not
// match.
bool isHookKey(const QString &key)
{
    return key == QLatin1String("preup") || key == QLatin1String("postup") || key == QLatin1String("predown")
        || key == QLatin1String("postdown");
}

QStringList splitList(const QString &value)
{
    QStringList out;
    for (const QString &entry : value.split(QLatin1Char(','))) {
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty())
            out.append(trimmed);
    }
    return out;
}

// No value for text that is not a whole decimal number or does not fit an int, so that parse can
// fall back through value_or.
std::optional<int> parseInt(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? std::optional<int>(value) : std::nullopt;
}

} // namespace

bool isLiteralIpAddress(const QString &text)
{
    QHostAddress address;
    if (!address.setAddress(text))
        return false;
    // QHostAddress also takes shortened IPv4 forms ("1.1"); only the written-out
    // forms are accepted, and nothing but address characters.
    static const QRegularExpression ipv4(QRegularExpression::anchoredPattern(
        QStringLiteral("(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3}")));
    static const QRegularExpression ipv6(QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f:.]+")));
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return ipv4.match(text).hasMatch();
    return address.protocol() == QAbstractSocket::IPv6Protocol && ipv6.match(text).hasMatch();
}

namespace {

// Every value written here becomes a line of a text that a SYSTEM service reads:
// none may carry a line break or anything but what its key takes.
struct InterfaceAdditions {
    QString key;
    QStringList dns;
    QStringList exclusions;
};

// Trims before checking, so the returned key is exactly the text that was checked and gets
// written. A missing and a malformed key share one code and differ in the message.
QString checkedPrivateKey(const QString &privateKey)
{
    const QString key = privateKey.trimmed();
    if (key.isEmpty()) {
        throw VpnClientException(QStringLiteral("VPN_WIREGUARD_KEY_INVALID"),
                                 QStringLiteral("The WireGuard private key is missing"));
    }
    if (!isCanonicalWireGuardKey(key)) {
        throw VpnClientException(QStringLiteral("VPN_WIREGUARD_KEY_INVALID"),
                                 QStringLiteral("The WireGuard private key is invalid"));
    }
    return key;
}

// Literal addresses contain no commas or line breaks, so an entry cannot alter the DNS line. An
// empty list passes and leaves the template's own DNS line in place.
QStringList checkedDnsServers(const QStringList &dnsServers)
{
    const QStringList dns = normalised(dnsServers);
    for (const QString &server : dns) {
        if (!isLiteralIpAddress(server)) {
            throw VpnClientException(kConfigInvalid, QStringLiteral("A WireGuard DNS server is not an IP address"));
        }
    }
    return dns;
}

QStringList checkedExclusions(const QStringList &excludedApplications)
{
    const QStringList exclusions = normalised(excludedApplications);
    for (const QString &entry : exclusions) {
        // The entries are later joined with commas, so "a,b" would turn into two applications, and
        // an LF inside an entry would start a new config line.
        if (std::any_of(entry.begin(), entry.end(), [](QChar c) { return c.category() == QChar::Other_Control; })
            || entry.contains(QLatin1Char(','))) {
            throw VpnClientException(kConfigInvalid, QStringLiteral("A WireGuard excluded application is invalid"));
        }
    }
    return exclusions;
}

// Copies the template line by line: the interface's own key, DNS and exclusions
// give way to the additions, what the template lacks goes at the interface's end,
// and hook and ";" lines are left out.
class TemplateFill {
public:
    explicit TemplateFill(const InterfaceAdditions &additions) : _additions(additions) {}

    // Lines must come in template order, since _inInterface remembers which section the current
    // one belongs to. A line is judged in trimmed form but copied untouched.
    void add(const QString &line)
    {
        const QString trimmed = line.trimmed();
        if (isSectionHeader(trimmed)) {
            // The missing lines go in before the new header is copied; after it they would belong
            // to the next section.
            if (_inInterface)
                _appendMissing();
            _inInterface = sectionName(trimmed) == QLatin1String("interface");
            _out.append(line);
            return;
        }
        if (trimmed.startsWith(QLatin1Char(';')))
            return;
        const std::optional<QString> name = lineKey(trimmed);
        // Tested without regard to the section, so a hook line is dropped under any header and
        // ahead of the first one. "# PostUp = x" has the key "# postup" and stays as a comment.
        if (name && isHookKey(*name)) {
            return; // backend text must never become commands run as SYSTEM
        }
        // _replaced writes to the output, so it must come last in this condition: a key of the
        // same name under [Peer] is copied, not replaced.
        if (_inInterface && name && _replaced(*name))
            return;
        _out.append(line);
    }

    // Call once, after the last line. An interface that is the last section has no later header to
    // trigger its missing lines, so they are added here.
    QString finish()
    {
        if (_inInterface)
            _appendMissing();
        return _out.join(QLatin1Char('\n')).trimmed() + QLatin1Char('\n');
    }

private:
    // True when the interface's line of this key was written from the additions.
    bool _replaced(const QString &name)
    {
        if (name == QLatin1String("privatekey")) {
            _appendKey();
            return true;
        }
        // With no DNS additions this ends in false and the template's line is copied, whereas a
        // PrivateKey line is replaced in any case.
        if (name == QLatin1String("dns") && !_additions.dns.isEmpty()) {
            _appendDns();
            return true;
        }
        // The template's list is dropped even when nothing takes its place, so only the caller's
        // exclusions count. The flag therefore means "dealt with" and is set here, not in
        // _appendExclusions.
        if (name == QLatin1String("excludedapplications")) {
            if (!_additions.exclusions.isEmpty())
                _appendExclusions();
            _exclusionsWritten = true;
            return true;
        }
        return false;
    }

    // Runs when an interface section ends; the flags keep it from repeating what _replaced wrote
    // on the way.
    void _appendMissing()
    {
        if (!_keyWritten)
            _appendKey();
        if (!_dnsWritten && !_additions.dns.isEmpty())
            _appendDns();
        if (!_exclusionsWritten && !_additions.exclusions.isEmpty()) {
            _appendExclusions();
            _exclusionsWritten = true;
        }
    }

    void _appendKey()
    {
        _out.append(QStringLiteral("PrivateKey = ") + _additions.key);
        _keyWritten = true;
    }

    void _appendDns()
    {
        _out.append(QStringLiteral("DNS = ") + _additions.dns.join(QStringLiteral(", ")));
        _dnsWritten = true;
    }

    void _appendExclusions()
    {
        _out.append(QStringLiteral("ExcludedApplications = ") + _additions.exclusions.join(QStringLiteral(", ")));
    }

    // Held by reference: the additions must outlive this object, as the local in materialize does.
    const InterfaceAdditions &_additions;
    QStringList _out;
    bool _keyWritten = false;
    bool _dnsWritten = false;
    bool _exclusionsWritten = false;
    bool _inInterface = false;
};

} // namespace

QString WireGuardQuickConfig::materialize(const QStringList &dnsServers, const QStringList &excludedApplications,
                                          const QString &privateKey, const QString &configText)
{
    // Braced initialisers run left to right, so with several bad inputs the key is reported first,
    // then DNS, then the exclusions.
    const InterfaceAdditions additions{checkedPrivateKey(privateKey), checkedDnsServers(dnsServers),
                                       checkedExclusions(excludedApplications)};
    TemplateFill fill(additions);
    for (const QString &line : splitLines(configText)) {
        fill.add(line);
    }
    const QString result = fill.finish();
    // PrivateKey lines of the interface are replaced by now, so this catches a placeholder
    // standing elsewhere, for example in a "#" comment or under [Peer].
    if (result.contains(kPlaceholder)) {
        throw VpnClientException(kConfigInvalid, QStringLiteral("The WireGuard private-key placeholder was not replaced"));
    }
    // Called for its exceptions only. A template without an [Interface] section got no key
    // inserted and is refused here.
    parse(result);
    return result;
}

// Collects the two sections into maps first and picks the values afterwards, so the order of
// different keys does not matter. A repeated key keeps its last value, and lines of other sections
// are ignored.
WireGuardQuickConfig WireGuardQuickConfig::parse(const QString &configText)
{
    QMap<QString, QString> interfaceValues;
    QMap<QString, QString> peerValues;
    QString section;
    for (const QString &line : splitLines(configText)) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')) || trimmed.startsWith(QLatin1Char(';')))
            continue;
        if (isSectionHeader(trimmed)) {
            section = sectionName(trimmed);
            continue;
        }
        // Only the first "=" splits the line, so the "=" padding at the end of a Base64 key stays
        // in the value. A line starting with "=" has no key and is skipped.
        const qsizetype eq = trimmed.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QString name = trimmed.left(eq).trimmed().toLower();
        const QString value = trimmed.mid(eq + 1).trimmed();
        if (section == QLatin1String("interface"))
            interfaceValues.insert(name, value);
        else if (section == QLatin1String("peer"))
            peerValues.insert(name, value);
    }

    WireGuardQuickConfig config;
    config.addresses = splitList(interfaceValues.value(QStringLiteral("address")));
    config.privateKey = interfaceValues.value(QStringLiteral("privatekey")).trimmed();
    config.publicKey = peerValues.value(QStringLiteral("publickey")).trimmed();

    const auto invalidEndpoint = [] {
        return VpnClientException(kConfigInvalid, QStringLiteral("The WireGuard endpoint is invalid"));
    };
    if (!peerValues.contains(QStringLiteral("endpoint")))
        throw invalidEndpoint();
    ProfileUri endpoint;
    try {
        // The scheme is put in front only so that ProfileUri can split the bare host and port; it
        // is not kept.
        endpoint = ProfileUri::parse(QStringLiteral("udp://") + peerValues.value(QStringLiteral("endpoint")).trimmed());
    } catch (const ProfileUriParseError &) {
        throw invalidEndpoint();
    }
    // The port has to be written out, as there is no default for it here.
    if (endpoint.host.trimmed().isEmpty() || !endpoint.port || *endpoint.port <= 0)
        throw invalidEndpoint();
    config.endpointHost = endpoint.host;
    config.endpointPort = *endpoint.port;

    config.allowedIps = splitList(peerValues.value(QStringLiteral("allowedips")));
    if (config.addresses.isEmpty() || config.privateKey.isEmpty() || config.publicKey.isEmpty()
        || config.allowedIps.isEmpty()) {
        throw VpnClientException(kConfigInvalid, QStringLiteral("The WireGuard configuration is incomplete"));
    }
    config.dnsServers = splitList(interfaceValues.value(QStringLiteral("dns")));
    // An absent, non-numeric or overflowing number gives the default instead of an error: "MTU =
    // abc" reads as 1408.
    config.persistentKeepalive = parseInt(peerValues.value(QStringLiteral("persistentkeepalive"))).value_or(25);
    config.mtu = parseInt(interfaceValues.value(QStringLiteral("mtu"))).value_or(1408);
    return config;
}

QString AmneziaWgQuickConfig::materialize(const QStringList &dnsServers, const QStringList &excludedApplications,
                                          const QString &privateKey, const QString &configText)
{
    const QString text = WireGuardQuickConfig::materialize(dnsServers, excludedApplications, privateKey, configText);
    validate(text);
    return text;
}

namespace {

std::optional<qint64> nonNegativeInteger(const QString &text)
{
    // Eighteen digits stay below the qint64 limit of about 9.2e18, so toLongLong cannot overflow.
    // "+5" gives 5; "-5" and empty text give no value.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[+]?\\d{1,18}")));
    const QString trimmed = text.trimmed();
    if (!digits.match(trimmed).hasMatch())
        return std::nullopt;
    return trimmed.toLongLong();
}

// A single number counts as a range from itself to itself. "5-10" passes, "10-5" fails the final
// comparison, and "5 - 10" fails the pattern because of its spaces.
bool isUnsignedRange(const QString &text)
{
    static const QRegularExpression range(QRegularExpression::anchoredPattern(QStringLiteral("(\\d+)(?:-(\\d+))?")));
    const QRegularExpressionMatch match = range.match(text.trimmed().toLower());
    if (!match.hasMatch())
        return false;
    // Digits beyond 4294967295 are rejected before they could overflow.
    const auto number = [](const QString &digits) -> std::optional<quint64> {
        QString stripped = digits;
        // Leading zeros do not count towards the length, and the last digit is kept so that "000"
        // becomes "0". Ten digits fit quint64, so "4294967296" converts correctly and is then
        // refused by the comparison.
        while (stripped.size() > 1 && stripped.startsWith(QLatin1Char('0')))
            stripped.remove(0, 1);
        if (stripped.size() > 10)
            return std::nullopt;
        const quint64 value = stripped.toULongLong();
        return value <= 4294967295ULL ? std::optional<quint64>(value) : std::nullopt;
    };
    const std::optional<quint64> low = number(match.captured(1));
    const std::optional<quint64> high = match.hasCaptured(2) ? number(match.captured(2)) : low;
    return low && high && *high >= *low;
}

} // namespace

void AmneziaWgQuickConfig::validate(const QString &configText)
{
    QMap<QString, QString> values;
    QString section;
    for (const QString &rawLine : splitLines(configText)) {
        // A "#" cuts the line wherever it stands, so "Jc = 4 # x" is read as 4.
        const qsizetype hash = rawLine.indexOf(QLatin1Char('#'));
        const QString line = (hash < 0 ? rawLine : rawLine.left(hash)).trimmed();
        if (line.isEmpty())
            continue;
        if (isSectionHeader(line)) {
            section = sectionName(line);
            continue;
        }
        if (section != QLatin1String("interface"))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        values.insert(line.left(eq).trimmed().toLower(), line.mid(eq + 1).trimmed());
    }

    const auto invalid = [](const QString &key) {
        return VpnClientException(kAmneziaInvalid,
                                  QStringLiteral("AmneziaWG parameter ") + key.toUpper() + QStringLiteral(" is invalid"));
    };
    // A missing and a malformed value are the same failure. The number is returned for the Jmin
    // and Jmax comparison; the other calls serve the check alone.
    const auto required = [&](const char *key) {
        const std::optional<qint64> value =
            values.contains(QLatin1String(key)) ? nonNegativeInteger(values.value(QLatin1String(key))) : std::nullopt;
        if (!value)
            throw invalid(QLatin1String(key));
        return *value;
    };
    required("jc");
    const qint64 jmin = required("jmin");
    const qint64 jmax = required("jmax");
    required("s1");
    required("s2");
    for (const char *key : {"h1", "h2", "h3", "h4"}) {
        if (!values.contains(QLatin1String(key)) || !isUnsignedRange(values.value(QLatin1String(key))))
            throw invalid(QLatin1String(key));
    }
    // Absent or empty passes here, but a header protection key makes both required further down.
    for (const char *key : {"s3", "s4"}) {
        const QString value = values.value(QLatin1String(key));
        if (!value.isEmpty() && !nonNegativeInteger(value))
            throw invalid(QLatin1String(key));
    }
    if (jmax < jmin) {
        throw VpnClientException(kAmneziaInvalid, QStringLiteral("AmneziaWG Jmax must be greater than or equal to Jmin"));
    }
    const QString headerKey = values.value(QStringLiteral("headerprotectionkey")).trimmed();
    if (!headerKey.isEmpty()) {
        // Strict decoding fails on a character outside the Base64 alphabet instead of skipping it,
        // so text with stray characters cannot pass as a 32-byte key.
        const auto decoded = QByteArray::fromBase64Encoding(headerKey.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.size() != 32) {
            throw VpnClientException(kAmneziaInvalid,
                                     QStringLiteral("AmneziaWG HeaderProtectionKey must contain a 32-byte key"));
        }
        // Empty text gives no number, so a missing S4 fails here just as "S4 = 11" does, with S4
        // named in the message.
        for (const char *key : {"s1", "s2", "s3", "s4"}) {
            const std::optional<qint64> value = nonNegativeInteger(values.value(QLatin1String(key)));
            if (!value || *value < 12) {
                throw VpnClientException(kAmneziaInvalid, QStringLiteral("AmneziaWG 3 header protection requires ")
                                                              + QString::fromLatin1(key).toUpper() + QStringLiteral(" >= 12"));
            }
        }
    }
    // Each may be absent, "(off)" in any letter case, a number, or a range such as "120-180".
    for (const char *key : {"contentpaddingaddition", "rekeyaftertime", "rekeytimeout", "rejectaftertime",
                            "keepalivetimeout", "maxhandshakeattempts"}) {
        const QString value = values.value(QLatin1String(key));
        if (!value.isEmpty() && value.compare(QLatin1String("(off)"), Qt::CaseInsensitive) != 0
            && !isUnsignedRange(value))
            throw invalid(QLatin1String(key));
    }
    WireGuardQuickConfig::parse(configText);
}

} // namespace tovra
