// libFuzzer target: what the sing-box engine prints and the list of running engines,
// as the Windows tunnel runtime reads them. The whole input is each of these texts
// in turn: the output of "generate wg-keypair" gives a valid pair it holds or is
// refused; the output kept as an error cause or in the launcher log keeps no UUID,
// key or credential field, and none of the values the client wrote into the
// configurations (fixed ones, and the input's first line as a password) in any
// spelling, nor does the engine's own log once redacted; the engine list names only
// leftover engines of ours.
#include "core/vpn/config/sing_box_config_builder.h"
#include "core/vpn/config/wire_guard_quick_config.h"
#include "core/vpn/windows/engine_launcher_log.h"
#include "core/vpn/windows/sing_box_engine.h"
#include "core/vpn/windows/windows_sing_box_runtime.h"

#include "bench/fuzz/fuzz_support.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <nlohmann/json.hpp>

using namespace tovra;

namespace {

const QString kEngine = QStringLiteral("C:\\Program Files\\Tovra\\sing-box\\sing-box.exe");
const QString kRuntimeFolder = QStringLiteral("C:\\Users\\u\\AppData\\Local\\Tovra\\runtime");

// The logs are the harness's scratch, written and removed several times an input: in
// memory where the system has a folder for it, so that the file system costs little.
const QString &logPath()
{
    static QTemporaryDir inMemory(QStringLiteral("/dev/shm/engine_output_fuzz-XXXXXX"));
    static QTemporaryDir folder(inMemory.isValid() ? inMemory.path() + QStringLiteral("/XXXXXX")
                                                   : QDir::temp().filePath(QStringLiteral("engine_output_fuzz-XXXXXX")));
    static const QString path = folder.filePath(QStringLiteral("launcher.log"));
    return path;
}

// What must never be left in text that is kept (the credential fields: see keepRedacted).
bool keepsSecret(const QString &text)
{
    static const QRegularExpression uuid(QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression key(QStringLiteral("[A-Za-z0-9+/_-]{43}"));
    return uuid.match(text).hasMatch() || key.match(text).hasMatch();
}

// The configurations of the three engine tunnels and of the AmneziaWG 3 host, as
// the client writes them.
const QStringList &writtenConfigurations()
{
    static const QStringList configurations = [] {
        const SingBoxConfigBuilder builder;
        const QString control = QStringLiteral("C:\\Program Files\\Tovra\\Tovra.exe");
        const QStringList dns{QStringLiteral("1.1.1.1")};
        const QString log = QStringLiteral("C:\\rt\\sing-box-1.log");
        const QString wireGuard = QStringLiteral("[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
                                                 "Address = 10.66.0.7/32\n[Peer]\n"
                                                 "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                                 "PresharedKey = ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=\n"
                                                 "AllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.9:51820\n");
        return QStringList{
            builder.buildJson(control, QStringLiteral("Tovra.exe"), dns, log,
                              QStringLiteral("vless://1b671a64-40d5-491e-99b0-da01ff1f3341@203.0.113.10:443?security=reality"
                                             "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sni=www.microsoft.com&sid=ab12cd34"),
                              VpnSplitTunnelPolicy::disabled()),
            builder.buildJson(control, QStringLiteral("Tovra.exe"), dns, log,
                              QStringLiteral("hysteria2://hunter%222%2Fs%C3%A9%20cret%3E%3E%3F%3F@203.0.113.10:443"),
                              VpnSplitTunnelPolicy::disabled()),
            builder.buildWireGuardJson(wireGuard, control, QStringLiteral("Tovra.exe"), dns, log,
                                       VpnSplitTunnelPolicy::disabled()),
            wireGuard,
        };
    }();
    return configurations;
}

// The forms a value must not keep, found by the usual encoders: as it is, its
// ASCII letters in either case, JSON-escaped (as it is and ASCII only),
// percent-encoded (once and twice), and, when long enough to be told from chance,
// Base64 and Base64url with and without padding, of the value and of the bytes a
// UUID stands for.
QStringList spellingsOf(const QString &value)
{
    const std::string utf8 = value.toStdString();
    const nlohmann::json string = utf8;
    const auto unquoted = [](const std::string &dumped) { return QString::fromStdString(dumped.substr(1, dumped.size() - 2)); };
    QString upper = value;
    QString lower = value;
    for (QChar &c : upper) {
        if (c.unicode() < 128)
            c = c.toUpper();
    }
    for (QChar &c : lower) {
        if (c.unicode() < 128)
            c = c.toLower();
    }
    const auto replace = nlohmann::json::error_handler_t::replace;
    const QByteArray percent = QUrl::toPercentEncoding(value);
    QStringList forms{value, upper, lower, unquoted(string.dump(-1, ' ', false, replace)),
                      unquoted(string.dump(-1, ' ', true, replace)), QString::fromLatin1(percent),
                      QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(percent)))};
    static const QRegularExpression uuid(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")), QRegularExpression::CaseInsensitiveOption);
    QList<QByteArray> sources{value.toUtf8()};
    if (uuid.match(value).hasMatch())
        sources << QByteArray::fromHex(QString(value).remove(QLatin1Char('-')).toLatin1());
    for (const QByteArray &bytes : sources) {
        if (bytes.size() < 5)
            continue;
        for (const QByteArray::Base64Options options :
             {QByteArray::Base64Options(QByteArray::Base64Encoding), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals})
            forms << QString::fromLatin1(bytes.toBase64(options));
    }
    return forms;
}

// The values of the configurations the client wrote (the fixed ones).
const EngineSecrets &writtenSecrets()
{
    static const EngineSecrets written = [] {
        EngineSecrets fixed;
        for (const QString &configuration : writtenConfigurations())
            fixed.addAll(EngineSecrets::ofConfiguration(configuration));
        return fixed;
    }();
    return written;
}

// Which of `secrets`' values `text` still holds, in any of the forms above.
bool keepsWrittenValue(const QString &text, const EngineSecrets &secrets)
{
    // The fixed values come back in every input: their forms are made once. An
    // input's own are made for it alone, so that an input leaves no memory behind
    // (libFuzzer runs an input that does again, to look for a leak).
    static const QHash<QString, QStringList> known = [] {
        QHash<QString, QStringList> forms;
        for (const QString &value : writtenSecrets().values())
            forms.insert(value, spellingsOf(value));
        return forms;
    }();
    for (const QString &value : secrets.values()) {
        const auto fixed = known.constFind(value);
        const QStringList forms = fixed != known.constEnd() ? *fixed : spellingsOf(value);
        for (const QString &form : forms) {
            if (text.contains(form))
                return true;
        }
    }
    return false;
}

void keepWrittenValuesOut(const QString &text, const QByteArray &input)
{
    EngineSecrets secrets = writtenSecrets(); // its spellings are shared, not made again
    const QString firstLine = text.section(QLatin1Char('\n'), 0, 0);
    if (firstLine.size() <= 48) {
        const nlohmann::ordered_json password{{"password", firstLine.toStdString()}};
        const std::string configuration = password.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        secrets.addAll(EngineSecrets::ofConfiguration(QString::fromStdString(configuration)));
    }
    const QString redacted = redactSingBoxOutput(text, secrets);
    if (keepsWrittenValue(redacted, secrets))
        fuzz::broken("redacted engine output still holds a value the client wrote", input);
    if (keepsSecret(redacted))
        fuzz::broken("redacted engine output still holds a secret", input);
    if (redactSingBoxOutput(redacted, secrets) != redacted)
        fuzz::broken("redacting engine output with the written values twice changed it again", input);

    QFile::remove(logPath()); // the launcher log must be made by the append
    ProcessResult result;
    result.standardOutput = input;
    appendEngineLauncherLog(logPath(), result, secrets);
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        fuzz::broken("the launcher log was not written", input);
    // Each line's stream name in front is the launcher's own, not what the engine
    // printed: a value that it holds (an input's first line, "[stdout] ") is no leak.
    QString logged;
    for (const QByteArray &line : file.readAll().split('\n'))
        logged += QString::fromUtf8(line.startsWith("[stdout] ") || line.startsWith("[stderr] ") ? line.mid(9) : line) + u'\n';
    if (keepsWrittenValue(logged, secrets))
        fuzz::broken("the launcher log holds a value the client wrote", input);
    file.close();

    // The engine's own log, as the engine left it: rewritten redacted, and the same
    // when redacted again.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(input) != input.size())
        fuzz::broken("the engine log could not be written", input);
    file.close();
    redactEngineLog(logPath(), secrets);
    const QByteArray once = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    file.close();
    if (keepsWrittenValue(QString::fromUtf8(once), secrets))
        fuzz::broken("the engine log holds a value the client wrote", input);
    redactEngineLog(logPath(), secrets);
    const QByteArray twice = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    file.close();
    if (twice != once)
        fuzz::broken("redacting the engine log twice changed it again", input);
}

void readKeyPair(const QString &text, const QByteArray &input)
{
    WireGuardKeyPair pair;
    try {
        pair = WindowsSingBoxRuntime::engineKeyPair(text);
    } catch (const VpnClientException &error) {
        if (error.code() != QLatin1String("VPN_WIREGUARD_KEY_INVALID"))
            fuzz::broken("a key pair was refused with another code", input);
        return;
    }
    if (!isCanonicalWireGuardKey(pair.privateKey) || !isCanonicalWireGuardKey(pair.publicKey))
        fuzz::broken("a key pair that is no pair of keys was read", input);
    if (!text.contains(pair.privateKey) || !text.contains(pair.publicKey))
        fuzz::broken("a key pair was read that the engine did not print", input);
}

void keepRedacted(const QString &text, const QByteArray &input)
{
    const QString redacted = redactSingBoxOutput(text, {});
    if (keepsSecret(redacted))
        fuzz::broken("redacted engine output still holds a secret", input);
    if (redactSingBoxOutput(redacted, {}) != redacted)
        fuzz::broken("redacting engine output twice changed it again", input);
    // A credential field is a JSON string (on one line): what it holds, escapes and
    // all, goes as a whole, so the output reads the same as if it had held next to nothing.
    static const QRegularExpression jsonField(
        QStringLiteral("(\"(?:uuid|password|private_key|pre_shared_key|auth|auth_str|short_id|public_key)\"\\s*:\\s*\")(?:[^\"\\\\\\n]|\\\\.)*\""),
        QRegularExpression::CaseInsensitiveOption);
    QString blanked = text;
    blanked.replace(jsonField, QStringLiteral("\\1x\""));
    if (redactSingBoxOutput(blanked, {}) != redacted)
        fuzz::broken("a credential field was redacted only in part", input);

    QFile::remove(logPath()); // the launcher log must be made by the append
    ProcessResult result;
    result.standardOutput = input;
    result.standardError = input.left(input.size() / 2);
    appendEngineLauncherLog(logPath(), result, {});
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        fuzz::broken("the launcher log was not written", input);
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        if (!line.startsWith("[stdout] ") && !line.startsWith("[stderr] "))
            fuzz::broken("a launcher log line without its stream", input);
        if (keepsSecret(QString::fromUtf8(line)))
            fuzz::broken("the launcher log holds a secret", input);
    }
}

void readEngineList(const QString &text, const QByteArray &input)
{
    QList<qint64> ids;
    try {
        ids = WindowsSingBoxRuntime::leftoverEngineIds(text, kEngine, kRuntimeFolder);
    } catch (const std::exception &) {
        return; // not a list: initialize goes on without ending any engine
    }
    for (const qint64 id : ids) {
        if (id <= 0)
            fuzz::broken("an engine to end without a process id", input);
        if (!text.contains(QString::number(id)))
            fuzz::broken("an engine to end that the list does not name", input);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    const QString text = QString::fromUtf8(input);

    ProcessResult version;
    version.exitCode = 0;
    version.standardOutput = input;
    SingBoxEngine::isValidVersion(version);

    readKeyPair(text, input);
    keepRedacted(text, input);
    keepWrittenValuesOut(text, input);
    readEngineList(text, input);
    return 0;
}
