/*
 * Checks where an address or a path may wrap. The functions under test insert U+200B marks, and
 * the tests compare the result with tables in which "|" stands for a mark. A mark follows a
 * separator, and a run of more than 16 characters also gets one between each two of its
 * characters. Removing the marks must give back the original text, so wrapping changes nothing
 * that a reader could copy out through `withoutWrapPoints`.
 */
#include "shared/widgets/wrappable_text.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace tovra {
namespace {

// "|" marks where a line may end.
QString marked(const QString &wrappable)
{
    // Works on a copy, because `replace` changes the string in place. The tables' input texts
    // contain no "|" of their own, so each one in the result is a mark.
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
    // The longest run that stays whole. The separator after it is not counted: sixteen letters and
    // "@" remain unbroken, while one more letter breaks the run between all its letters. Even then
    // no mark comes between the last letter and the "@".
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

// `cluster` `count` times, with a mark between each two.
QString brokenRun(const QString &cluster, int count)
{
    // Joining puts marks between the clusters but not at the ends, so 17 clusters get 16 marks. A
    // cluster of several units goes in as one item and stays whole.
    QStringList clusters;
    for (int i = 0; i < count; ++i) {
        clusters << cluster;
    }
    return clusters.join(QLatin1Char('|'));
}

// A character outside the basic plane is two code units, and a letter may carry
// combining marks after it: a place to wrap between them splits what is drawn as
// one character (a lone surrogate shows as "�", a mark lands on nothing).
TEST(WrappableTextTest, BreaksOnlyBetweenWholeCharacters)
{
    struct Case {
        const char *name;
        QString text;
        bool address; // else a path
        QString expected;
    };
    const QString script = QStringLiteral("\U0001D4B6");   // 𝒶, a surrogate pair
    const QString accented = QStringLiteral("e\u0301");    // e and a combining acute accent
    const QString stacked = QStringLiteral("a\u0323\u0302"); // a with two marks
    // Five units: two surrogate pairs and the joiner between them. A break on either side of the
    // joiner would show two separate emoji.
    const QString coder = QStringLiteral("\U0001F469\u200D\U0001F4BB"); // a joined emoji sequence
    const QString thumb = QStringLiteral("\U0001F44D\U0001F3FD");          // an emoji with a skin tone modifier
    // Neighbouring flags are an unbroken row of regional indicators, so the right breaks depend on
    // counting them off in pairs from the start of the run.
    const QString flag = QStringLiteral("\U0001F1F7\U0001F1FA");           // two regional indicators, one flag
    const QString keycap = QStringLiteral("1\uFE0F\u20E3");                // a digit, a variation selector, a keycap
    const Case cases[] = {
        {"a pair in a short address", script + QStringLiteral("nn.lee@example.com"), true,
         script + QStringLiteral("nn.|lee@|example.|com")},
        {"a long run of pairs", QString(script).repeated(17) + QStringLiteral("@x.io"), true,
         brokenRun(script, 17) + QStringLiteral("@|x.|io")},
        {"pairs on both sides of the @", QString(script).repeated(20) + QStringLiteral("@") + QString(script).repeated(20), true,
         brokenRun(script, 20) + QStringLiteral("@|") + brokenRun(script, 20)},
        {"a run of 16 accented letters stays whole", QString(accented).repeated(16) + QStringLiteral("@x.io"), true,
         QString(accented).repeated(16) + QStringLiteral("@|x.|io")},
        {"a long run of accented letters", QString(accented).repeated(17) + QStringLiteral("@x.io"), true,
         brokenRun(accented, 17) + QStringLiteral("@|x.|io")},
        {"a letter with two marks", QString(stacked).repeated(18) + QStringLiteral("@x.io"), true,
         brokenRun(stacked, 18) + QStringLiteral("@|x.|io")},
        {"a mark after a separator stays with it", QStringLiteral("ann.\u0301lee@x.io"), true,
         QStringLiteral("ann.\u0301|lee@|x.|io")},
        {"a joined emoji sequence", QString(coder).repeated(17) + QStringLiteral("@x.io"), true,
         brokenRun(coder, 17) + QStringLiteral("@|x.|io")},
        {"an emoji with a skin tone", QString(thumb).repeated(17) + QStringLiteral("@x.io"), true,
         brokenRun(thumb, 17) + QStringLiteral("@|x.|io")},
        {"flags", QString(flag).repeated(17) + QStringLiteral("@x.io"), true, brokenRun(flag, 17) + QStringLiteral("@|x.|io")},
        {"keycaps", QString(keycap).repeated(17) + QStringLiteral("@x.io"), true,
         brokenRun(keycap, 17) + QStringLiteral("@|x.|io")},
        {"a path", QStringLiteral(R"(C:\Users\Zo)") + accented + script + QStringLiteral(R"(\prefs.json)"), false,
         QStringLiteral(R"(C:\|Users\|Zo)") + accented + script + QStringLiteral(R"(\|prefs.|json)")},
        {"a long folder name of pairs", QStringLiteral(R"(C:\)") + QString(script).repeated(17) + QStringLiteral(R"(\a)"),
         false, QStringLiteral(R"(C:\|)") + brokenRun(script, 17) + QStringLiteral(R"(\|a)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString wrappable = c.address ? wrappableAddress(c.text) : wrappablePath(c.text);
        EXPECT_EQ(marked(wrappable), c.expected);
        EXPECT_EQ(withoutWrapPoints(wrappable), c.text);
        EXPECT_TRUE(wrappable.isValidUtf16());
        // Looks at the units beside each mark, independently of the expected strings. Joiners and
        // skin tones are not caught by these two conditions; the table comparison above covers
        // them.
        for (qsizetype at = wrappable.indexOf(QChar(0x200B)); at >= 0; at = wrappable.indexOf(QChar(0x200B), at + 1)) {
            // A high surrogate just before the mark would mean that its pair had been split. The
            // index guards here and below allow for a mark at either end of the text.
            EXPECT_FALSE(at > 0 && wrappable.at(at - 1).isHighSurrogate()) << at;
            EXPECT_FALSE(at + 1 < wrappable.size()
                         && (wrappable.at(at + 1).isLowSurrogate() || wrappable.at(at + 1).isMark()))
                << at;
        }
    }
}

} // namespace
} // namespace tovra
