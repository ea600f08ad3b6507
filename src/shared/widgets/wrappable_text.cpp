#include "shared/widgets/wrappable_text.h"

namespace tovra {

namespace {

constexpr QChar kWrapPoint(0x200B); // zero-width space

bool endsRun(QChar c, QStringView separators)
{
    return c.isSpace() || separators.contains(c);
}

} // namespace

QString wrappableAt(const QString &text, QStringView separators)
{
    QString out;
    out.reserve(text.size() * 2);
    for (qsizetype i = 0; i < text.size();) {
        qsizetype end = i; // of the run that starts at i
        while (end < text.size() && !endsRun(text.at(end), separators)) {
            ++end;
        }
        // A run too long for a line may end one after any of its characters.
        const bool tooLong = end - i > kLongestUnbrokenRun;
        for (qsizetype k = i; k < end; ++k) {
            out.append(text.at(k));
            if (tooLong && k + 1 < end) {
                out.append(kWrapPoint);
            }
        }
        if (end < text.size()) {
            const QChar c = text.at(end);
            out.append(c);
            if (!c.isSpace()) {
                out.append(kWrapPoint);
            }
        }
        i = end + 1;
    }
    return out;
}

QString wrappablePath(const QString &path)
{
    return wrappableAt(path, u"\\/.");
}

QString wrappableAddress(const QString &address)
{
    return wrappableAt(address, u"@.");
}

QString withoutWrapPoints(QString text)
{
    return text.remove(kWrapPoint);
}

} // namespace tovra
