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
    // A quoted value with a colon after it may be the key of what follows (a value
    // left out before it): what follows goes too, so no value is left behind.
    static const QString key = QStringLiteral(
        R"((?<![A-Za-z0-9])(?:uuid|password|private[_-]?key|pre[_-]?shared[_-]?key|auth(?:[_-]?str)?|short[_-]?id|public[_-]?key)(?![A-Za-z0-9]))");
    // A bare value ends where a quote, a blank or a separator starts, or another key.
    static const QString bare = QStringLiteral(R"([^\s"',;}\])&\\]+?(?=[\s"',;}\])&\\]|\z|%1))").arg(key);
    static const QRegularExpression fields(
        QStringLiteral(R"((?<head>%1)"
                       R"(\\?["']?(?:\s*[:=]\s*|\s+(?=\\?["'][^"'\n]*["'](?!\s*[:=])))))"
                       R"((?:(?:(?<escaped>\\["'])(?:(?!\k<escaped>)[^\n])*(?:\k<escaped>)?)"
                       R"(|(?<quote>["'])(?:(?!\k<quote>)[^\\\n]|\\.)*\k<quote>?))"
                       R"((?:[ \t]*[:=][ \t]*(?:\\"(?:(?!\\")[^\n])*(?:\\")?|\\'(?:(?!\\')[^\n])*(?:\\')?)"
                       R"(|"(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?|%2))*)"
                       R"(|%2))")
            .arg(key, bare),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression uuids(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
        QRegularExpression::CaseInsensitiveOption);
    // WireGuard keys (43 Base64 characters and "=") and REALITY keys (43 Base64url).
    static const QRegularExpression keys(QStringLiteral("[A-Za-z0-9+/_-]{43}=?"));
    // A redacted Base64 run can bring a key into view that ran into it before: the
    // passes go on until they change nothing, so that redacting again changes nothing.
    QString out = text;
    for (int pass = 0; pass < 8; ++pass) {
        QString next = out;
        next.replace(fields, QStringLiteral("\\1\\2\\3<redacted>\\2\\3"));
        next.replace(uuids, QStringLiteral("<redacted>"));
        next.replace(keys, QStringLiteral("<redacted>"));
        if (next == out) {
            break;
        }
        out = std::move(next);
    }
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
