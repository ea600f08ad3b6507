#pragma once

#include <QString>
#include <QUrl>

namespace tovra {

// `text` as one URI component: its UTF-8 bytes percent-encoded with upper-case hex
// digits, except letters, digits and - _ . ! ~ * ' ( ). A "/" never splits a path.
inline QString encodeUriComponent(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!*'()")));
}

} // namespace tovra
