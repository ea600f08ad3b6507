/*
 * Checks how a legal document gets from its JSON file to the screen. Plain tests cover the parsing
 * of one block and the asset paths and titles, and the fixture tests cover the loader, the screen
 * and its links. Tests that need chosen bytes swap the asset reader through serve(); the others
 * read the real assets. A screen loads its blocks only when the manual clock runs its due work, so
 * a test builds the screen, calls clock.runDue() and then looks at the labels. Reader and cache
 * are shared by the whole process, so the fixture resets such state after each test.
 */
#include "shared/widgets/legal_document.h"

#include "engine/ui/navigator.h"
#include "tests/shared/shared_test_support.h"
#include "tests/support/process_wide_state_guard.h"

#include <QAccessible>
#include <QLabel>

#include <gtest/gtest.h>

namespace tovra {
namespace {

using nlohmann::ordered_json;
using testing::pumpUntil;

// A `type` string that is not one of the known kinds, such as "note", falls back to a paragraph,
// while a missing or non-string type throws. An empty `parts` array is accepted, a missing one is
// not. `target` may be absent or null, but a value has to match a document name exactly: "terms"
// is refused, and so is "Offer" with its capital.
TEST(LegalBlockParsing, AcceptsTheFourKindsAndRejectsBrokenBlocks)
{
    struct Case {
        const char *json;
        bool valid;
        // Rejected rows never read this; an accepted row that leaves it out expects a paragraph.
        LegalBlock::Kind kind = LegalBlock::Kind::paragraph;
    };
    const std::vector<Case> cases = {
        {R"({"type":"heading","parts":[{"text":"A"}]})", true, LegalBlock::Kind::heading},
        {R"({"type":"term","parts":[{"text":"A"}]})", true, LegalBlock::Kind::term},
        {R"({"type":"item","parts":[{"text":"A"}]})", true, LegalBlock::Kind::item},
        {R"({"type":"note","parts":[{"text":"A"}]})", true, LegalBlock::Kind::paragraph},
        {R"({"type":"paragraph","parts":[]})", true, LegalBlock::Kind::paragraph},
        {R"({"type":"paragraph","parts":[{"text":"see ","target":null},{"text":"x","target":"privacy"}]})", true},
        {R"({"parts":[{"text":"A"}]})", false},
        {R"({"type":7,"parts":[{"text":"A"}]})", false},
        {R"({"type":null,"parts":[{"text":"A"}]})", false},
        {R"({"type":"item"})", false},
        {R"({"type":"item","parts":"A"})", false},
        {R"({"type":"item","parts":[{"txt":"A"}]})", false},
        {R"({"type":"item","parts":[{"text":5}]})", false},
        {R"({"type":"item","parts":["A"]})", false},
        {R"({"type":"item","parts":[{"text":"A","target":"terms"}]})", false},
        {R"({"type":"item","parts":[{"text":"A","target":1}]})", false},
        {R"({"type":"item","parts":[{"text":"A","target":"Offer"}]})", false},
        {R"(["heading"])", false},
        {R"("heading")", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // Parsed outside EXPECT_THROW, so each row has to be well-formed JSON and the exception
        // expected below can come only from parseLegalBlock.
        const ordered_json json = ordered_json::parse(c.json);
        if (!c.valid) {
            EXPECT_THROW(parseLegalBlock(json), LegalDocumentFormatError);
            continue;
        }
        const LegalBlock block = parseLegalBlock(json);
        EXPECT_EQ(block.kind, c.kind);
    }
    // The table compares kinds only, so the runs are checked here: they keep their order, and a
    // run without a `target` key ends up with an empty optional.
    const LegalBlock linked = parseLegalBlock(ordered_json::parse(
        R"({"type":"paragraph","parts":[{"text":"see "},{"text":"the policy","target":"privacy"}]})"));
    ASSERT_EQ(linked.parts.size(), 2);
    EXPECT_FALSE(linked.parts[0].target.has_value());
    EXPECT_EQ(linked.parts[1].target, LegalDocument::privacy);
    EXPECT_EQ(linked.parts[1].text, QStringLiteral("the policy"));
}

TEST(LegalDocumentNames, PathsAndTitlesInBothLanguages)
{
    // The flag picks the language: true gives the `.ru` file and the Russian title, false the
    // `.en` file and the English one.
    EXPECT_EQ(legalDocumentAssetPath(LegalDocument::offer, true), QStringLiteral("assets/legal/offer.ru.json"));
    EXPECT_EQ(legalDocumentAssetPath(LegalDocument::offer, false), QStringLiteral("assets/legal/offer.en.json"));
    EXPECT_EQ(legalDocumentAssetPath(LegalDocument::privacy, true), QStringLiteral("assets/legal/privacy.ru.json"));
    EXPECT_EQ(legalDocumentAssetPath(LegalDocument::privacy, false), QStringLiteral("assets/legal/privacy.en.json"));
    EXPECT_EQ(legalDocumentTitle(LegalDocument::offer, true), QStringLiteral("Публичная оферта"));
    EXPECT_EQ(legalDocumentTitle(LegalDocument::privacy, false), QStringLiteral("Privacy policy"));
}

class LegalDocumentTest : public testing::ManualClockTest {
protected:
    void SetUp() override
    {
        ManualClockTest::SetUp();
    }
    void TearDown() override
    {
        // The reader that serve() installs holds `this`, so it must not be called once the fixture
        // is gone. The base TearDown comes last, mirroring SetUp, which starts with the base.
        ProcessWideStateGuard::resetAll();
        ManualClockTest::TearDown();
    }

    // Serves `files` and counts the reads of each path.
    void serve(QMap<QString, QByteArray> files)
    {
        served = std::move(files);
        // Looks into `served` at the time of the call, so a test can change, remove or repair a
        // file after serve() without installing another reader. A path that is not in the map
        // gives nullopt, a missing file, whereas an entry with no bytes is a file that exists but
        // is empty.
        LegalDocumentAssets::setReaderForTests([this](const QString &path) -> std::optional<QByteArray> {
            // Counted before the lookup, so an attempt to read a missing file counts too.
            reads[path] += 1;
            const auto it = served.constFind(path);
            if (it == served.constEnd()) {
                return std::nullopt;
            }
            return *it;
        });
    }

    QMap<QString, QByteArray> served;
    // serve() leaves the counts alone; a test that wants to count afresh clears them itself.
    QMap<QString, int> reads;
};

TEST_F(LegalDocumentTest, TheShippedDocumentsAreCompleteAndLinkToEachOtherInTheirLanguage)
{
    // No reader is installed here, so the real documents are read. Each of the four pairs of
    // document and language has to pass on its own.
    for (const bool russian : {true, false}) {
        for (const LegalDocument document : {LegalDocument::offer, LegalDocument::privacy}) {
            SCOPED_TRACE(legalDocumentAssetPath(document, russian).toStdString());
            const ordered_json blocks = LegalDocumentAssets::loadBlocks(document, russian);
            ASSERT_TRUE(blocks.is_array());
            EXPECT_GT(blocks.size(), 10u);
            // Without this count a document with no links at all would pass, since the check of
            // where a link leads runs only when there is one.
            int links = 0;
            bool mentionsContact = false;
            for (const auto &json : blocks) {
                const LegalBlock block = parseLegalBlock(json); // every block can be shown
                for (const LegalRun &run : block.parts) {
                    if (run.target) {
                        ++links;
                        EXPECT_NE(*run.target, document) << "a link leads to the other document";
                    }
                    // Searched within one run at a time: an address split over two runs, say by a
                    // link that starts in its middle, would not be found.
                    mentionsContact = mentionsContact || run.text.contains(QStringLiteral("support@tovra.example"));
                }
            }
            EXPECT_GE(links, 1);
            EXPECT_TRUE(mentionsContact);
            EXPECT_EQ(parseLegalBlock(blocks.front()).kind, LegalBlock::Kind::heading);
        }
    }
}

TEST_F(LegalDocumentTest, SuccessesAreCachedAndFailuresAreTriedAgain)
{
    // Both loads return one block whether or not the file is read again, so only the read counter
    // can show that the cache was used.
    const QString offer = legalDocumentAssetPath(LegalDocument::offer, false);
    serve({{offer, QByteArray(R"([{"type":"heading","parts":[{"text":"Offer"}]}])")}});
    EXPECT_EQ(LegalDocumentAssets::loadBlocks(LegalDocument::offer, false).size(), 1u);
    EXPECT_EQ(LegalDocumentAssets::loadBlocks(LegalDocument::offer, false).size(), 1u);
    EXPECT_EQ(reads.value(offer), 1) << "the second open comes from the cache";

    const std::vector<QByteArray> broken = {
        QByteArray(),                     // empty file
        QByteArray("[{\"type\":"),        // truncated
        QByteArray("{\"type\":\"item\"}"), // an object, not an array
        QByteArray("null"),
        QByteArray("\"text\""),
        QByteArray("\xff\xfe[]"),
    };
    const QString privacy = legalDocumentAssetPath(LegalDocument::privacy, true);
    // Each kind of damage gets a cleared counter and two loads. A remembered failure would leave
    // the counter at 1 instead of 2.
    for (const QByteArray &bytes : broken) {
        SCOPED_TRACE(bytes.toStdString());
        reads.clear();
        served[privacy] = bytes;
        EXPECT_THROW(LegalDocumentAssets::loadBlocks(LegalDocument::privacy, true), LegalDocumentFormatError);
        EXPECT_THROW(LegalDocumentAssets::loadBlocks(LegalDocument::privacy, true), LegalDocumentFormatError);
        EXPECT_EQ(reads.value(privacy), 2) << "nothing was cached";
    }
    // A missing file fails with the same exception as a damaged one. The load after it shows two
    // things: that failure was not remembered either, and an empty array is a valid document with
    // no blocks.
    served.remove(privacy);
    EXPECT_THROW(LegalDocumentAssets::loadBlocks(LegalDocument::privacy, true), LegalDocumentFormatError);
    served[privacy] = QByteArray("[]");
    EXPECT_EQ(LegalDocumentAssets::loadBlocks(LegalDocument::privacy, true).size(), 0u) << "repaired file loads";
}

TEST_F(LegalDocumentTest, TheScreenShowsTheFailureTextForABrokenFileOrBlockAndKeepsTheRest)
{
    const QString offer = legalDocumentAssetPath(LegalDocument::offer, true);
    // Text that is not JSON fails the document as a whole, unlike a single bad block in the second
    // half, which costs only its own label.
    serve({{offer, QByteArray("not json")}});
    {
        LegalDocumentScreen screen(LegalDocument::offer, true);
        EXPECT_EQ(screen.state(), LegalDocumentScreen::State::loading);
        clock.runDue();
        EXPECT_EQ(screen.state(), LegalDocumentScreen::State::failed);
        auto *error = screen.findChild<QLabel *>(QStringLiteral("legalDocumentError"));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->text(), QStringLiteral("Не удалось открыть документ."));
    }
    // The failed load left nothing in the cache, so a new screen reads these bytes. The second
    // block has no type and the third links to an unknown document. Each still takes its place
    // with the failure text, so four blocks give four labels and "one" stays at index 3.
    served[offer] = QByteArray(R"([
        {"type":"heading","parts":[{"text":"<b>Offer</b>"}]},
        {"parts":[{"text":"no type"}]},
        {"type":"item","parts":[{"text":"x","target":"elsewhere"}]},
        {"type":"item","parts":[{"text":"one"}]}
    ])");
    LegalDocumentScreen screen(LegalDocument::offer, true);
    clock.runDue();
    ASSERT_EQ(screen.state(), LegalDocumentScreen::State::loaded);
    const QList<QLabel *> labels = screen.blockLabels();
    ASSERT_EQ(labels.size(), 4);
    // The labels hold rich text, so unescaped characters from the document would act as markup.
    // `contains` leaves room for the markup that the screen itself puts around the text.
    EXPECT_TRUE(labels[0]->text().contains(QStringLiteral("&lt;b&gt;Offer&lt;/b&gt;"))) << "document text is escaped";
    EXPECT_EQ(labels[1]->text(), QStringLiteral("Не удалось открыть документ."));
    EXPECT_EQ(labels[2]->text(), QStringLiteral("Не удалось открыть документ."));
    EXPECT_TRUE(labels[3]->text().contains(QStringLiteral("•&nbsp;&nbsp;one")));
    EXPECT_EQ(screen.findChild<QLabel *>(QStringLiteral("legalDocumentTitle"))->text(),
              QStringLiteral("Публичная оферта"));
}

TEST_F(LegalDocumentTest, HeadingsAndTermsAreReadAsHeadingsWithTheirText)
{
    const QString privacy = legalDocumentAssetPath(LegalDocument::privacy, false);
    serve({{privacy, QByteArray(R"([
        {"type":"heading","parts":[{"text":"1. Terms"}]},
        {"type":"term","parts":[{"text":"Service"},{"text":" & offer","target":"offer"}]},
        {"type":"item","parts":[{"text":"an item"}]},
        {"type":"paragraph","parts":[{"text":"a paragraph"}]}
    ])")}});
    LegalDocumentScreen screen(LegalDocument::privacy, false);
    clock.runDue();
    const QList<QLabel *> labels = screen.blockLabels();
    ASSERT_EQ(labels.size(), 4);

    struct RoleCase {
        bool heading;
        // Compared for headings only; the empty names of the other rows are never read.
        QString name;
    };
    // The term's name joins its two runs, "Service" and the linked " & offer", as plain text:
    // neither the link's markup nor an escaped ampersand may reach a screen reader.
    const QList<RoleCase> cases = {
        {true, QStringLiteral("1. Terms")},
        {true, QStringLiteral("Service & offer")},
        {false, QString()},
        {false, QString()},
    };
    for (qsizetype i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(labels[i]);
        ASSERT_NE(accessible, nullptr);
        // Compares two booleans, so an item or paragraph that is announced as a heading fails as
        // well.
        EXPECT_EQ(accessible->role() == QAccessible::Heading, cases[i].heading);
        if (cases[i].heading) {
            EXPECT_EQ(accessible->text(QAccessible::Name), cases[i].name);
        }
    }
}

TEST_F(LegalDocumentTest, ALinkOpensTheOtherDocumentInTheSameLanguage)
{
    for (const bool russian : {true, false}) {
        SCOPED_TRACE(russian);
        Navigator navigator;
        navigator.resize(390, 824);
        auto *screen = new LegalDocumentScreen(LegalDocument::offer, russian);
        auto pushed = navigator.push(screen);
        clock.runDue();
        ASSERT_EQ(screen->state(), LegalDocumentScreen::State::loaded);
        QLabel *withLink = nullptr;
        // There is no break, so the last label with such a link is used; one is enough for the
        // test.
        for (QLabel *label : screen->blockLabels()) {
            if (label->text().contains(QStringLiteral("tovra-legal:privacy"))) {
                withLink = label;
            }
        }
        ASSERT_NE(withLink, nullptr);
        // Emitting the signal stands for a click without having to find the link's position inside
        // the text. The new screen need not be there at once, so the depth is awaited while the
        // clock is driven.
        emit withLink->linkActivated(QStringLiteral("tovra-legal:privacy"));
        ASSERT_TRUE(pumpUntil([&] { return navigator.depth() == 2; }, &clock));
        auto *opened = qobject_cast<LegalDocumentScreen *>(navigator.top());
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(opened->document(), LegalDocument::privacy);
        EXPECT_EQ(opened->russian(), russian);

        // A link to anything else opens nothing.
        emit withLink->linkActivated(QStringLiteral("https://example.com/"));
        // Turns are pumped before the check, so that a push started by mistake has time to change
        // the depth. `withLink` sits on the covered screen, which therefore has to stay alive
        // under the opened one.
        testing::pumpTurns(&clock);
        EXPECT_EQ(navigator.depth(), 2);
    }
}

} // namespace
} // namespace tovra
