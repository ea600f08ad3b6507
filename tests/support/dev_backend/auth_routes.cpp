// The authentication family: accounts in memory, e-mail codes printed to the log.
//
// State under backend.state["auth"]:
//   "accounts":      e-mail -> {"id", "email", "username", "password"}
//   "accessTokens":  token -> {"userId", "deviceId"}
//   "refreshTokens": token -> {"userId", "deviceId"}
//   "devices":       "<userId>|<publicKey>" -> device id
//   "codes":         "<purpose>|<e-mail>" -> six-digit code
//   "verifications": token -> e-mail
//
// A demo account exists from the start; its password comes from
// TOVRA_DEV_DEMO_PASSWORD or is made up and printed once.

#include "tests/support/dev_backend/auth_routes.h"

#include <QRandomGenerator>
#include <QTextStream>

#include <cstdio>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

QTextStream &log()
{
    static QTextStream out(stdout);
    return out;
}

// Creates the tables on first use and returns a reference into backend.state, so writes through it
// last. ordered_json keeps an object's members in a vector, where adding a key can move its
// siblings, so fetch the reference anew in each handler.
Json &auth(DevBackend &backend)
{
    Json &a = backend.state["auth"];
    if (!a.is_object()) {
        a = {{"accounts", Json::object()},      {"accessTokens", Json::object()},  {"refreshTokens", Json::object()},
             {"devices", Json::object()},       {"codes", Json::object()},         {"verifications", Json::object()}};
    }
    return a;
}

// The count is in bytes and the text is twice as long: randomHex(6) draws two words, cuts the 8
// bytes to 6 and gives 12 characters.
QString randomHex(int bytes)
{
    // Whole 32-bit words, cut to size: every byte is drawn, also for counts that are no multiple of four.
    QByteArray data;
    while (data.size() < bytes) {
        const quint32 word = QRandomGenerator::system()->generate();
        data.append(reinterpret_cast<const char *>(&word), sizeof word);
    }
    data.truncate(bytes);
    return QString::fromLatin1(data.toHex());
}

// Draws from 0 to 999999 and pads with zeros, so 42 becomes "000042". The code stays text, because
// a number would lose those zeros when takeCode compares it.
QString sixDigits()
{
    return QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QLatin1Char('0'));
}

// Bad input does not throw: the last argument turns parse exceptions off, and a malformed body or
// an array becomes an empty object. Handlers then see missing fields and answer with their own
// errors.
Json body(const LoopbackRequest &request)
{
    Json json = Json::parse(request.body.constData(), request.body.constData() + request.body.size(), nullptr, false);
    return json.is_object() ? json : Json::object();
}

// A missing field and one of another type both read as an empty string, so {"code": 123456} with a
// bare number counts as no code.
std::string text(const Json &object, const char *field)
{
    auto it = object.find(field);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accounts, codes and verifications are keyed or compared by this trimmed, lower-case form, so
// handlers must take the address through here; a raw one could miss the stored key.
std::string email(const Json &object)
{
    return QString::fromStdString(text(object, "email")).trimmed().toLower().toStdString();
}

// The prefix must match in case and is 7 characters long with its space. With nothing after it the
// result is an empty string, which equals no issued token.
std::optional<std::string> bearer(const LoopbackRequest &request)
{
    const QByteArray header = request.headers.value("Authorization");
    if (!header.startsWith("Bearer ")) {
        return std::nullopt;
    }
    return header.mid(7).trimmed().toStdString();
}

// Lengths are UTF-8 bytes, not characters, with both ends included: 8 and 128 pass, 7 and 129 do
// not.
bool validPassword(const std::string &password)
{
    return password.size() >= 8 && password.size() <= 128;
}

// Picks the fields one by one so that the password stays out of the replies. The account must hold
// id, email and username, since operator[] on a const object requires the key to exist.
Json userJson(const Json &account)
{
    // "trialUsed" is set on the account by the plans family.
    return {{"id", account["id"]},
            {"email", account["email"]},
            {"username", account["username"]},
            {"trialUsed", account.value("trialUsed", false)}};
}

// A token pair for the account on the device the request described.
LoopbackReply issueSession(DevBackend &backend, const Json &account, const Json &request)
{
    Json &a = auth(backend);
    // Without a usable device object the public key is empty. For the demo account the device key
    // is then "dev_user_demo|", so such sign-ins of one user share a device id.
    const Json device = request.contains("device") && request["device"].is_object() ? request["device"] : Json::object();
    const std::string deviceKey = account["id"].get<std::string>() + "|" + text(device, "publicKey");
    // The id is made once per user and public key, so signing in again from the same device keeps
    // it, while another user with that key gets a different one.
    if (!a["devices"].contains(deviceKey)) {
        a["devices"][deviceKey] = "dev_device_" + randomHex(8).toStdString();
    }
    const std::string deviceId = a["devices"][deviceKey];
    const std::string access = "dev_access_" + randomHex(16).toStdString();
    const std::string refresh = "dev_refresh_" + randomHex(16).toStdString();
    // Both tokens carry the same owner object; logout compares it whole to find the tokens that
    // belong together.
    const Json owner = {{"userId", account["id"]}, {"deviceId", deviceId}};
    a["accessTokens"][access] = owner;
    a["refreshTokens"][refresh] = owner;
    std::string installationId = text(device, "installationId");
    if (installationId.empty()) {
        installationId = "app_" + randomHex(16).toStdString();
    }
    return DevBackend::json(200, {{"accessToken", access},
                                  {"refreshToken", refresh},
                                  {"user", userJson(account)},
                                  {"device", {{"id", deviceId}, {"installationId", installationId}}}});
}

// Walks the accounts because they are keyed by e-mail, not id. The pointer leads into the
// backend's state and must not be kept once an account is added; null means no such id.
const Json *accountById(DevBackend &backend, const std::string &id)
{
    for (const auto &[mail, account] : auth(backend)["accounts"].items()) {
        if (account["id"] == id) {
            return &account;
        }
    }
    return nullptr;
}

// Ends the user's sessions on all devices. Each table is rebuilt without their tokens, which
// avoids erasing from an object while iterating over it. The devices table stays, so a later
// sign-in finds its device id again.
void revokeUser(Json &a, const Json &userId)
{
    for (const char *table : {"accessTokens", "refreshTokens"}) {
        Json kept = Json::object();
        for (const auto &[token, owner] : a[table].items()) {
            if (owner["userId"] != userId) {
                kept[token] = owner;
            }
        }
        a[table] = kept;
    }
}

// Keeps one code per purpose and address: a second request overwrites the first code.
void sendCode(DevBackend &backend, const char *purpose, const std::string &mail)
{
    const QString code = sixDigits();
    auth(backend)["codes"][std::string(purpose) + "|" + mail] = code.toStdString();
    log() << "dev auth: " << purpose << " code for " << QString::fromStdString(mail) << ": " << code << Qt::endl;
}

// A match uses the code up, while a wrong one leaves it in place for another try. The purpose is
// part of the key, so a code sent to verify an address cannot reset a password.
bool takeCode(DevBackend &backend, const char *purpose, const std::string &mail, const std::string &code)
{
    Json &codes = auth(backend)["codes"];
    const std::string key = std::string(purpose) + "|" + mail;
    if (!codes.contains(key) || codes[key] != code) {
        return false;
    }
    codes.erase(key);
    return true;
}

void installAuthRoutes(DevBackend &backend)
{
    // The handlers keep this pointer after the call returns. They are stored in the backend
    // itself, which must therefore stay at its address; handlers in a copy would still work on the
    // first one's state.
    DevBackend *b = &backend;
    {
        QString password = qEnvironmentVariable("TOVRA_DEV_DEMO_PASSWORD");
        const bool madeUp = password.isEmpty();
        if (madeUp) {
            password = randomHex(6);
        }
        auth(backend)["accounts"]["demo@tovra.test"] = {
            {"id", "dev_user_demo"}, {"email", "demo@tovra.test"}, {"username", "demo"}, {"password", password.toStdString()}};
        log() << "dev auth: demo account demo@tovra.test"
              << (madeUp ? QStringLiteral(", password ") + password : QStringLiteral(" (password from TOVRA_DEV_DEMO_PASSWORD)"))
              << Qt::endl;
    }

    // An unknown address and a wrong password get the same answer, so the reply does not tell
    // which it was. Testing contains() first also keeps accounts[mail] from inserting a null
    // entry.
    backend.route("POST", QStringLiteral("/api/auth/login"), [b](const LoopbackRequest &request) {
        const Json in = body(request);
        Json &accounts = auth(*b)["accounts"];
        const std::string mail = email(in);
        if (!accounts.contains(mail) || accounts[mail]["password"] != text(in, "password")) {
            return DevBackend::error(401, QStringLiteral("AUTH_INVALID_CREDENTIALS"), QStringLiteral("Invalid email or password"));
        }
        return issueSession(*b, accounts[mail], in);
    });

    // Last of three steps: email-verification/request logs a code, its confirm trades the code for
    // a token, and the token is spent here. Success signs the user in with the same reply as
    // login.
    backend.route("POST", QStringLiteral("/api/auth/register"), [b](const LoopbackRequest &request) {
        const Json in = body(request);
        Json &a = auth(*b);
        const std::string mail = email(in);
        const std::string token = text(in, "emailVerificationToken");
        if (token.empty()) {
            return DevBackend::error(400, QStringLiteral("EMAIL_VERIFICATION_REQUIRED"), QStringLiteral("Verify the email first"));
        }
        if (!a["verifications"].contains(token) || a["verifications"][token] != mail) {
            return DevBackend::error(400, QStringLiteral("EMAIL_VERIFICATION_INVALID"), QStringLiteral("Verification is invalid"));
        }
        if (a["accounts"].contains(mail)) {
            return DevBackend::error(409, QStringLiteral("AUTH_EMAIL_EXISTS"), QStringLiteral("Email already registered"));
        }
        if (!validPassword(text(in, "password")) || text(in, "username").size() < 3) {
            return DevBackend::error(400, QStringLiteral("VALIDATION_FAILED"), QStringLiteral("Invalid registration data"));
        }
        // Spent after the last check, so a registration refused for a short password or username
        // can be repeated with the same token.
        a["verifications"].erase(token);
        a["accounts"][mail] = {{"id", "dev_user_" + randomHex(8).toStdString()},
                               {"email", mail},
                               {"username", text(in, "username")},
                               {"password", text(in, "password")}};
        log() << "dev auth: registered " << QString::fromStdString(mail) << Qt::endl;
        return issueSession(*b, a["accounts"][mail], in);
    });

    backend.route("POST", QStringLiteral("/api/auth/refresh"), [b](const LoopbackRequest &request) {
        const Json in = body(request);
        Json &a = auth(*b);
        const std::string refresh = text(in, "refreshToken");
        if (!a["refreshTokens"].contains(refresh)) {
            return DevBackend::error(401, QStringLiteral("REFRESH_TOKEN_INVALID"), QStringLiteral("Refresh token is not valid"));
        }
        // A copy, because the erase that follows would leave a reference dangling.
        const Json owner = a["refreshTokens"][refresh];
        a["refreshTokens"].erase(refresh); // rotated
        const Json *account = accountById(*b, owner["userId"]);
        if (!account) {
            return DevBackend::error(401, QStringLiteral("REFRESH_TOKEN_INVALID"), QStringLiteral("Account is gone"));
        }
        const std::string access = "dev_access_" + randomHex(16).toStdString();
        const std::string next = "dev_refresh_" + randomHex(16).toStdString();
        // The owner is carried over, so the session stays on its device and logout still finds the
        // new tokens. Access tokens issued earlier keep working until logout or a password reset.
        a["accessTokens"][access] = owner;
        a["refreshTokens"][next] = owner;
        return DevBackend::json(200, {{"accessToken", access},
                                      {"refreshToken", next},
                                      {"user", userJson(*account)},
                                      {"device", {{"id", owner["deviceId"]}}}});
    });

    backend.route("GET", QStringLiteral("/api/auth/me"), [b](const LoopbackRequest &request) {
        const std::optional<QString> userId = devAuthenticatedUserId(*b, request);
        const Json *account = userId ? accountById(*b, userId->toStdString()) : nullptr;
        if (!account) {
            return DevBackend::error(401, QStringLiteral("UNAUTHORIZED"), QStringLiteral("Sign in first"));
        }
        return DevBackend::json(200, {{"user", userJson(*account)}});
    });

    backend.route("POST", QStringLiteral("/api/auth/logout"), [b](const LoopbackRequest &request) {
        const std::optional<std::string> token = bearer(request);
        Json &a = auth(*b);
        if (!token || !a["accessTokens"].contains(*token)) {
            return DevBackend::error(401, QStringLiteral("UNAUTHORIZED"), QStringLiteral("Sign in first"));
        }
        // Copied out first, since the loop replaces the very table it comes from.
        const Json owner = a["accessTokens"][*token];
        for (const char *table : {"accessTokens", "refreshTokens"}) {
            Json kept = Json::object();
            for (const auto &[t, o] : a[table].items()) {
                // Comparing user and device together ends this device's tokens, older access
                // tokens included, and leaves the user's other devices signed in.
                if (o != owner) {
                    kept[t] = o;
                }
            }
            a[table] = kept;
        }
        return DevBackend::json(200, {{"success", true}});
    });

    backend.route("POST", QStringLiteral("/api/auth/email-verification/request"), [b](const LoopbackRequest &request) {
        const std::string mail = email(body(request));
        if (mail.find('@') == std::string::npos) {
            return DevBackend::error(400, QStringLiteral("VALIDATION_FAILED"), QStringLiteral("Email is required"));
        }
        sendCode(*b, "email-verification", mail);
        return DevBackend::json(200, {{"codeSent", true}, {"retryAfterSeconds", 60}});
    });

    backend.route("POST", QStringLiteral("/api/auth/email-verification/confirm"), [b](const LoopbackRequest &request) {
        const Json in = body(request);
        const std::string mail = email(in);
        if (!takeCode(*b, "email-verification", mail, text(in, "code"))) {
            return DevBackend::error(400, QStringLiteral("EMAIL_CODE_INVALID"), QStringLiteral("The code is not valid"));
        }
        const std::string token = "dev_verification_" + randomHex(16).toStdString();
        auth(*b)["verifications"][token] = mail;
        return DevBackend::json(200, {{"success", true}, {"emailVerificationToken", token}});
    });

    backend.route("POST", QStringLiteral("/api/auth/password-recovery/code/request"), [b](const LoopbackRequest &request) {
        const std::string mail = email(body(request));
        // Answers alike whether or not the account exists.
        if (auth(*b)["accounts"].contains(mail)) {
            sendCode(*b, "password-recovery", mail);
        }
        return DevBackend::json(200, {{"success", true}});
    });

    backend.route("POST", QStringLiteral("/api/auth/password-recovery/code/confirm"), [b](const LoopbackRequest &request) {
        const Json in = body(request);
        const std::string mail = email(in);
        Json &a = auth(*b);
        // The code is used up before the new password is checked, so after VALIDATION_FAILED a new
        // code must be requested.
        if (!a["accounts"].contains(mail) || !takeCode(*b, "password-recovery", mail, text(in, "code"))) {
            return DevBackend::error(400, QStringLiteral("PASSWORD_RECOVERY_INVALID"), QStringLiteral("The code is not valid"));
        }
        if (!validPassword(text(in, "newPassword"))) {
            return DevBackend::error(400, QStringLiteral("VALIDATION_FAILED"), QStringLiteral("Invalid password"));
        }
        a["accounts"][mail]["password"] = text(in, "newPassword");
        // Tokens obtained with the old password end here. No new pair is issued, so the client has
        // to log in again.
        revokeUser(a, a["accounts"][mail]["id"]);
        return DevBackend::json(200, {{"success", true}});
    });
}

} // namespace

// Reads the state with find() and not through auth(), which needs a mutable backend and would
// create the tables. Until they exist the answer is nullopt. Whether the account still exists is
// left to the caller.
std::optional<QString> devAuthenticatedUserId(const DevBackend &backend, const LoopbackRequest &request)
{
    const std::optional<std::string> token = bearer(request);
    const auto a = backend.state.find("auth");
    if (!token || a == backend.state.end() || !a->contains("accessTokens")) {
        return std::nullopt;
    }
    const Json &tokens = (*a)["accessTokens"];
    auto it = tokens.find(*token);
    if (it == tokens.end()) {
        return std::nullopt;
    }
    return QString::fromStdString((*it)["userId"].get<std::string>());
}

} // namespace tovra

TOVRA_DEV_ROUTE_FAMILY(auth, tovra::installAuthRoutes);
