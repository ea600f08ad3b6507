#include "core/vpn/windows/engine_launcher_log.h"

#include <QFile>
#include <QRegularExpression>

namespace tovra {

QString redactSingBoxOutput(const QString &text)
{
    // A value is a JSON string: it ends at its unescaped closing quote (a password
    // may hold an escaped one), or at the end of its line when the output cut it.
    // In broken JSON that quote may be the one that opens the next key, so a key is
    // also taken without its opening quote when it starts a word.
    static const QRegularExpression fields(
        QStringLiteral("((?:\"|\\b)(?:uuid|password|private_key|pre_shared_key|auth|auth_str|short_id|public_key)\"\\s*:\\s*\")(?:[^\"\\\\\\n]|\\\\.)*\"?"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression uuids(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
        QRegularExpression::CaseInsensitiveOption);
    // WireGuard keys (43 Base64 characters and "=") and REALITY keys (43 Base64url).
    static const QRegularExpression keys(QStringLiteral("[A-Za-z0-9+/_-]{43}=?"));
    QString out = text;
    out.replace(fields, QStringLiteral("\\1<redacted>\""));
    out.replace(uuids, QStringLiteral("<redacted>"));
    out.replace(keys, QStringLiteral("<redacted>"));
    return out;
}

void appendEngineLauncherLog(const QString &path, const ProcessResult &result)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return;
    }
    for (const auto &[prefix, bytes] :
         {std::pair{QStringLiteral("[stdout] "), result.standardOutput},
          std::pair{QStringLiteral("[stderr] "), result.standardError}}) {
        // Redacted as a whole first: a credential field may span a line break.
        const QString redacted = redactSingBoxOutput(QString::fromUtf8(bytes));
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
