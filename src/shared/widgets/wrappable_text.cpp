#include "shared/widgets/wrappable_text.h"

#include "core/text/grapheme_text.h"

#include <QList>

namespace tovra {

namespace {

constexpr QChar kWrapPoint(0x200B); // zero-width space

} // namespace

QString wrappableAt(const QString &text, QStringView separators)
{
    QString out;
    out.reserve(text.size() * 2);
    // A mark placed anywhere but between clusters splits what must be drawn together.
    const QList<qsizetype> starts = graphemeBoundaries(text);
    const qsizetype clusters = starts.size() - 1;
    const auto cluster = [&](qsizetype j) { return QStringView(text).mid(starts[j], starts[j + 1] - starts[j]); };
    // A cluster led by a space or a separator ends a run; its marks stay with it.
    const auto endsRun = [&](qsizetype j) {
        const QChar lead = text.at(starts[j]);
        return lead.isSpace() || separators.contains(lead);
    };
    for (qsizetype j = 0; j < clusters;) {
        qsizetype end = j; // of the run that starts at cluster j
        while (end < clusters && !endsRun(end)) {
            ++end;
        }
        // A run too long for a line may end after any of its characters.
        const bool tooLong = end - j > kLongestUnbrokenRun;
        for (qsizetype k = j; k < end; ++k) {
            out.append(cluster(k));
            if (tooLong && k + 1 < end) {
                out.append(kWrapPoint);
            }
        }
        if (end < clusters) {
            out.append(cluster(end));
            if (!text.at(starts[end]).isSpace()) {
                out.append(kWrapPoint);
            }
        }
        j = end + 1;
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
