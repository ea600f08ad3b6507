// libFuzzer target: what the sing-box engine prints and the list of running engines,
// as the Windows tunnel runtime reads them. The whole input is each of these texts
// in turn: the output of "generate wg-keypair" gives a valid pair it holds or is
// refused; the output kept as an error cause or in the launcher log keeps no UUID,
// key or credential field; the engine list names only leftover engines of ours.
#include "core/vpn/windows/engine_launcher_log.h"
#include "core/vpn/windows/sing_box_engine.h"
#include "core/vpn/windows/windows_sing_box_runtime.h"

#include "bench/fuzz/fuzz_support.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace tovra;

namespace {

const QString kEngine = QStringLiteral("C:\\Program Files\\Tovra\\sing-box\\sing-box.exe");
const QString kRuntimeFolder = QStringLiteral("C:\\Users\\u\\AppData\\Local\\Tovra\\runtime");

const QString &logPath()
{
    static QTemporaryDir folder;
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
    const QString redacted = redactSingBoxOutput(text);
    if (keepsSecret(redacted))
        fuzz::broken("redacted engine output still holds a secret", input);
    if (redactSingBoxOutput(redacted) != redacted)
        fuzz::broken("redacting engine output twice changed it again", input);
    // A credential field is a JSON string (on one line): what it holds, escapes and
    // all, goes as a whole, so the output reads the same as if it had held next to nothing.
    static const QRegularExpression jsonField(
        QStringLiteral("(\"(?:uuid|password|private_key|pre_shared_key|auth|auth_str|short_id|public_key)\"\\s*:\\s*\")(?:[^\"\\\\\\n]|\\\\.)*\""),
        QRegularExpression::CaseInsensitiveOption);
    QString blanked = text;
    blanked.replace(jsonField, QStringLiteral("\\1x\""));
    if (redactSingBoxOutput(blanked) != redacted)
        fuzz::broken("a credential field was redacted only in part", input);

    QFile::remove(logPath());
    ProcessResult result;
    result.standardOutput = input;
    result.standardError = input.left(input.size() / 2);
    appendEngineLauncherLog(logPath(), result);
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
    readEngineList(text, input);
    return 0;
}
