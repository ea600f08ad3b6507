// libFuzzer target: the backend's server catalogue, family, payment quote and
// currency rate replies from the bytes on the wire (see backend_reply_support.h),
// through the readers and the services that read them.
#include "features/servers/data/backend_servers_repository.h"
#include "core/servers/vpn_server.h"
#include "features/subscription/data/backend_payment_quote_service.h"
#include "features/subscription/data/currency_rates.h"
#include "features/subscription/data/family_api_service.h"
#include "features/subscription/data/family_models.h"
#include "features/subscription/data/subscription_data_errors.h"

#include "core/api/json_fields.h"
#include "platform/platform_services.h"

#include "bench/fuzz/backend_reply_support.h"

#include <cmath>

using namespace tovra;

// The checkout beside the quote reader opens the browser; this target only reads replies.
UrlLauncher &tovra::urlLauncher()
{
    // Defined here so the target links; an abort turns any attempt to open the browser into a
    // crash the fuzzer records.
    std::abort();
}

namespace {

// The first listed error ends the whole callable quietly, so reads that must run regardless of
// each other need a call each. Any other exception passes through to the fuzzer.
template <typename Read>
void expectOnlyFormatErrors(Read read)
{
    fuzz::expectOnly<ServerCatalogFormatException, FamilyFormatException, FamilyTypeError, SubscriptionFormatException,
                                 BackendApiException>(read);
}

void readCatalogue(const Json &reply, const QByteArray &input)
{
    // A fixed clock makes the freshness checks give the same result whenever an input is replayed.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1767261600, Qt::UTC);
    expectOnlyFormatErrors([&] {
        const Json *items = json_fields::value(reply, "items");
        // The list is looked for under "items" first; without that field the whole reply is handed
        // over as the list.
        for (const VpnServer &server : BackendServersRepository::serversFromBackendList(items ? *items : reply, now)) {
            if (server.id.isEmpty() || server.nameEn.isEmpty() || server.nameRu.isEmpty())
                fuzz::broken("a listed server without its id or name", input);
            // Both ends are allowed: 0 and 100 pass, -1 and 101 are reported.
            if (server.loadPercent < 0 || server.loadPercent > 100)
                fuzz::broken("a load outside 0..100", input);
            if (server.directFallbackServerId && !server.isCascade())
                fuzz::broken("a direct server with a fallback", input);
            // The results are dropped on purpose. These calls only show whether a server that was
            // accepted can also be used without an unexpected exception or crash.
            server.hasFreshTrafficLoadAt(now);
            server.trafficLoadLabel(false);
            server.canConnectWith(QStringLiteral("WIREGUARD"));
            server.toJson();
        }
    });
    // Reads the same reply as a single server, in its own call so that it runs even when the list
    // was refused.
    expectOnlyFormatErrors([&] { VpnServer::fromBackendJson(reply); });
}

void readFamily(const Json &reply, const QByteArray &input)
{
    // Once a snapshot is accepted, its lookups are run for each live member and for a fixed user,
    // which exercises links between records that parsing alone may not touch.
    expectOnlyFormatErrors([&] {
        const FamilySnapshot snapshot = FamilySnapshot::fromJson(reply);
        for (const FamilyMemberRecord &member : snapshot.liveMembers())
            snapshot.allocationFor(member.id);
        snapshot.currentMember(QStringLiteral("u1"), QStringLiteral("User@Example.org"));
    });
    expectOnlyFormatErrors([&] { IncomingFamilyInvitation::listFromJson(reply); });
    expectOnlyFormatErrors([&] { FamilyInvitationResult::fromJson(reply); });
}

// The services read the reply the client gave them, a failed one included.
void readThroughServices(const QByteArray &input)
{
    FamilyApiService family;
    expectOnlyFormatErrors([&] { fuzz::runCall(family.getMineOrNull(), input); });
    expectOnlyFormatErrors([&] { fuzz::runCall(family.incoming(), input); });
    expectOnlyFormatErrors([&] { fuzz::runCall(family.invite(QStringLiteral("friend@example.org")), input); });
    // The rates service never fails, whatever the backend answers.
    CurrencyRatesService rates;
    // Stricter than the wrapper above: here even a format or backend error counts as a failure,
    // because load has to return whatever the reply was.
    try {
        fuzz::runCall(rates.load(), input);
    } catch (...) {
        fuzz::broken("the rates service failed", input);
    }
}

void readPrices(const Json &reply, const QByteArray &input)
{
    expectOnlyFormatErrors([&] {
        const Json *quote = json_fields::value(reply, "quote");
        BackendPaymentQuote::fromJson(quote ? *quote : reply);
    });
    // Read outside the wrapper, so no exception is tolerated: a malformed reply still has to give
    // a snapshot.
    const CurrencyRatesSnapshot rates = CurrencyRatesSnapshot::fromJson(reply);
    for (auto it = rates.rubPerUnit.cbegin(); it != rates.rubPerUnit.cend(); ++it) {
        // Both tests are needed: NaN is not caught by the comparison with zero, nor is positive
        // infinity, while zero and negative rates are finite.
        if (!std::isfinite(it.value()) || it.value() <= 0)
            fuzz::broken("a rate that prices nothing", input);
    }
    for (const char *language : {"ru", "en", "es", "pt"})
        formatSubscriptionPrice(2799, QString::fromLatin1(language), rates);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the reply's head and the rest is its body, so an empty input would be
    // read out of bounds and its body length would wrap around.
    if (size == 0)
        return 0;
    const QByteArray input = fuzz::bytesOf(data, size);
    // The services have already run on a failed reply when this gives none; only the direct
    // readers below are skipped.
    const std::optional<Json> reply = fuzz::replyUnderTest(data, size, input, &readThroughServices);
    if (!reply)
        return 0;
    readCatalogue(*reply, input);
    readFamily(*reply, input);
    readPrices(*reply, input);
    return 0;
}
