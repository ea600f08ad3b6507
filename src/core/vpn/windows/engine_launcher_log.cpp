#include "core/vpn/windows/engine_launcher_log.h"

#include <QFile>
#include <QRegularExpression>

namespace tovra {

QString redactSingBoxOutput(const QString &text)
{
    // A credential can stand in the output as JSON, as "key=value" or "key: value",
    // in single quotes, as a Go struct field or, in broken JSON, as a key and a quoted
    // value with no colon (unless that quoted text is a key of its own, with a colon
    // after it). A quoted value ends at its unescaped closing quote (a
    // password may hold an escaped one), or at its line's end when the output cut it;
    // in broken JSON that quote may be the one that opens the next key, so a key needs
    // no quote before it, only no letter or digit ("oauth" is not "auth"). A value
    // quoted with escaped quotes (JSON inside a string) ends at the next escaped quote.
    static const QRegularExpression fields(
        QStringLiteral(R"((?<head>(?<![A-Za-z0-9]))"
                       R"((?:uuid|password|private[_-]?key|pre[_-]?shared[_-]?key|auth(?:[_-]?str)?|short[_-]?id|public[_-]?key))"
                       R"((?![A-Za-z0-9])\\?["']?(?:\s*[:=]\s*|\s+(?=\\?["'][^"'\n]*["'](?!\s*[:=])))))"
                       R"((?:(?<escaped>\\["'])(?:(?!\k<escaped>)[^\n])*(?:\k<escaped>)?)"
                       R"(|(?<quote>["'])(?:(?!\k<quote>)[^\\\n]|\\.)*\k<quote>?)"
                       R"(|[^\s"',;}\])&\\]+))"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression uuids(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
        QRegularExpression::CaseInsensitiveOption);
    // WireGuard keys (43 Base64 characters and "=") and REALITY keys (43 Base64url).
    static const QRegularExpression keys(QStringLiteral("[A-Za-z0-9+/_-]{43}=?"));
    QString out = text;
    out.replace(fields, QStringLiteral("\\1\\2\\3<redacted>\\2\\3"));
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
