#include "shared/widgets/wrappable_text.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

// "|" marks where a line may end.
QString marked(const QString &wrappable)
{
    return QString(wrappable).replace(QChar(0x200B), QLatin1Char('|'));
}

TEST(WrappableTextTest, BreaksAtTheSeparatorsAndInsideRunsTooLongForALine)
{
    struct Case {
        const char *name;
        QString text;
        bool address; // else a path
        QString expected;
    };
    const QString sixteen = QStringLiteral("abcdefghijklmnop");
    const Case cases[] = {
        {"address", QStringLiteral("ann.lee@example.com"), true, QStringLiteral("ann.|lee@|example.|com")},
        {"a run of 16 stays whole", sixteen + QStringLiteral("@x.io"), true, sixteen + QStringLiteral("@|x.|io")},
        {"a run of 17 breaks anywhere", sixteen + QStringLiteral("q@x.io"), true,
         QStringLiteral("a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q@|x.|io")},
        {"a run without a separator", sixteen + sixteen + QStringLiteral("@host"), true,
         QStringLiteral("a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p@|host")},
        {"path", QStringLiteral(R"(C:\Users\Ann.Lee\prefs.json)"), false, QStringLiteral(R"(C:\|Users\|Ann.|Lee\|prefs.|json)")},
        {"a space ends a run and needs no mark", QStringLiteral(R"(C:\Program Files\Tovra)"), false,
         QStringLiteral(R"(C:\|Program Files\|Tovra)")},
        {"empty", QString(), true, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString wrappable = c.address ? wrappableAddress(c.text) : wrappablePath(c.text);
        EXPECT_EQ(marked(wrappable), c.expected);
        EXPECT_EQ(withoutWrapPoints(wrappable), c.text) << "the marks are all it adds";
    }
}

} // namespace
} // namespace tovra
