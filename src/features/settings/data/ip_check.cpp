/*
 * Finds this computer's public address by asking up to three web services in turn and taking the
 * first usable answer. IpCheckService::fetch gives _lookup an address and a matching reader;
 * _lookup checks the address, has the transport fetch a JSON object and hands that to the reader.
 * The readers pick fields by their service's key names and meet in makeResult, which refuses an
 * answer without a valid address and cleans the other texts. A failed step yields nullopt and
 * moves fetch on to the next service.
 */
#include "features/settings/data/ip_check.h"

#include "core/api/reply_body_limit.h"
#include "core/text/grapheme_text.h"
#include "engine/async/with_timeout.h"
#include "platform/bounded_json.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <QCoro/QCoroNetworkReply>

#ifndef TOVRA_IP_CHECK_GEO_JSON_URL
// Applies when the build does not define the macro. A build's own value must be a quoted string
// literal, because builtIn() wraps it in QStringLiteral.
#define TOVRA_IP_CHECK_GEO_JSON_URL "https://ipapi.co/json/"
#endif
#ifndef TOVRA_IP_CHECK_GEO_CONNECTION_URL
#define TOVRA_IP_CHECK_GEO_CONNECTION_URL "https://ipwho.is/"
#endif
#ifndef TOVRA_IP_CHECK_ECHO_URL
#define TOVRA_IP_CHECK_ECHO_URL "https://api.ipify.org/?format=json"
#endif

Q_LOGGING_CATEGORY(lcIpCheck, "tovra.settings.ipcheck")

namespace tovra {

using Json = nlohmann::ordered_json;

namespace {

// Longest country, city or provider text shown, in characters as the user sees
// them; services write far less.
constexpr qsizetype kMaxFieldLength = 80;

// Lets a field read as text also hold a number: 13335 becomes "13335". Strings are taken with get,
// since dump() would keep their quotes and escapes.
QString textForm(const Json &value)
{
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    }
    if (value.is_number()) {
        return QString::fromStdString(value.dump());
    }
    return {}; // objects and lists have no text of their own
}

// Outside text as one plain line: control and format characters (line breaks,
// direction overrides) become spaces, runs of spaces one, and it is cut short.
// The joiners stay: they only bind what is drawn together (a ZWJ emoji sequence).
QString cleanField(const QString &text)
{
    QString out;
    out.reserve(text.size());
    // This walks UTF-16 units. Halves of a surrogate pair have a category of their own and are
    // copied as they are, so characters stored as pairs stay whole.
    for (QChar c : text) {
        const QChar::Category category = c.category();
        const bool joiner = c == QChar(0x200D) || c == QChar(0x200C);
        out.append(category == QChar::Other_Control || (category == QChar::Other_Format && !joiner) ? QChar(u' ') : c);
    }
    out = out.simplified();
    return graphemeElided(out, kMaxFieldLength);
}

// The address as a service wrote it, when it is one.
std::optional<QString> validAddress(const QString &text)
{
    const QString ip = text.trimmed();
    QHostAddress address;
    if (ip.isEmpty() || ip.size() > 45 || !address.setAddress(ip) || !address.scopeId().isEmpty()) {
        return std::nullopt;
    }
    // The parser also takes short forms ("12345" as 0.0.48.57); a service writes the full one.
    const bool fullForm = address.protocol() == QAbstractSocket::IPv6Protocol ? ip.contains(QLatin1Char(':'))
                                                                                 : ip.count(QLatin1Char('.')) == 3;
    if (!fullForm) {
        return std::nullopt;
    }
    return ip;
}

// Only the address decides whether there is a result; the other texts may be empty. The source is
// not cleaned, as _lookup passes the host of the configured address rather than text from the
// answer.
std::optional<IpCheckResult> makeResult(const QString &ip, const QString &country, const QString &city,
                                        const QString &provider, const QString &source)
{
    const std::optional<QString> address = validAddress(ip);
    if (!address) {
        return std::nullopt;
    }
    return IpCheckResult{*address, cleanField(country), cleanField(city), cleanField(provider), source};
}

} // namespace

namespace {

std::optional<IpCheckServices> &builtInOverride()
{
    static std::optional<IpCheckServices> services;
    return services;
}

} // namespace

// Affects services built afterwards: an IpCheckService copies its addresses when it is constructed
// and does not look here again.
void IpCheckServices::setBuiltInForTests(std::optional<IpCheckServices> services)
{
    builtInOverride() = std::move(services);
}

IpCheckServices IpCheckServices::builtIn()
{
    if (builtInOverride()) {
        return *builtInOverride();
    }
    return {QUrl(QStringLiteral(TOVRA_IP_CHECK_GEO_JSON_URL)), QUrl(QStringLiteral(TOVRA_IP_CHECK_GEO_CONNECTION_URL)),
            QUrl(QStringLiteral(TOVRA_IP_CHECK_ECHO_URL))};
}

// A missing, null or blank value, an object or a list all pass the turn to the next key: with
// "country_name" blank and "country" set to "NL", the result is "NL".
QString ipCheckReadString(const Json &object, std::initializer_list<const char *> keys)
{
    if (!object.is_object()) {
        return {};
    }
    for (const char *key : keys) {
        const auto found = object.find(key);
        if (found == object.end() || found->is_null()) {
            continue;
        }
        const QString text = textForm(*found).trimmed();
        if (!text.isEmpty()) {
            return text;
        }
    }
    return {};
}

QString ipCheckReadNestedString(const Json &object)
{
    if (!object.is_object()) {
        return {};
    }
    const auto connection = object.find("connection");
    if (connection == object.end() || !connection->is_object()) {
        return {};
    }
    return ipCheckReadString(*connection, {"isp", "org"});
}

std::optional<IpCheckResult> readGeoIpJsonAnswer(const Json &answer, const QString &source)
{
    if (!answer.is_object()) {
        return std::nullopt;
    }
    return makeResult(ipCheckReadString(answer, {"ip"}), ipCheckReadString(answer, {"country_name", "country"}),
                      ipCheckReadString(answer, {"city"}), ipCheckReadString(answer, {"org", "asn"}), source);
}

std::optional<IpCheckResult> readGeoIpWithConnectionAnswer(const Json &answer, const QString &source)
{
    if (!answer.is_object()) {
        return std::nullopt;
    }
    const auto success = answer.find("success");
    // Only an explicit boolean false refuses the answer. If the flag is missing or of another
    // type, the address check in makeResult decides.
    if (success != answer.end() && success->is_boolean() && !success->get<bool>()) {
        return std::nullopt;
    }
    return makeResult(ipCheckReadString(answer, {"ip"}), ipCheckReadString(answer, {"country"}),
                      ipCheckReadString(answer, {"city"}), ipCheckReadNestedString(answer), source);
}

std::optional<IpCheckResult> readPlainIpEchoAnswer(const Json &answer, const QString &source)
{
    if (!answer.is_object()) {
        return std::nullopt;
    }
    return makeResult(ipCheckReadString(answer, {"ip"}), {}, {}, {}, source);
}

bool isAllowedIpCheckAddress(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        return true;
    }
    return scheme == QLatin1String("http") && QHostAddress(url.host()).isLoopback();
}

namespace {

// Puts deletion off to the event loop: the coroutine may be resumed from a signal of the reply
// itself, and an object must not be deleted while it is still emitting.
struct DeleteLater {
    void operator()(QObject *object) const
    {
        if (object) {
            object->deleteLater();
        }
    }
};

QCoro::Task<void> waitForFinished(QNetworkReply *reply)
{
    co_await reply;
}

} // namespace

QCoro::Task<std::optional<Json>> NetworkIpLookupTransport::getJsonObject(QUrl url, Milliseconds limit)
{
    // A client for this request alone, gone with it.
    std::unique_ptr<QNetworkAccessManager, DeleteLater> client(new QNetworkAccessManager());
    client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(url);
    // With the manual policy a 3xx answer ends the request as it is, and the status check below
    // refuses it. The address that _lookup has checked is therefore not swapped for another one.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A cached answer could name the address that was in use before the connection changed.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Accept", "application/json");
    // Declared after client so that it is released first; bodyLimit, which works on this reply,
    // goes before both.
    std::unique_ptr<QNetworkReply, DeleteLater> reply(client->get(request));
    ReplyBodyLimit bodyLimit(reply.get(), kMaxBodyBytes);
    bool timedOut = false;
    try {
        co_await withTimeout(waitForFinished(reply.get()), limit);
    } catch (const TimeoutError &) {
        timedOut = true;
    }
    if (timedOut) {
        reply->abort();
        co_return std::nullopt;
    }
    if (bodyLimit.exceeded()) {
        qCDebug(lcIpCheck) << "IP service answer refused: it exceeds 64 KiB";
        co_return std::nullopt;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() < 200 || status.toInt() > 299 ||
        reply->error() != QNetworkReply::NoError) {
        co_return std::nullopt;
    }
    const QByteArray body = bodyLimit.takeBody();
    std::optional<Json> json = tryParseOutsideJson(std::string_view(body.constData(), std::size_t(body.size())));
    if (!json || !json->is_object()) {
        co_return std::nullopt;
    }
    co_return json;
}

IpCheckService::IpCheckService(IpCheckServices services, std::shared_ptr<IpLookupTransport> transport)
    : _services(std::move(services))
    , _transport(transport ? std::move(transport) : std::make_shared<NetworkIpLookupTransport>())
{
}

QCoro::Task<std::optional<IpCheckResult>> IpCheckService::_lookup(QUrl url, Reader reader)
{
    // Tested ahead of the transport, so a refused address is not requested whichever transport is
    // in use.
    if (!isAllowedIpCheckAddress(url)) {
        qCDebug(lcIpCheck) << "IP service address refused";
        co_return std::nullopt;
    }
    try {
        const std::optional<Json> answer = co_await _transport->getJsonObject(url, kRequestLimit);
        if (answer) {
            co_return reader(*answer, url.host());
        }
    } catch (const std::exception &) {
        // A service that fails in any way only passes the turn to the next one.
    }
    co_return std::nullopt;
}

// A later service is contacted only when the ones before it gave nothing usable. Each request has
// a limit of 10000 ms, so three that time out take about 30 seconds before IpCheckFailed is
// thrown.
QCoro::Task<IpCheckResult> IpCheckService::fetch()
{
    // One after another, never in parallel.
    const std::optional<IpCheckResult> first = co_await _lookup(_services.geoIpJson, &readGeoIpJsonAnswer);
    if (first) {
        co_return *first;
    }
    const std::optional<IpCheckResult> second =
        co_await _lookup(_services.geoIpWithConnection, &readGeoIpWithConnectionAnswer);
    if (second) {
        co_return *second;
    }
    const std::optional<IpCheckResult> third = co_await _lookup(_services.plainIpEcho, &readPlainIpEchoAnswer);
    if (third) {
        co_return *third;
    }
    throw IpCheckFailed();
}

} // namespace tovra
