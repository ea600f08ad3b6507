// Stand-in for the sing-box tunnel engine, started by the tests as a real child.
//
//   version                 "sing-box version ... (tovra stand-in)", exit 0
//   generate wg-keypair     a real X25519 key pair: "PrivateKey: <b64>" / "PublicKey: <b64>"
//   check -c <file>         JSON and structural checks of the configurations the client writes
//                           (the main tunnel's and the AmneziaWG 3 split router's)
//   run -c <file>           checks, then writes "sing-box started (" to the configured log,
//                           marks its adapter and runs until terminated
//
// Controls: environment variables, overridden by "sing-box-standin.json" in the working
// folder (keys in brackets):
//   TOVRA_SINGBOX_VERSION_TEXT       [versionText]     version output instead of the default
//   TOVRA_SINGBOX_VERSION_EXIT       [versionExit]     exit code of "version"
//   TOVRA_SINGBOX_KEYPAIR_FORMAT     [keyPairFormat]   labelled (default), equals, bare, broken
//   TOVRA_SINGBOX_GENERATE_EXIT      [generateExit]    exit code of "generate" (non-zero: nothing printed)
//   TOVRA_SINGBOX_CHECK_EXIT         [checkExit]       forces the exit code of "check"
//   TOVRA_SINGBOX_ADAPTER_DIR        [adapterDirectory] folder where "run" creates a file named
//                                    after the TUN interface, holding its process id; removed on a
//                                    clean end
//   TOVRA_SINGBOX_EARLY_EXIT_RUNS    [earlyExitRuns]   the first N runs in this working folder end
//                                    before the adapter comes up (counted in "sing-box-standin.runs")
//   TOVRA_SINGBOX_EXIT_AFTER_MS      [exitAfterMs]     a running engine ends by itself after N ms
//   TOVRA_SINGBOX_EXIT_CODE          [exitCode]        exit code of an early or self-chosen end (default 1)
//   TOVRA_SINGBOX_IGNORE_TERM        [ignoreTerm]      "1": termination is ignored (only a kill ends it)
//   TOVRA_SINGBOX_NO_ADAPTER         [noAdapter]       "1": "run" keeps running but its adapter never
//                                    comes up (no marker is made)
//   TOVRA_SINGBOX_ARGS_LOG           [argsLog]         appends each command line to this file

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QHostAddress>
#include <QRegularExpression>
#include <QString>
#include <QUuid>

#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using Json = nlohmann::ordered_json;

namespace {

// Set once by loadControls at the start of main and only read after that, through control and
// controlInt. It has to stay a JSON object: while it is empty, each setting falls through to its
// environment variable.
Json g_controls = Json::object();

// Looks in the control file first, then the environment, then uses the fallback. A JSON value that
// is not a string is returned as its JSON text, so 1 and "1" both give "1", while true gives
// "true" and does not match the "1" that the switches compare against. A variable that is set but
// empty still wins over the fallback.
std::string control(const char *key, const char *env, const std::string &fallback = {})
{
    if (g_controls.contains(key)) {
        const Json &value = g_controls[key];
        return value.is_string() ? value.get<std::string>() : value.dump();
    }
    const char *value = std::getenv(env);
    return value ? std::string(value) : fallback;
}

// Asks control without a fallback, so a missing and an empty setting look alike and both give the
// caller's number. Text that std::stoi cannot read or that overflows an int does the same, so a
// mistyped control never throws.
int controlInt(const char *key, const char *env, int fallback)
{
    const std::string text = control(key, env);
    if (text.empty())
        return fallback;
    try {
        return std::stoi(text);
    } catch (...) {
        return fallback;
    }
}

void loadControls()
{
    std::ifstream file("sing-box-standin.json");
    if (file) {
        // With exceptions turned off, malformed JSON comes back as a discarded value that is not
        // an object. The test below then resets the controls, so a broken file acts like an absent
        // one.
        g_controls = Json::parse(file, nullptr, false);
        if (!g_controls.is_object())
            g_controls = Json::object();
    }
}

// --- key pair --------------------------------------------------------------

std::string base64(const unsigned char *bytes, size_t length)
{
    // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a closing
    // NUL. For 32 bytes that is 4 * 11 + 1 = 45; the returned count of 44 leaves out the NUL, and
    // the resize cuts it off.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes, int(length));
    out.resize(size_t(written));
    return out;
}

int generateKeyPair()
{
    // Settled before any key is made, so a forced failure leaves standard output empty and a
    // caller finds nothing to parse.
    const int code = controlInt("generateExit", "TOVRA_SINGBOX_GENERATE_EXIT", 0);
    if (code != 0) {
        std::cerr << "FATAL[0000] generate: failed on request\n";
        return code;
    }
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY *key = nullptr;
    // The order matters: each call needs the result of the one before, and the short circuit stops
    // at the first failure, so key is used below only after a successful keygen.
    if (!context || EVP_PKEY_keygen_init(context) <= 0 || EVP_PKEY_keygen(context, &key) <= 0) {
        std::cerr << "FATAL[0000] generate: X25519 key generation failed\n";
        return 1;
    }
    unsigned char privateKey[32];
    unsigned char publicKey[32];
    // Both lengths are in-out arguments: the buffer size goes in and the number of bytes written
    // comes out. An X25519 key fills all 32.
    size_t privateLength = sizeof privateKey;
    size_t publicLength = sizeof publicKey;
    EVP_PKEY_get_raw_private_key(key, privateKey, &privateLength);
    EVP_PKEY_get_raw_public_key(key, publicKey, &publicLength);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(context);
    const std::string priv = base64(privateKey, privateLength);
    const std::string pub = base64(publicKey, publicLength);
    // A format name that is not recognised ends in the last branch and prints the labelled form.
    // Each format returns 0, the broken one too, so the caller has to notice bad output from the
    // text alone.
    const std::string format = control("keyPairFormat", "TOVRA_SINGBOX_KEYPAIR_FORMAT", "labelled");
    if (format == "bare") {
        std::cout << priv << "\n" << pub << "\n";
    } else if (format == "equals") {
        std::cout << "private key = " << priv << "\npublic key = " << pub << "\n";
    } else if (format == "broken") {
        // Keeps 20 of the 44 base64 characters and leaves out the public key line, which gives a
        // truncated key and a missing one in a single answer.
        std::cout << "PrivateKey: " << priv.substr(0, 20) << "\n";
    } else {
        std::cout << "PrivateKey: " << priv << "\nPublicKey: " << pub << "\n";
    }
    return 0;
}

// --- configuration checks --------------------------------------------------

struct Invalid : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The single exit for a failed check: run and check catch Invalid and print its text after
// "FATAL[0000] ", for example "log: unknown level". Because it never returns, the code after a
// call may rely on the condition that was tested.
[[noreturn]] void fail(const std::string &where, const std::string &what) { throw Invalid(where + ": " + what); }

// The presence test must come first, since operator[] on a const object does not allow a missing
// key. The result is a reference into the object passed in, so it is valid only as long as that
// configuration lives.
const Json &member(const Json &object, const char *key, const std::string &where)
{
    if (!object.is_object() || !object.contains(key))
        fail(where, std::string("missing ") + key);
    return object[key];
}

// A required field must be there and must not be empty. With required set to false, both a missing
// field and an empty string give "", but a value of another type is still refused.
std::string text(const Json &object, const char *key, const std::string &where, bool required = true)
{
    if (!object.contains(key)) {
        if (required)
            fail(where, std::string("missing ") + key);
        return {};
    }
    const Json &value = object[key];
    if (!value.is_string() || (required && value.get<std::string>().empty()))
        fail(where, std::string(key) + " must be a non-empty string");
    return value.get<std::string>();
}

// Both bounds are inclusive. The JSON type has to be an integer, so 1420 passes while "1420" and
// 1420.0 are refused.
long long integer(const Json &object, const char *key, const std::string &where, long long low, long long high)
{
    const Json &value = member(object, key, where);
    if (!value.is_number_integer())
        fail(where, std::string(key) + " must be an integer");
    const long long n = value.get<long long>();
    if (n < low || n > high)
        fail(where, std::string(key) + " out of range");
    return n;
}

// Catches misspelt or unexpected fields by name alone; whether a field is present and has the
// right type is left to the other helpers. It also proves that the value is an object, which
// callers rely on before they look up optional keys.
void onlyKeys(const Json &object, std::initializer_list<const char *> allowed, const std::string &where)
{
    if (!object.is_object())
        fail(where, "must be an object");
    for (const auto &item : object.items()) {
        bool known = false;
        for (const char *key : allowed)
            known = known || item.key() == key;
        if (!known)
            fail(where, "unknown field " + item.key());
    }
}

// An empty list fails by default. So "endpoints": [] is an error, although leaving the key out is
// accepted by checkConfiguration.
const Json &array(const Json &object, const char *key, const std::string &where, bool nonEmpty = true)
{
    const Json &value = member(object, key, where);
    if (!value.is_array() || (nonEmpty && value.empty()))
        fail(where, std::string(key) + " must be a non-empty list");
    return value;
}

// The key itself is mandatory here, so callers with an optional list test contains first.
void stringList(const Json &object, const char *key, const std::string &where)
{
    for (const Json &item : array(object, key, where)) {
        if (!item.is_string() || item.get<std::string>().empty())
            fail(where, std::string(key) + " holds an empty or non-string entry");
    }
}

bool isIp(const std::string &value)
{
    QHostAddress address;
    // Comparing with Qt's own spelling accepts only the canonical form. "::1" passes, but
    // "0:0:0:0:0:0:0:1" is refused, because toString turns it into "::1".
    return address.setAddress(QString::fromStdString(value)) && QString::fromStdString(value) == address.toString();
}

void prefixList(const Json &object, const char *key, const std::string &where)
{
    for (const Json &item : array(object, key, where)) {
        // An entry that is not a string becomes empty text, has no slash and so fails like any
        // other bad prefix instead of throwing a JSON type error.
        const std::string value = item.is_string() ? item.get<std::string>() : std::string();
        const auto slash = value.find('/');
        bool ok = slash != std::string::npos && isIp(value.substr(0, slash));
        if (ok) {
            try {
                size_t used = 0;
                const int bits = std::stoi(value.substr(slash + 1), &used);
                ok = used == value.size() - slash - 1 && bits >= 0
                    && bits <= (value.find(':') != std::string::npos ? 128 : 32);
            } catch (...) {
                ok = false;
            }
        }
        if (!ok)
            fail(where, std::string(key) + " holds an invalid prefix: " + value);
    }
}

// Accepts text that decodes to exactly 32 bytes. WireGuard keys use the standard alphabet and the
// REALITY public key the URL-safe one, with - and _ in place of + and /. The abort option turns a
// foreign character into an error; without it the decoder would skip the character and go on. The
// message does not repeat the key.
void key32(const std::string &value, const std::string &where, bool urlSafe)
{
    QByteArray decoded;
    const auto options = urlSafe ? (QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) : QByteArray::Base64Encoding;
    const auto result = QByteArray::fromBase64Encoding(QByteArray::fromStdString(value), options | QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.size() != 32)
        fail(where, "invalid key");
}

// Names collected while checkConfiguration walks the lists, so that later references can be tested
// against them. A set must be complete before anything that refers to it is checked.
struct Tags {
    // Endpoint tags go in here as well: an endpoint and an outbound cannot share a tag, and a
    // route rule can point at either.
    std::set<std::string> outbounds;
    // A separate name space, so a DNS server may carry the same tag as an outbound.
    std::set<std::string> dnsServers;
};

// Serves both dns.rules and route.rules, with the dns flag choosing which actions and targets are
// valid. Both tag sets must already be filled. Errors carry the position, as in "route.rules[2]:
// unknown outbound x".
void checkRules(const Json &rules, const Tags &tags, bool dns, const std::string &where)
{
    // Only the type is tested, so an empty rule list is fine here, unlike the lists read through
    // array.
    if (!rules.is_array())
        fail(where, "rules must be a list");
    int index = 0;
    for (const Json &rule : rules) {
        const std::string at = where + "[" + std::to_string(index++) + "]";
        // One set of names covers DNS and route rules. Running it first also guarantees that the
        // rule is an object before the optional fields are looked up.
        onlyKeys(rule, {"action", "outbound", "server", "method", "protocol", "network", "port", "domain_suffix",
                        "process_name", "process_path", "process_path_regex", "ip_version"},
                 at);
        if (rule.contains("ip_version"))
            integer(rule, "ip_version", at, 4, 6);
        for (const char *list : {"domain_suffix", "process_name", "process_path", "process_path_regex"}) {
            if (rule.contains(list))
                stringList(rule, list, at);
        }
        if (rule.contains("process_path_regex")) {
            // The loop above has already shown that each entry is a non-empty string, so get
            // cannot throw here. Keep that order.
            for (const Json &pattern : rule["process_path_regex"]) {
                if (!QRegularExpression(QString::fromStdString(pattern.get<std::string>())).isValid())
                    fail(at, "invalid process_path_regex");
            }
        }
        // The comparison is with a single string, so a list such as ["tcp", "udp"] is refused too.
        if (rule.contains("network") && rule["network"] != "udp" && rule["network"] != "tcp")
            fail(at, "invalid network");
        if (rule.contains("port"))
            integer(rule, "port", at, 1, 65535);
        // A rule without an action counts as "route" and must therefore name a known target.
        const std::string action = rule.contains("action") ? text(rule, "action", at) : std::string("route");
        if (dns) {
            if (action != "route")
                fail(at, "unknown DNS rule action " + action);
            if (!tags.dnsServers.count(text(rule, "server", at)))
                fail(at, "unknown DNS server " + rule["server"].get<std::string>());
            // DNS rules are finished here; the actions and outbound tests below belong to route
            // rules.
            continue;
        }
        if (action == "route") {
            if (!tags.outbounds.count(text(rule, "outbound", at)))
                fail(at, "unknown outbound " + rule["outbound"].get<std::string>());
        } else if (action == "reject") {
            const std::string method = rule.contains("method") ? text(rule, "method", at) : "default";
            if (method != "default" && method != "drop")
                fail(at, "invalid reject method");
        } else if (action != "sniff" && action != "hijack-dns") {
            fail(at, "unknown action " + action);
        }
        // A target has a meaning only for "route". For example, {"action": "reject", "method":
        // "drop"} passes, but the same rule with an outbound added fails here, even if that
        // outbound exists.
        if (action != "route" && rule.contains("outbound"))
            fail(at, "outbound on a non-route action");
    }
}

// VLESS outbounds pass reality as true, which makes the utls and reality blocks mandatory.
// Hysteria2 passes false and needs only the enabled flag and the server name.
void checkTls(const Json &tls, const std::string &where, bool reality)
{
    onlyKeys(tls, {"enabled", "server_name", "insecure", "utls", "reality"}, where);
    // Compares with the JSON boolean, so "true" as a string or the number 1 does not count as
    // enabled.
    if (member(tls, "enabled", where) != true)
        fail(where, "tls must be enabled");
    text(tls, "server_name", where);
    if (tls.contains("insecure") && !tls["insecure"].is_boolean())
        fail(where, "insecure must be a boolean");
    if (reality) {
        const Json &utls = member(tls, "utls", where);
        onlyKeys(utls, {"enabled", "fingerprint"}, where + ".utls");
        static const std::set<std::string> fingerprints{"chrome", "firefox", "edge", "safari", "360", "qq", "ios",
                                                        "android", "random", "randomized"};
        if (!fingerprints.count(text(utls, "fingerprint", where + ".utls")))
            fail(where + ".utls", "unknown fingerprint");
        const Json &realityObject = member(tls, "reality", where);
        onlyKeys(realityObject, {"enabled", "public_key", "short_id"}, where + ".reality");
        key32(text(realityObject, "public_key", where + ".reality"), where + ".reality.public_key", true);
        if (realityObject.contains("short_id")) {
            const std::string id = text(realityObject, "short_id", where + ".reality");
            // At most 16 hex digits in whole bytes, which is up to 8 bytes: "0a1b" passes, "abc"
            // fails for its odd length. An empty string was already refused by text, so a
            // configuration without a short id has to leave the field out.
            if (id.size() > 16 || id.size() % 2 || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                fail(where + ".reality", "invalid short_id");
        }
    }
}

// Returns the interface name and the log path.
std::pair<std::string, std::string> checkConfiguration(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw Invalid("read config at " + path + ": no such file");
    std::stringstream content;
    content << file.rdbuf();
    Json config;
    try {
        // This parse throws on bad syntax, and the handler turns that into Invalid, the only type
        // that run and check catch.
        config = Json::parse(content.str());
    } catch (const std::exception &error) {
        throw Invalid(std::string("decode config at ") + path + ": " + error.what());
    }
    onlyKeys(config, {"log", "dns", "inbounds", "endpoints", "outbounds", "route"}, "config");

    const Json &log = member(config, "log", "config");
    onlyKeys(log, {"level", "timestamp", "output"}, "log");
    static const std::set<std::string> levels{"trace", "debug", "info", "warn", "error", "fatal", "panic"};
    if (!levels.count(text(log, "level", "log")))
        fail("log", "unknown level");
    const std::string logPath = text(log, "output", "log", false);

    // The order from here on follows the references. Endpoint and outbound tags come first, then
    // the DNS servers, whose detour names an outbound, and after that the resolvers, rules and
    // final entries, which need both sets.
    Tags tags;
    const auto addTag = [&tags](const std::string &tag, const std::string &where) {
        // The insert reports whether the tag was new, so recording it and finding a duplicate are
        // one step.
        if (!tags.outbounds.insert(tag).second)
            fail(where, "duplicate tag " + tag);
    };
    const Json &dnsConfig = member(config, "dns", "config");
    onlyKeys(dnsConfig, {"servers", "rules", "final", "strategy"}, "dns");
    if (config.contains("endpoints")) {
        int index = 0;
        for (const Json &endpoint : array(config, "endpoints", "config")) {
            const std::string at = "endpoints[" + std::to_string(index++) + "]";
            onlyKeys(endpoint, {"type", "tag", "system", "mtu", "domain_resolver", "udp_fragment", "address",
                                "private_key", "peers"},
                     at);
            if (text(endpoint, "type", at) != "wireguard")
                fail(at, "unknown endpoint type");
            addTag(text(endpoint, "tag", at), at);
            integer(endpoint, "mtu", at, 576, 65535);
            prefixList(endpoint, "address", at);
            key32(text(endpoint, "private_key", at), at + ".private_key", false);
            int peerIndex = 0;
            for (const Json &peer : array(endpoint, "peers", at)) {
                const std::string pat = at + ".peers[" + std::to_string(peerIndex++) + "]";
                onlyKeys(peer, {"address", "port", "public_key", "allowed_ips", "persistent_keepalive_interval"}, pat);
                // Any non-empty text will do, so a peer may be given by host name; its port is a
                // field of its own.
                text(peer, "address", pat);
                integer(peer, "port", pat, 1, 65535);
                key32(text(peer, "public_key", pat), pat + ".public_key", false);
                prefixList(peer, "allowed_ips", pat);
                // The field must be present, but 0 is allowed, which in WireGuard means no
                // keepalive.
                integer(peer, "persistent_keepalive_interval", pat, 0, 65535);
            }
        }
    }
    int index = 0;
    for (const Json &outbound : array(config, "outbounds", "config")) {
        const std::string at = "outbounds[" + std::to_string(index++) + "]";
        // Read before onlyKeys because the set of allowed fields depends on the type.
        const std::string type = text(outbound, "type", at);
        addTag(text(outbound, "tag", at), at);
        if (type == "direct") {
            onlyKeys(outbound, {"type", "tag", "bind_interface"}, at);
            if (outbound.contains("bind_interface"))
                text(outbound, "bind_interface", at);
        } else if (type == "vless") {
            onlyKeys(outbound, {"type", "tag", "server", "server_port", "uuid", "flow", "packet_encoding",
                                "domain_resolver", "tls"},
                     at);
            text(outbound, "server", at);
            integer(outbound, "server_port", at, 1, 65535);
            // QUuid gives a null value for text it cannot parse, so this refuses malformed ids and
            // the all-zero one alike.
            if (QUuid::fromString(QString::fromStdString(text(outbound, "uuid", at))).isNull())
                fail(at, "invalid uuid");
            if (outbound.contains("flow") && text(outbound, "flow", at) != "xtls-rprx-vision")
                fail(at, "unsupported flow");
            checkTls(member(outbound, "tls", at), at + ".tls", true);
        } else if (type == "hysteria2") {
            onlyKeys(outbound, {"type", "tag", "server", "server_port", "password", "domain_resolver", "udp_fragment", "tls"}, at);
            text(outbound, "server", at);
            integer(outbound, "server_port", at, 1, 65535);
            text(outbound, "password", at);
            checkTls(member(outbound, "tls", at), at + ".tls", false);
        } else {
            fail(at, "unknown outbound type " + type);
        }
    }

    index = 0;
    for (const Json &server : array(dnsConfig, "servers", "dns")) {
        const std::string at = "dns.servers[" + std::to_string(index++) + "]";
        onlyKeys(server, {"type", "tag", "server", "server_port", "detour", "bind_interface"}, at);
        if (server.contains("bind_interface"))
            text(server, "bind_interface", at);
        if (text(server, "type", at) != "udp")
            fail(at, "unknown DNS server type");
        if (!tags.dnsServers.insert(text(server, "tag", at)).second)
            fail(at, "duplicate DNS server tag");
        // Only a literal address is accepted, since a host name would itself need a resolver.
        if (!isIp(text(server, "server", at)))
            fail(at, "server must be an IP address");
        integer(server, "server_port", at, 1, 65535);
        if (server.contains("detour") && !tags.outbounds.count(text(server, "detour", at)))
            fail(at, "unknown detour");
    }
    // Outbounds and DNS servers refer to each other, so domain_resolver can be tested only now, in
    // a second pass. The contains test matters: on this non-const object operator[] would insert a
    // null "endpoints", and as ordered_json keeps its members in a vector, that could move them
    // and leave references such as dnsConfig dangling.
    for (const Json *group : {&config["outbounds"], config.contains("endpoints") ? &config["endpoints"] : nullptr}) {
        if (!group)
            continue;
        for (const Json &outbound : *group) {
            if (outbound.contains("domain_resolver") && !tags.dnsServers.count(outbound["domain_resolver"].get<std::string>()))
                fail("outbounds", "unknown domain_resolver");
        }
    }
    if (dnsConfig.contains("rules"))
        checkRules(dnsConfig["rules"], tags, true, "dns.rules");
    if (!tags.dnsServers.count(text(dnsConfig, "final", "dns")))
        fail("dns", "unknown final server");
    static const std::set<std::string> strategies{"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};
    if (dnsConfig.contains("strategy") && !strategies.count(text(dnsConfig, "strategy", "dns")))
        fail("dns", "unknown strategy");

    // Ends up as the name from the last inbound if there are several. It is never empty on return,
    // because the list must have an entry and each entry must have a name.
    std::string interfaceName;
    index = 0;
    for (const Json &inbound : array(config, "inbounds", "config")) {
        const std::string at = "inbounds[" + std::to_string(index++) + "]";
        onlyKeys(inbound, {"type", "tag", "interface_name", "address", "mtu", "auto_route", "strict_route", "stack",
                           "route_address", "route_exclude_address"},
                 at);
        for (const char *list : {"route_address", "route_exclude_address"}) {
            if (inbound.contains(list))
                prefixList(inbound, list, at);
        }
        if (text(inbound, "type", at) != "tun")
            fail(at, "unknown inbound type");
        text(inbound, "tag", at);
        interfaceName = text(inbound, "interface_name", at);
        prefixList(inbound, "address", at);
        integer(inbound, "mtu", at, 576, 65535);
        const std::string stack = text(inbound, "stack", at);
        if (stack != "system" && stack != "gvisor" && stack != "mixed")
            fail(at, "unknown stack");
    }

    const Json &route = member(config, "route", "config");
    onlyKeys(route, {"auto_detect_interface", "default_domain_resolver", "rules", "final"}, "route");
    if (!tags.dnsServers.count(text(route, "default_domain_resolver", "route")))
        fail("route", "unknown default_domain_resolver");
    // Unlike dns.rules, which may be left out, the route must have a rules list, even if it is
    // empty.
    checkRules(member(route, "rules", "route"), tags, false, "route.rules");
    if (!tags.outbounds.count(text(route, "final", "route")))
        fail("route", "unknown final outbound");
    return {interfaceName, logPath};
}

// --- run -------------------------------------------------------------------

volatile std::sig_atomic_t g_terminated = 0;

// Does no more than set the flag, since very little may be done inside a signal handler. The loop
// in run sees it and does the cleanup.
void onTerminate(int) { g_terminated = 1; }

// Formatted in UTC to agree with the "+0000" that run writes in front of it.
std::string timestamp()
{
    const std::time_t now = std::time(nullptr);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", std::gmtime(&now));
    return buffer;
}

int run(const std::string &path)
{
    // Declared outside the try block so that the names bound below can refer to it for the rest of
    // the run.
    std::pair<std::string, std::string> checked;
    try {
        checked = checkConfiguration(path);
    } catch (const Invalid &error) {
        std::cerr << "FATAL[0000] " << error.what() << "\n";
        return 1;
    }
    const auto &[interfaceName, logPath] = checked;
    const int exitCode = controlInt("exitCode", "TOVRA_SINGBOX_EXIT_CODE", 1);

    // Counts across processes through a file in the working folder: no file means run 1, and a
    // file holding 1 makes this run 2. A configuration that fails its checks returns before this
    // point and is not counted.
    int runNumber = 1;
    {
        std::ifstream counter("sing-box-standin.runs");
        if (counter)
            counter >> runNumber, ++runNumber;
    }
    // Written before the early exit is decided. If it came later, runs that end early would never
    // advance the count and each one would be run 1 again.
    std::ofstream("sing-box-standin.runs", std::ios::trunc) << runNumber << "\n";

    // Appends, so the lines of earlier runs stay. With no output configured the path is empty, the
    // stream fails to open and the writes to it do nothing.
    std::ofstream log(logPath, std::ios::app);
    log << "+0000 " << timestamp() << " INFO network: updated default interface\n" << std::flush;
    std::cout << "stand-in engine run " << runNumber << " on " << interfaceName << std::endl;

    // With a setting of 2, runs 1 and 2 end here and run 3 goes on. No marker exists yet, so there
    // is nothing to remove.
    if (runNumber <= controlInt("earlyExitRuns", "TOVRA_SINGBOX_EARLY_EXIT_RUNS", 0)) {
        log << "+0000 " << timestamp() << " FATAL start inbound/tun[tun-in]: configure tun interface: stand-in early exit\n";
        std::cerr << "FATAL[0000] start service: start inbound/tun[tun-in]: stand-in early exit" << std::endl;
        return exitCode;
    }

    // Done before the marker appears, because a test may send its signal as soon as it sees the
    // file. With the default action still in place the process would die and leave the marker
    // behind.
    if (control("ignoreTerm", "TOVRA_SINGBOX_IGNORE_TERM") == "1") {
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGINT, SIG_IGN);
    } else {
        std::signal(SIGTERM, onTerminate);
        std::signal(SIGINT, onTerminate);
    }

    const std::string adapterDirectory = control("adapterDirectory", "TOVRA_SINGBOX_ADAPTER_DIR");
    const bool noAdapter = control("noAdapter", "TOVRA_SINGBOX_NO_ADAPTER") == "1";
    // An empty name stands for "no marker" and is tested before each creation and removal.
    const std::string marker =
        adapterDirectory.empty() || noAdapter ? std::string() : adapterDirectory + "/" + interfaceName;
    // The started line first: whoever sees the adapter finds it already in the log.
    log << "+0000 " << timestamp() << " INFO sing-box started (0.01s)\n" << std::flush;
    // The temporary stream closes at the end of the statement, so the process id is in the file
    // before the loop starts.
    if (!marker.empty())
        std::ofstream(marker, std::ios::trunc) << getpid() << "\n";

    // A negative value, the default, means no limit of its own. With 0 the engine ends after the
    // first pause of about 10 ms. The steady clock keeps the limit independent of changes to the
    // system time.
    const int exitAfter = controlInt("exitAfterMs", "TOVRA_SINGBOX_EXIT_AFTER_MS", -1);
    const auto started = std::chrono::steady_clock::now();
    // The flag is polled, so a termination request takes effect after about 10 ms at most under
    // normal scheduling. When signals are ignored the flag stays 0, and only exitAfterMs or a kill
    // ends the loop.
    while (!g_terminated) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (exitAfter >= 0 && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(exitAfter)) {
            // A self-chosen end also takes its marker away, so the adapter seems to vanish with
            // the engine; it differs from a requested stop in its log line and exit code.
            if (!marker.empty())
                std::remove(marker.c_str());
            log << "+0000 " << timestamp() << " ERROR stand-in engine ends with " << exitCode << "\n";
            return exitCode;
        }
    }
    if (!marker.empty())
        std::remove(marker.c_str());
    log << "+0000 " << timestamp() << " INFO sing-box closed\n";
    return 0;
}

int usage()
{
    std::cerr << "usage: sing-box version | generate wg-keypair | check -c <file> | run -c <file>\n";
    return 2;
}

} // namespace

// Loads the controls first, because even the argument log depends on them, then picks the command
// by exact word count and text. An extra argument, as in "version x", leads to usage and exit code
// 2.
int main(int argc, char **argv)
{
    loadControls();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string argsLog = control("argsLog", "TOVRA_SINGBOX_ARGS_LOG");
    if (!argsLog.empty()) {
        // Written before the command is chosen, so calls that end in usage are recorded too. Each
        // call adds one line holding the arguments without the program name, each followed by a
        // space.
        std::ofstream out(argsLog, std::ios::app);
        for (const std::string &arg : args)
            out << arg << ' ';
        out << "\n";
    }
    if (args.size() == 1 && args[0] == "version") {
        std::cout << control("versionText", "TOVRA_SINGBOX_VERSION_TEXT",
                             "sing-box version 1.11.0 (tovra stand-in)\n\nEnvironment: go1.23 linux/amd64\n");
        return controlInt("versionExit", "TOVRA_SINGBOX_VERSION_EXIT", 0);
    }
    if (args.size() == 2 && args[0] == "generate" && args[1] == "wg-keypair")
        return generateKeyPair();
    if (args.size() == 3 && args[0] == "check" && args[1] == "-c") {
        // The checks run even when the exit code is forced, so the message for a bad configuration
        // is still printed. With 0 such a file prints its error but exits 0; with 3 a valid file
        // exits 3 in silence. A negative value leaves the real result.
        const int forced = controlInt("checkExit", "TOVRA_SINGBOX_CHECK_EXIT", -1);
        try {
            checkConfiguration(args[2]);
        } catch (const Invalid &error) {
            std::cerr << "FATAL[0000] " << error.what() << "\n";
            return forced >= 0 ? forced : 1;
        }
        return forced >= 0 ? forced : 0;
    }
    if (args.size() == 3 && args[0] == "run" && args[1] == "-c")
        return run(args[2]);
    return usage();
}
