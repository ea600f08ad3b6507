/*
 * Builds the XML text of a Windows toast from a WindowsToast. The caller's ids and payload are
 * first percent-encoded into one launch string, and that string is then XML-escaped like the
 * title, body and image fields. The two layers are undone in reverse: the XML parser removes the
 * entities, then the activator splits the pairs and decodes the values.
 */
#include "platform/windows_toast_xml.h"

#include <QUrlQuery>

namespace tovra {

QString escapeXml(const QString &text)
{
    QString out;
    out.reserve(text.size());
    // One pass over the source, so the ampersand of an entity just written is not escaped again.
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&apos;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString windowsToastXml(const WindowsToast &toast)
{
    // Launch arguments: key=value pairs joined by "&", each value percent-encoded,
    // so that no value can add a pair of its own.
    const auto pair = [](const char *key, const QString &value) {
        // A payload of a&b=c becomes payload=a%26b%3Dc, which still splits as one pair.
        return QString::fromLatin1(key) + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value));
    };
    const QString launch = QStringList{pair("aumid", toast.appUserModelId), pair("activator", toast.activatorId),
                                       pair("id", QString::number(toast.notificationId)),
                                       pair("payload", toast.payload)}
                               .join(QLatin1Char('&'));

    QString xml;
    xml += QStringLiteral("<toast launch=\"%1\" activationType=\"foreground\">").arg(escapeXml(launch));
    xml += QStringLiteral("<visual><binding template=\"ToastGeneric\">");
    xml += QStringLiteral("<text>%1</text>").arg(escapeXml(toast.title));
    xml += QStringLiteral("<text>%1</text>").arg(escapeXml(toast.body));
    if (!toast.imageUri.isEmpty()) {
        // Both values go into one arg() call: chained calls would take a %1 inside the URI for a
        // place marker.
        xml += QStringLiteral("<image src=\"%1\" alt=\"%2\" addImageQuery=\"false\" placement=\"appLogoOverride\" "
                              "hint-crop=\"circle\"/>")
                   .arg(escapeXml(toast.imageUri), escapeXml(toast.imageAlt));
    }
    xml += QStringLiteral("</binding></visual></toast>");
    return xml;
}

} // namespace tovra
