// Plans, payments, reference rates and family of the development backend.
//
// State under backend.state["plans"]:
//   "subscriptions": user id -> {"plan", "status", "activeUntil" (ms since the epoch),
//                    "devicesLimit", "accountsLimit", "custom", "familyDeviceMode", "devicesPerAccount"}
//   "pending":       user id -> the purchase of the last checkout hand-off
//   "families":      family id -> {"id", "ownerUserId", "status", "createdAt", "updatedAt",
//                    "members": [...], "allocations": [...]}
// The trial mark lives on the account of the authentication family ("trialUsed").
//
// There is no payment page here: a checkout hand-off stands for a paid purchase,
// which the next read of the subscription applies, as if the user paid at once.

#include "tests/support/dev_backend/auth_routes.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QTextStream>
#include <QUrl>

#include <algorithm>
#include <iterator>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// A 64-bit value on purpose: 365 days are 31536000000 ms, more than a 32-bit int holds.
constexpr qint64 kDayMs = 24LL * 3600 * 1000;

// One stream for all progress lines of these routes. Each caller ends with Qt::endl, which
// flushes, so a line shows as soon as its event has happened.
QTextStream &log()
{
    static QTextStream out(stdout);
    return out;
}

// Creates the three empty tables on first use, so that callers can index them unchecked.
// ordered_json keeps the members of an object in a vector, so adding a key can move the
// neighbouring values: a reference or pointer taken from the same object before an insertion has
// to be fetched again.
Json &plans(DevBackend &backend)
{
    Json &p = backend.state["plans"];
    if (!p.is_object()) {
        p = {{"subscriptions", Json::object()}, {"pending", Json::object()}, {"families", Json::object()}};
    }
    return p;
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// UTC with milliseconds, the same format that liveMember parses back to compare expiry times.
std::string iso(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

// The suffix is 128 random bits in two halves, each padded to 16 hex digits, so that it has 32
// digits whatever the numbers are. Unpadded, a half of 255 would give just "ff".
std::string randomId(const char *prefix)
{
    const quint64 a = QRandomGenerator::system()->generate64();
    const quint64 b = QRandomGenerator::system()->generate64();
    return prefix + QString::number(a, 16).rightJustified(16, QLatin1Char('0')).toStdString()
        + QString::number(b, 16).rightJustified(16, QLatin1Char('0')).toStdString();
}

// Parses without exceptions: with the last argument false, malformed input becomes a discarded
// value. That is not an object, so it turns into {} just as an array or an empty body does, and
// the routes then see missing fields.
Json body(const LoopbackRequest &request)
{
    Json json = Json::parse(request.body.constData(), request.body.constData() + request.body.size(), nullptr, false);
    return json.is_object() ? json : Json::object();
}

// A missing key and a value of another type both read as the empty string, so callers have one
// case to check.
std::string text(const Json &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Falls back when the key is missing or its value is not a JSON integer: 4.0 and "4" both count as
// not given.
int integer(const Json &object, const char *key, int fallback)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

LoopbackReply signInFirst()
{
    return DevBackend::error(401, QStringLiteral("UNAUTHORIZED"), QStringLiteral("Sign in first"));
}

// The account of the authentication family, by user id.
Json *account(DevBackend &backend, const std::string &userId)
{
    Json &accounts = backend.state["auth"]["accounts"];
    // The table is keyed by mail address, so a lookup by id has to walk it. The result points into
    // the shared state, and null means that no account has this id.
    for (auto &&[mail, entry] : accounts.items()) {
        if (entry["id"] == userId) {
            return &entry;
        }
    }
    return nullptr;
}

// --- subscriptions -------------------------------------------------------------

Json &subscriptionOf(DevBackend &backend, const std::string &userId)
{
    Json &all = plans(backend)["subscriptions"];
    // A user seen for the first time gets a complete record with plan and status NONE, so that the
    // readers below can index its fields without checks.
    if (!all.contains(userId)) {
        all[userId] = {{"plan", "NONE"}, {"status", "NONE"}, {"activeUntil", 0}, {"devicesLimit", 0},
                       {"accountsLimit", 0}, {"custom", false}, {"familyDeviceMode", ""}, {"devicesPerAccount", 0}};
    }
    return all[userId];
}

// Both the status and the time count, because the stored status stays ACTIVE or TRIAL after the
// end until subscriptionAnswer corrects it.
bool inForce(const Json &s)
{
    return (s["status"] == "ACTIVE" || s["status"] == "TRIAL") && s["activeUntil"].get<qint64>() > nowMs();
}

Json subscriptionAnswer(DevBackend &backend, const std::string &userId)
{
    Json &s = subscriptionOf(backend, userId);
    // Nothing runs at the moment a plan ends, so the change to EXPIRED is written into the state
    // here, on the first answer after that moment.
    if ((s["status"] == "ACTIVE" || s["status"] == "TRIAL") && !inForce(s)) {
        s["status"] = "EXPIRED";
    }
    const qint64 until = s["activeUntil"].get<qint64>();
    // Used below for daysLeft, which rounds up: a trial read just after its start has slightly
    // less than 7 days left and shows 7, and its last minute shows 1. A subscription that is not
    // in force shows 0.
    const qint64 left = until - nowMs();
    const bool active = inForce(s);
    return {{"subscription",
             {{"id", "dev_sub_" + userId},
              {"plan", s["plan"]},
              {"status", s["status"]},
              {"activeUntil", until > 0 ? Json(iso(until)) : Json(nullptr)},
              {"devicesLimit", s["devicesLimit"]},
              {"accountsLimit", s["accountsLimit"]},
              {"custom", s["custom"]},
              {"familyDeviceMode", s["familyDeviceMode"]},
              {"devicesPerAccount", s["devicesPerAccount"]}}},
            {"access", {{"isActive", active}, {"daysLeft", active ? int((left + kDayMs - 1) / kDayMs) : 0}}}};
}

// --- prices --------------------------------------------------------------------

struct Purchase {
    std::string plan; // "premium" or "family"
    int durationDays = 30;
    bool custom = false;
    std::string promoCode;
    bool hasConfig = false;
    int accounts = 1;
    std::string familyDeviceMode = "SHARED";
    int devicesPerAccount = 0;
    int devices = 4;

    // PER_USER multiplies, so 4 accounts with 3 devices each make 12. In SHARED mode, which a
    // premium purchase keeps as its default, the devices field is already the total.
    int totalDevices() const { return familyDeviceMode == "PER_USER" ? accounts * devicesPerAccount : devices; }
};

// Gives nothing and fills problem when the request cannot be sold. The caller must pass problem
// empty, because that string alone decides the result. Its text goes to the client as the message
// of VALIDATION_FAILED.
std::optional<Purchase> readPurchase(const Json &in, QString &problem)
{
    Purchase p;
    p.plan = text(in, "plan");
    // A missing duration reads as 0, which is not in the list of durations below, so it is
    // refused, unlike missing device or account counts, which have usable defaults.
    p.durationDays = integer(in, "durationDays", 0);
    p.custom = in.value("custom", false) == true;
    // Codes match whatever their case and outer blanks: " dev10 " becomes "DEV10".
    p.promoCode = QString::fromStdString(text(in, "promoCode")).trimmed().toUpper().toStdString();
    p.hasConfig = in.contains("devices") || in.contains("accounts");
    if (p.plan == "family") {
        p.accounts = integer(in, "accounts", 4);
        // An absent mode means SHARED. An unknown word is kept as it came, so that the bounds
        // check below can refuse it.
        p.familyDeviceMode = text(in, "familyDeviceMode").empty() ? "SHARED" : text(in, "familyDeviceMode");
        p.devicesPerAccount = integer(in, "devicesPerAccount", 0);
        p.devices = integer(in, "devices", 16);
    } else {
        p.devices = integer(in, "devices", 4);
    }
    const int durations[] = {7, 14, 21, 30, 90, 365};
    if (p.plan != "premium" && p.plan != "family") {
        problem = QStringLiteral("plan must be premium or family");
    } else if (std::find(std::begin(durations), std::end(durations), p.durationDays) == std::end(durations)) {
        problem = QStringLiteral("durationDays is not sold");
    } else if (p.plan == "premium" && (p.devices < 1 || p.devices > 6)) {
        problem = QStringLiteral("devices must be 1 to 6");
    } else if (p.plan == "family"
               && (p.accounts < 2 || p.accounts > 6
                   || (p.familyDeviceMode == "PER_USER" && (p.devicesPerAccount < 1 || p.devicesPerAccount > 7))
                   || (p.familyDeviceMode == "SHARED" && (p.devices < p.accounts || p.devices > 7 * p.accounts))
                   || (p.familyDeviceMode != "PER_USER" && p.familyDeviceMode != "SHARED"))) {
        // A family has 2 to 6 accounts. With 4 of them, SHARED accepts 4 to 28 devices in total,
        // at least one and at most seven per account, and PER_USER accepts 1 to 7 for each.
        problem = QStringLiteral("family composition out of bounds");
    }
    if (!problem.isEmpty()) {
        return std::nullopt;
    }
    return p;
}

// The client's own price list and formulas, so that both sides price alike.
int basePrice(const Purchase &p)
{
    const bool family = p.plan == "family";
    // Only the default composition has list prices: 4 devices for premium, 4 accounts with 16
    // devices in total for family, so PER_USER with 4 devices each qualifies too. At 7, 14 and 21
    // days this composition also goes through the formulas below.
    const bool standard = family ? (p.accounts == 4 && p.totalDevices() == 16) : p.devices == 4;
    if (standard && (p.durationDays == 30 || p.durationDays == 90 || p.durationDays == 365)) {
        if (p.durationDays == 30) {
            return family ? 1199 : 399;
        }
        if (p.durationDays == 90) {
            return family ? 3299 : 999;
        }
        return family ? 9999 : 2799;
    }
    // Premium counts devices, family counts accounts plus devices. Five premium devices for 30
    // days cost 50 * 5 + 199 = 449, and the standard family for 7 days has 20 units and costs 12 *
    // 20 + 99 = 339.
    const int u = family ? p.accounts + p.totalDevices() : p.devices;
    switch (p.durationDays) {
    case 7: return family ? 12 * u + 99 : 12 * u + 71;
    case 14: return family ? 24 * u + 139 : 24 * u + 113;
    case 21: return family ? 36 * u + 179 : 36 * u + 155;
    default: return 50 * u + 199;
    }
}

// Promo codes of the development backend: DEV10 (10 %) and DEV100 (100 roubles off).
std::optional<Json> quoteFor(const Purchase &p, QString &problem)
{
    const int base = basePrice(p);
    int discount = 0;
    std::string type;
    int value = 0;
    if (p.promoCode == "DEV10") {
        type = "PERCENT";
        value = 10;
        // Integer division rounds the discount down to whole roubles: a base of 399 gives 39 off
        // and leaves 360.
        discount = base / 10;
    } else if (p.promoCode == "DEV100") {
        type = "FIXED";
        value = 100;
        // Leaves at least 1 rouble to pay. The cheapest purchase, one device for 7 days, costs 83,
        // so its discount stops at 82.
        discount = std::min(100, base - 1);
    } else if (!p.promoCode.empty()) {
        // Here problem holds an error code, which the route sends as the code of its reply, while
        // readPurchase fills it with a message.
        problem = QStringLiteral("PROMO_CODE_INVALID");
        return std::nullopt;
    }
    return Json{{"plan", p.plan == "family" ? "FAMILY" : "PREMIUM"},
                {"durationDays", p.durationDays},
                {"baseAmountRub", base},
                {"discountRub", discount},
                {"discountType", type},
                {"discountValue", value},
                {"discountPercent", type == "PERCENT" ? value : 0},
                {"finalAmountRub", base - discount},
                {"promoCode", p.promoCode}};
}

// Takes the record that the checkout hand-off stored. readPurchase has already checked its values,
// so the fields are indexed without further checks.
void applyPurchase(DevBackend &backend, const std::string &userId, const Json &purchase)
{
    Json &s = subscriptionOf(backend, userId);
    const std::string plan = purchase["plan"] == "family" ? "FAMILY" : "PREMIUM";
    // Paid days are added to the end of a running subscription to the same plan, a premium trial
    // included: 10 days left plus 30 bought make 40. A different plan, or one that is no longer in
    // force, starts from now.
    const qint64 from = inForce(s) && s["plan"] == plan ? s["activeUntil"].get<qint64>() : nowMs();
    s["plan"] = plan;
    s["status"] = "ACTIVE";
    s["activeUntil"] = from + purchase["durationDays"].get<qint64>() * kDayMs;
    s["custom"] = purchase["custom"];
    if (plan == "FAMILY") {
        const bool perUser = purchase["familyDeviceMode"] == "PER_USER";
        s["accountsLimit"] = purchase["accounts"];
        s["familyDeviceMode"] = perUser ? "PER_USER" : "SHARED";
        s["devicesPerAccount"] = perUser ? purchase["devicesPerAccount"] : Json(0);
        // In PER_USER mode the limit is a product, 5 accounts with 3 devices each giving 15. In
        // SHARED mode it is the pool as bought.
        s["devicesLimit"] = perUser ? purchase["accounts"].get<int>() * purchase["devicesPerAccount"].get<int>()
                                    : purchase["devices"].get<int>();
    } else {
        // The family fields are reset, so that a switch from family to premium leaves none of the
        // old composition behind.
        s["accountsLimit"] = 1;
        s["familyDeviceMode"] = "";
        s["devicesPerAccount"] = 0;
        s["devicesLimit"] = purchase["devices"];
    }
    log() << "dev payments: " << QString::fromStdString(plan) << " for " << purchase["durationDays"].get<int>()
          << " days paid for " << QString::fromStdString(userId) << Qt::endl;
}

// --- family --------------------------------------------------------------------

Json &families(DevBackend &backend)
{
    return plans(backend)["families"];
}

// The open family the user is an active member of.
Json *familyOf(DevBackend &backend, const std::string &userId)
{
    // A user is an active member of at most one open family, since creating a family and accepting
    // an invitation both refuse when this function finds one. The first match is therefore the
    // only one.
    for (auto &&[id, family] : families(backend).items()) {
        if (family["status"] != "ACTIVE") {
            continue;
        }
        // Former members and invitations stay in this list as records, so the user id alone is not
        // enough and the status has to match as well.
        for (const Json &member : family["members"]) {
            if (member["status"] == "ACTIVE" && member["userId"] == userId) {
                return &family;
            }
        }
    }
    return nullptr;
}

// The state keeps members and allocations inside the family record, while the answer has the three
// side by side. Erasing from a copy leaves the stored record whole.
Json snapshotOf(const Json &family)
{
    Json record = family;
    record.erase("members");
    record.erase("allocations");
    return {{"family", record}, {"members", family["members"]}, {"allocations", family["allocations"]}};
}

// Empty for an id without an account. An empty address matches no invitation, because the invite
// route insists on an '@'.
std::string emailOf(DevBackend &backend, const std::string &userId)
{
    const Json *a = account(backend, userId);
    return a ? a->value("email", std::string()) : std::string();
}

// An empty userId is stored as null: an invitation knows only an address, and accepting it fills
// in the id. The caller sets acceptedAt or inviteExpiresAt, whichever the status calls for.
Json newMember(const std::string &familyId, const std::string &userId, const std::string &email, const char *role,
               const char *status)
{
    const std::string now = iso(nowMs());
    return {{"id", randomId("dev_member_")},
            {"familyId", familyId},
            {"userId", userId.empty() ? Json(nullptr) : Json(userId)},
            {"email", email},
            {"role", role},
            {"status", status},
            {"inviteExpiresAt", nullptr},
            {"acceptedAt", nullptr},
            {"removedAt", nullptr},
            {"createdAt", now},
            {"updatedAt", now}};
}

void touch(Json &record)
{
    record["updatedAt"] = iso(nowMs());
}

// Tells whether a record takes up a seat. Active members and invitations that have not run out do;
// LEFT, REMOVED, DECLINED and expired ones do not. Expiry is never written into the record: the
// status stays INVITED and the time decides at each call.
bool liveMember(const Json &member)
{
    if (member["status"] == "ACTIVE") {
        return true;
    }
    if (member["status"] != "INVITED" || !member["inviteExpiresAt"].is_string()) {
        return false;
    }
    const QDateTime expires = QDateTime::fromString(QString::fromStdString(member["inviteExpiresAt"].get<std::string>()),
                                                    Qt::ISODateWithMs);
    return expires.toMSecsSinceEpoch() > nowMs();
}

// The prefix must be the fixed part of the route including its last slash, because whatever
// follows that length is decoded and taken as the id.
std::string idAfter(const LoopbackRequest &request, const QString &prefix)
{
    return QUrl::fromPercentEncoding(request.path.mid(prefix.size()).toUtf8()).toStdString();
}

void installPlansRoutes(DevBackend &backend)
{
    // The handlers copy this pointer and run long after this function has returned, so the backend
    // must stay alive at the same address while its routes are in use.
    DevBackend *b = &backend;

    backend.route("GET", QStringLiteral("/api/subscriptions/me"), [b](const LoopbackRequest &request) {
        const std::optional<QString> user = devAuthenticatedUserId(*b, request);
        if (!user) {
            return signInFirst();
        }
        const std::string id = user->toStdString();
        Json &pending = plans(*b)["pending"];
        // A handed-off purchase takes effect here, and erasing it makes it count once: with 3
        // premium days left and 30 bought, the first read shows 33 and a second read adds nothing.
        // The erase comes last because applyPurchase reads the entry by reference.
        if (pending.contains(id)) {
            applyPurchase(*b, id, pending[id]);
            pending.erase(id);
        }
        return DevBackend::json(200, subscriptionAnswer(*b, id));
    });

    backend.route("POST", QStringLiteral("/api/subscriptions/trial"), [b](const LoopbackRequest &request) {
        const std::optional<QString> user = devAuthenticatedUserId(*b, request);
        // An id without an account is answered like a missing sign-in, because the trial mark
        // would have nowhere to go.
        Json *a = user ? account(*b, user->toStdString()) : nullptr;
        if (!a) {
            return signInFirst();
        }
        const std::string id = user->toStdString();
        // The mark sits on the account and not on the subscription, so neither an expiry nor a
        // later purchase brings the trial back.
        if (a->value("trialUsed", false)) {
            return DevBackend::error(409, QStringLiteral("TRIAL_ALREADY_USED"), QStringLiteral("The trial was used"));
        }
        Json &s = subscriptionOf(*b, id);
        // Three outcomes: a running paid family plan refuses the trial, a running paid premium
        // plan grows by 7 days, and anything else, an expired plan included, is replaced by a
        // fresh premium trial.
        if (inForce(s) && s["plan"] == "FAMILY" && s["status"] == "ACTIVE") {
            return DevBackend::error(409, QStringLiteral("TRIAL_NOT_AVAILABLE"), QStringLiteral("Not with a family plan"));
        }
        if (inForce(s) && s["status"] == "ACTIVE") {
            s["activeUntil"] = s["activeUntil"].get<qint64>() + 7 * kDayMs; // the trial days are added
        } else {
            s = {{"plan", "PREMIUM"}, {"status", "TRIAL"}, {"activeUntil", nowMs() + 7 * kDayMs}, {"devicesLimit", 4},
                 {"accountsLimit", 1}, {"custom", false}, {"familyDeviceMode", ""}, {"devicesPerAccount", 0}};
        }
        // Creating the subscription entry can move the shared state: look the account up again.
        (*account(*b, id))["trialUsed"] = true;
        log() << "dev payments: trial started for " << *user << Qt::endl;
        return DevBackend::json(200, subscriptionAnswer(*b, id));
    });

    // Quote and hand-off share the checks and the pricing, so that the same input gives the same
    // amount in both. Only the hand-off writes to the state.
    auto priced = [b](const LoopbackRequest &request, bool handoff) {
        const std::optional<QString> user = devAuthenticatedUserId(*b, request);
        if (!user) {
            return signInFirst();
        }
        QString problem;
        const std::optional<Purchase> purchase = readPurchase(body(request), problem);
        if (!purchase) {
            return DevBackend::error(400, QStringLiteral("VALIDATION_FAILED"), problem);
        }
        const std::optional<Json> quote = quoteFor(*purchase, problem);
        if (!quote) {
            return DevBackend::error(400, problem, QStringLiteral("Unknown promo code"));
        }
        if (!handoff) {
            return DevBackend::json(200, {{"quote", *quote}});
        }
        // There is one slot per user: a second hand-off before the next subscription read replaces
        // the first, which is then never applied. The price is not kept, because applying needs
        // only the plan, its duration and its composition.
        plans(*b)["pending"][user->toStdString()] = {{"plan", purchase->plan},
                                                     {"durationDays", purchase->durationDays},
                                                     {"custom", purchase->custom},
                                                     {"accounts", purchase->accounts},
                                                     {"familyDeviceMode", purchase->familyDeviceMode},
                                                     {"devicesPerAccount", purchase->devicesPerAccount},
                                                     {"devices", purchase->devices}};
        log() << "dev payments: checkout hand-off for " << *user << " (" << QString::fromStdString(purchase->plan)
              << ", " << purchase->durationDays << " days, " << (*quote)["finalAmountRub"].get<int>()
              << " RUB); the next subscription read completes the purchase" << Qt::endl;
        // The expiresAt of a hand-off is a number of whole seconds since the epoch, 15 minutes
        // ahead, whereas an invitation sends ISO text.
        return DevBackend::json(200, {{"handoff", randomId("dev_handoff_")},
                                      {"expiresAt", (nowMs() + 15 * 60 * 1000) / 1000},
                                      {"quote", *quote}});
    };
    backend.route("POST", QStringLiteral("/api/payments/quote"),
                  [priced](const LoopbackRequest &request) { return priced(request, false); });
    backend.route("POST", QStringLiteral("/api/payments/yookassa/handoff"),
                  [priced](const LoopbackRequest &request) { return priced(request, true); });

    // Needs no sign-in and touches no state. The rates are constants and only the date follows the
    // clock, in UTC. At 82.9803 roubles to the dollar, 399 roubles come to about 4.81 USD.
    backend.route("GET", QStringLiteral("/api/public/currency-rates"), [](const LoopbackRequest &) {
        return DevBackend::json(200, {{"asOf", QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate).toStdString()},
                                      {"source", "https://www.cbr.ru/eng/currency_base/daily/"},
                                      {"stale", false},
                                      {"rubPerUnit", {{"USD", 82.9803}, {"EUR", 92.3322}, {"BRL", 14.9237}}}});
    });

    // --- family ---

    backend.route("GET", QStringLiteral("/api/family"), [b](const LoopbackRequest &request) {
        const std::optional<QString> user = devAuthenticatedUserId(*b, request);
        if (!user) {
            return signInFirst();
        }
        // Any active member gets the whole snapshot, not just the owner.
        const Json *family = familyOf(*b, user->toStdString());
        if (!family) {
            return DevBackend::error(404, QStringLiteral("FAMILY_NOT_FOUND"), QStringLiteral("No family"));
        }
        return DevBackend::json(200, snapshotOf(*family));
    });

    backend.route("POST", QStringLiteral("/api/family"), [b](const LoopbackRequest &request) {
        const std::optional<QString> user = devAuthenticatedUserId(*b, request);
        if (!user) {
            return signInFirst();
        }
        const std::string id = user->toStdString();
        const Json &s = subscriptionOf(*b, id);
        // A trial does not qualify, since the status has to be ACTIVE. This comes before the check
        // for an existing family, so a member without a family plan of their own gets 403 and not
        // 409.
        if (!inForce(s) || s["plan"] != "FAMILY" || s["status"] != "ACTIVE") {
            return DevBackend::error(403, QStringLiteral("FAMILY_PLAN_REQUIRED"), QStringLiteral("A Family plan is required"));
        }
        if (familyOf(*b, id)) {
            return DevBackend::error(409, QStringLiteral("FAMILY_ALREADY_EXISTS"), QStringLiteral("Already in a family"));
        }
        const std::string familyId = randomId("dev_family_");
        const std::string now = iso(nowMs());
        Json family = {{"id", familyId},           {"ownerUserId", id},  {"status", "ACTIVE"},
                       {"compositionLockedUntil", nullptr}, {"closedAt", nullptr}, {"createdAt", now},
                       {"updatedAt", now}};
        Json owner = newMember(familyId, id, emailOf(*b, id), "OWNER", "ACTIVE");
        owner["acceptedAt"] = now;
        // The owner is stored as a member like the others. That lets familyOf find the family for
        // them, and it takes a seat: a plan for 4 accounts leaves 3 to invite.
        family["members"] = Json::array({owner});
        family["allocations"] = Json::array();
        families(*b)[familyId] = family;
        return DevBackend::json(200, snapshotOf(families(*b)[familyId]));
    });

    backend.route("DELETE", QStringLiteral("/api/family"), [b](const LoopbackRequest &request) {
        const std::optional<QString> user = devAuthenticatedUserId(*b, request);
        if (!user) {
            return signInFirst();
        }
        Json *family = familyOf(*b, user->toStdString());
        // familyOf also finds a family in which the user is an ordinary member, so ownership needs
        // its own check.
        if (!family || (*family)["ownerUserId"] != user->toStdString()) {
            return DevBackend::error(403, QStringLiteral("FAMILY_OWNER_REQUIRED"), QStringLiteral("Only the owner closes the family"));
        }
        (*family)["status"] = "CLOSED";
        (*family)["closedAt"] = iso(nowMs());
        // The closed family stays in the table with its member records unchanged. familyOf skips
        // it from now on, which frees everyone in it to create or join another.
        touch(*family);
        return DevBackend::json(200, {{"success", true}});
    });

    backend.route("POST", QStringLiteral("/api/family/leave"), [b](const LoopbackRequest &request) {
        const std::optional<QString> user = devAuthenticatedUserId(*b, request);
        if (!user) {
            return signInFirst();
        }
        Json *family = familyOf(*b, user->toStdString());
        if (!family) {
            return DevBackend::error(404, QStringLiteral("FAMILY_NOT_FOUND"), QStringLiteral("No family"));
        }
        // Inviting, removing and closing all ask for the owner, so an open family without one
        // could no longer be managed.
        if ((*family)["ownerUserId"] == user->toStdString()) {
            return DevBackend::error(409, QStringLiteral("FAMILY_OWNER_CANNOT_LEAVE"), QStringLiteral("The owner closes the family"));
        }
        for (Json &member : (*family)["members"]) {
            if (member["userId"] == user->toStdString() && member["status"] == "ACTIVE") {
                // The record is kept and marked, and familyOf no longer matches it. A later
                // invitation to the same address adds a new record.
                member["status"] = "LEFT";
                member["removedAt"] = iso(nowMs());
                touch(member);
            }
        }
        return DevBackend::json(200, {{"success", true}});
    });

    backend.route("GET", QStringLiteral("/api/family/invitations/incoming"), [b](const LoopbackRequest &request) {
        const std::optional<QString> user = devAuthenticatedUserId(*b, request);
        if (!user) {
            return signInFirst();
        }
        // Invitations are matched by address and not by user id, so an account created after the
        // invitation was sent sees it too.
        const std::string mail = emailOf(*b, user->toStdString());
        Json items = Json::array();
        for (const auto &[id, family] : families(*b).items()) {
            if (family["status"] != "ACTIVE") {
                continue;
            }
            for (const Json &member : family["members"]) {
                // The status alone is not enough, because an invitation that has run out still
                // says INVITED.
                if (member["status"] == "INVITED" && member["email"] == mail && liveMember(member)) {
                    items.push_back({{"member", member}, {"ownerEmail", emailOf(*b, family["ownerUserId"])}});
                }
            }
        }
        return DevBackend::json(200, {{"items", items}});
    });

    backend.route("POST", QStringLiteral("/api/family/invitations"), [b](const LoopbackRequest &request) {
        const std::optional<QString> user = devAuthenticatedUserId(*b, request);
        if (!user) {
            return signInFirst();
        }
        Json *family = familyOf(*b, user->toStdString());
        if (!family || (*family)["ownerUserId"] != user->toStdString()) {
            return DevBackend::error(403, QStringLiteral("FAMILY_OWNER_REQUIRED"), QStringLiteral("Only the owner invites"));
        }
        // Trimmed and lower-cased before it is stored, so that the duplicate check below compares
        // addresses in one form.
        const std::string mail = QString::fromStdString(text(body(request), "email")).trimmed().toLower().toStdString();
        if (mail.find('@') == std::string::npos) {
            return DevBackend::error(400, QStringLiteral("VALIDATION_FAILED"), QStringLiteral("Email is required"));
        }
        // The owner and open invitations count too. With a limit of 4, the owner, one member and
        // one invitation make 3, so one more invitation fits and the request after it gets
        // FAMILY_FULL.
        const int live = int(std::count_if((*family)["members"].begin(), (*family)["members"].end(), liveMember));
        const int limit = subscriptionOf(*b, user->toStdString())["accountsLimit"].get<int>();
        if (live >= limit) {
            return DevBackend::error(409, QStringLiteral("FAMILY_FULL"), QStringLiteral("The family is full"));
        }
        for (const Json &member : (*family)["members"]) {
            // Only live records stand in the way: an address whose invitation was declined or ran
            // out, or whose member left, can be invited again.
            if (member["email"] == mail && liveMember(member)) {
                return DevBackend::error(409, QStringLiteral("FAMILY_MEMBER_EXISTS"), QStringLiteral("Already invited"));
            }
        }
        Json member = newMember((*family)["id"], std::string(), mail, "MEMBER", "INVITED");
        // Taken once, so that the stored record and the answer name the same instant.
        const qint64 expires = nowMs() + 7 * kDayMs;
        member["inviteExpiresAt"] = iso(expires);
        (*family)["members"].push_back(member);
        touch(*family);
        log() << "dev family: invitation for " << QString::fromStdString(mail) << Qt::endl;
        return DevBackend::json(200, {{"member", member}, {"inviteToken", randomId("dev_invite_")}, {"expiresAt", iso(expires)}});
    });

    backend.route("POST", QStringLiteral("/api/family/invitations/accept"), [b](const LoopbackRequest &request) {
        const std::optional<QString> user = devAuthenticatedUserId(*b, request);
        if (!user) {
            return signInFirst();
        }
        const std::string id = user->toStdString();
        const std::string invitation = text(body(request), "invitationId");
        // Keeps the rule that familyOf relies on, one open family per user, and so has to come
        // before the invitation is accepted.
        if (familyOf(*b, id)) {
            return DevBackend::error(409, QStringLiteral("FAMILY_ALREADY_MEMBER"), QStringLiteral("Already in a family"));
        }
        // The request names only the invitation, so all families are searched. The conditions must
        // hold together: another person's address, an expired invitation or a closed family gives
        // the same 404 as an unknown id. The seat was already counted when the invitation was
        // made, so the limit is not checked again here.
        for (auto &&[familyId, family] : families(*b).items()) {
            for (Json &member : family["members"]) {
                if (member["id"] == invitation && member["status"] == "INVITED" && member["email"] == emailOf(*b, id)
                    && liveMember(member) && family["status"] == "ACTIVE") {
                    member["status"] = "ACTIVE";
                    // Fills the null left by the invitation. From here on familyOf finds the
                    // member by user id.
                    member["userId"] = id;
                    member["acceptedAt"] = iso(nowMs());
                    touch(member);
                    touch(family);
                    return DevBackend::json(200, snapshotOf(family));
                }
            }
        }
        return DevBackend::error(404, QStringLiteral("FAMILY_INVITATION_NOT_FOUND"), QStringLiteral("No such invitation"));
    });

    backend.route("POST", QStringLiteral("/api/family/invitations/decline"), [b](const LoopbackRequest &request) {
        const std::optional<QString> user = devAuthenticatedUserId(*b, request);
        if (!user) {
            return signInFirst();
        }
        const std::string invitation = text(body(request), "invitationId");
        for (auto &&[familyId, family] : families(*b).items()) {
            for (Json &member : family["members"]) {
                // Unlike accepting, declining asks neither for a live invitation nor for an open
                // family, so one that has run out can still be declined.
                if (member["id"] == invitation && member["status"] == "INVITED"
                    && member["email"] == emailOf(*b, user->toStdString())) {
                    member["status"] = "DECLINED";
                    touch(member);
                    return DevBackend::json(200, {{"success", true}});
                }
            }
        }
        return DevBackend::error(404, QStringLiteral("FAMILY_INVITATION_NOT_FOUND"), QStringLiteral("No such invitation"));
    });

    // The owner's family and the member record named by the path, or an error reply.
    auto ownedMember = [b](const LoopbackRequest &request, const QString &prefix, Json *&family,
                           Json *&member) -> std::optional<LoopbackReply> {
        const std::optional<QString> user = devAuthenticatedUserId(*b, request);
        if (!user) {
            return signInFirst();
        }
        family = familyOf(*b, user->toStdString());
        if (!family || (*family)["ownerUserId"] != user->toStdString()) {
            return DevBackend::error(403, QStringLiteral("FAMILY_OWNER_REQUIRED"), QStringLiteral("Only the owner may"));
        }
        const std::string id = idAfter(request, prefix);
        for (Json &m : (*family)["members"]) {
            // A record of any status matches, former members included, so a route that needs an
            // active member checks that itself.
            if (m["id"] == id) {
                // Set only on success, while family may already be set when a refusal is returned.
                // Callers therefore use the two pointers only after getting nullopt.
                member = &m;
                return std::nullopt;
            }
        }
        return DevBackend::error(404, QStringLiteral("FAMILY_MEMBER_NOT_FOUND"), QStringLiteral("No such member"));
    };

    backend.route("DELETE", QStringLiteral("/api/family/members/*"), [b, ownedMember](const LoopbackRequest &request) {
        Json *family = nullptr;
        Json *member = nullptr;
        if (auto refused = ownedMember(request, QStringLiteral("/api/family/members/"), family, member)) {
            return *refused;
        }
        if ((*member)["role"] == "OWNER") {
            return DevBackend::error(409, QStringLiteral("FAMILY_OWNER_CANNOT_LEAVE"), QStringLiteral("The owner stays"));
        }
        (*member)["status"] = "REMOVED";
        (*member)["removedAt"] = iso(nowMs());
        // The record stays in the list, marked REMOVED. For an open invitation this withdraws it,
        // because accepting asks for the status INVITED.
        touch(*member);
        // The remaining allocations go into a new array, which avoids erasing from the one being
        // walked. Dropping the member's entry keeps a device limit from outliving the membership.
        Json kept = Json::array();
        for (const Json &allocation : (*family)["allocations"]) {
            if (allocation["memberId"] != (*member)["id"]) {
                kept.push_back(allocation);
            }
        }
        (*family)["allocations"] = kept;
        touch(*family);
        return DevBackend::json(200, snapshotOf(*family));
    });

    backend.route("PUT", QStringLiteral("/api/family/allocations/*"), [b, ownedMember](const LoopbackRequest &request) {
        Json *family = nullptr;
        Json *member = nullptr;
        if (auto refused = ownedMember(request, QStringLiteral("/api/family/allocations/"), family, member)) {
            return *refused;
        }
        const Json &s = subscriptionOf(*b, (*family)["ownerUserId"]);
        const int limit = integer(body(request), "connectionLimit", 0);
        // Allocations divide a shared pool, so PER_USER plans refuse them. With a devicesLimit of
        // 16, the values 1 to 16 pass while 0 and 17 do not. A missing or non-integer
        // connectionLimit reads as 0 and is refused too, as is a member who is not active.
        if (s["familyDeviceMode"] != "SHARED" || limit < 1 || limit > s["devicesLimit"].get<int>()
            || (*member)["status"] != "ACTIVE") {
            return DevBackend::error(400, QStringLiteral("FAMILY_ALLOCATION_INVALID"), QStringLiteral("Allocation not possible"));
        }
        Json &allocations = (*family)["allocations"];
        const std::string now = iso(nowMs());
        // Keeps one allocation per member: an existing entry is changed in place and keeps its
        // createdAt, and only a member without one reaches the push_back below.
        for (Json &allocation : allocations) {
            if (allocation["memberId"] == (*member)["id"]) {
                allocation["connectionLimit"] = limit;
                allocation["updatedAt"] = now;
                return DevBackend::json(200, snapshotOf(*family));
            }
        }
        allocations.push_back({{"memberId", (*member)["id"]}, {"connectionLimit", limit}, {"createdAt", now}, {"updatedAt", now}});
        return DevBackend::json(200, snapshotOf(*family));
    });

    backend.route("DELETE", QStringLiteral("/api/family/allocations/*"), [ownedMember](const LoopbackRequest &request) {
        Json *family = nullptr;
        Json *member = nullptr;
        if (auto refused = ownedMember(request, QStringLiteral("/api/family/allocations/"), family, member)) {
            return *refused;
        }
        // When the member has no allocation the new list equals the old one, so deleting twice
        // still answers 200 with the snapshot.
        Json kept = Json::array();
        for (const Json &allocation : (*family)["allocations"]) {
            if (allocation["memberId"] != (*member)["id"]) {
                kept.push_back(allocation);
            }
        }
        (*family)["allocations"] = kept;
        return DevBackend::json(200, snapshotOf(*family));
    });
}

} // namespace
} // namespace tovra

TOVRA_DEV_ROUTE_FAMILY(plans, tovra::installPlansRoutes);
