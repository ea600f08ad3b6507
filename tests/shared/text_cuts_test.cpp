// Every place that cuts, elides or counts a user's or an outside text, over texts
// whose characters are more than one UTF-16 unit: nothing is split, a count is what
// the user sees, and a cut for display ends in "…".
#include "core/text/grapheme_text.h"
#include "features/settings/data/ip_check.h"
#include "features/support/data/support_models.h"
#include "features/support/presentation/support_screen.h"
#include "features/support/presentation/support_views.h"
#include "shared/widgets/fitted_text.h"
#include "shared/widgets/wrappable_text.h"
#include "tests/shared/shared_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimeZone>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// One UTF-16 unit, so the checks below can compare it with a single `at()` and step over it with
// `at + 1`.
constexpr QChar kEllipsis(0x2026);

// Converts the points one by one and joins them in order, so a sequence such as thumb plus skin
// tone stays one visible character. A point above U+FFFF becomes a surrogate pair: 0x1D400 adds
// two units to the result's size.
QString fromUcs4(std::initializer_list<char32_t> points)
{
    QString out;
    for (char32_t point : points) {
        out += QString::fromUcs4(&point, 1);
    }
    return out;
}

// A text given as the characters its reader sees, each one or more code points.
struct Sample {
    const char *name;
    // Must not be empty, since `text()` takes an index modulo its size. Each entry in `samples()`
    // is longer than one UTF-16 unit, so a limit that counted units would give a different result
    // from one that counts characters.
    QStringList characters;

    // Repeats the list from its start until `count` characters are reached, so a sample with one
    // entry, like the family, fills any length. A count of 0 gives an empty text.
    QString text(qsizetype count) const
    {
        QString out;
        for (qsizetype i = 0; i < count; ++i) {
            out += characters.at(i % characters.size());
        }
        return out;
    }
};

// Built on the first call and shared by the tests. The samples differ in what holds a character
// together: a surrogate pair, a modifier, a pair of regional indicators, joiners, or marks after a
// base letter. In units, the combining letters measure 2, 3 and 2, so their boundaries are not
// evenly spaced.
const std::vector<Sample> &samples()
{
    static const std::vector<Sample> all{
        {"mathematical letters", {fromUcs4({0x1D400}), fromUcs4({0x1D401}), fromUcs4({0x1D41A}), fromUcs4({0x1D7D8})}},
        {"skin tones", {fromUcs4({0x1F44D, 0x1F3FD}), fromUcs4({0x1F44B, 0x1F3FF}), fromUcs4({0x1F9D1, 0x1F3FB})}},
        {"flags", {fromUcs4({0x1F1F7, 0x1F1FA}), fromUcs4({0x1F1FA, 0x1F1F8}), fromUcs4({0x1F1EA, 0x1F1F8})}},
        {"a ZWJ family", {fromUcs4({0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F467, 0x200D, 0x1F466})}},
        {"combining marks", {fromUcs4({'e', 0x301}), fromUcs4({'a', 0x308, 0x323}), fromUcs4({'n', 0x303})}},
    };
    return all;
}

// Where a cut of `sample`'s text of `count` characters may fall: between two of them.
QList<qsizetype> allowedCuts(const Sample &sample, qsizetype count)
{
    // Starts at 0 and ends at the text's size, so there are `count + 1` offsets in ascending
    // order, and the index of an offset is the number of characters before it. Three combining
    // letters give 0, 2, 5, 7. The binary search and the `indexOf` count below depend on both
    // properties.
    QList<qsizetype> cuts{0};
    for (qsizetype i = 0; i < count; ++i) {
        cuts.append(cuts.last() + sample.characters.at(i % sample.characters.size()).size());
    }
    return cuts;
}

// What a place showed or kept of a text.
struct Seen {
    QString text;            // with an ellipsis where it was cut for display
    // Selects the checks in the main test: true expects an ellipsis at the cut, false expects a
    // plain prefix of the text with nothing added.
    bool ellipsisWhenCut;    // a cut shows "…" (for display), or none (a field's limit)
    bool middle = false;     // elided in the middle: a head and a tail of the text
    std::optional<QString> counter; // a count shown beside it, as written
};

// The usual result for display: a cut at the end with an ellipsis and no counter beside it.
Seen shownCut(const QString &text)
{
    return {text, true, false, std::nullopt};
}

// One row of the main test. The test builds a text of `characters` characters from a sample,
// passes it to `show`, and judges the returned `Seen` against the same count.
struct Place {
    const char *name;
    qsizetype characters; // how long a text it is given, in characters
    std::function<Seen(const QString &)> show;
    // Left empty for a place without a counter, which makes the main test skip its counter checks.
    std::function<QString(qsizetype)> expectedCounter = nullptr; // of the whole text given
};

// A widget shown at the window's width, for the places whose cut depends on it.
class Shown {
public:
    // Adding the content to the window's layout makes the window its parent, so a widget created
    // with plain `new` is deleted with this object. Labels must therefore be read while the
    // `Shown` is in scope.
    explicit Shown(QWidget *content) : _window(std::make_unique<QWidget>())
    {
        _window->resize(390, 860);
        auto *layout = new QVBoxLayout(_window.get());
        layout->addWidget(content);
        // The stretch takes the spare height, so the content is not pulled to the full 860 pixels.
        layout->addStretch(1);
        _window->show();
        // Layout and resize work may wait in the event queue; without these turns a label could be
        // read before it has its real width.
        testing::pumpTurns();
    }

private:
    std::unique_ptr<QWidget> _window;
};

// Line breaks put in by a label are removed, so the result can be compared with the text it was
// given. A label that is not found yields "<missing>", which is neither a sample's text nor ends
// in an ellipsis, so the main test reports it.
QString labelText(QWidget *root, const char *name)
{
    auto *label = root->findChild<QLabel *>(QString::fromLatin1(name));
    return label ? QString(label->text()).remove(QLatin1Char('\n')) : QStringLiteral("<missing>");
}

// Everything but the subject and message is fixed, so cards differ just in the text under test.
SupportTicket ticketWith(const QString &subject, const QString &message)
{
    SupportTicket ticket;
    ticket.id = QStringLiteral("t1");
    ticket.subject = subject;
    ticket.message = message;
    ticket.category = QStringLiteral("GENERAL");
    ticket.updatedAt = QDateTime::fromSecsSinceEpoch(0, QTimeZone::utc());
    return ticket;
}

// Checks the geometry here, while the card is laid out, and leaves the check of the characters to
// the main test. The card passes to `Shown`, and the returned text is read before that window is
// destroyed.
Seen ticketCard(const QString &subject, const QString &message, const char *which)
{
    auto *card = makeSupportTicketCard(ticketWith(subject, message), false, [] {});
    Shown shown(card);
    // Each line fits beside the status chip: no line runs under it or past the card.
    auto *label = card->findChild<QLabel *>(QString::fromLatin1(which));
    // The label's text carries its own line breaks, so each line can be measured separately
    // against the label's width; more than two lines is a failure too.
    const QStringList lines = label->text().split(QLatin1Char('\n'));
    EXPECT_LE(lines.size(), 2);
    for (const QString &line : lines) {
        EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->contentsRect().width()) << "a line wider than its label";
    }
    EXPECT_LE(label->geometry().right(), card->contentsRect().right());
    return shownCut(labelText(card, which));
}

// The first number stops at the limit: 170 characters given expect "160/160", while 42 expect
// "42/160".
QString subjectCounter(qsizetype count)
{
    return QStringLiteral("%1/160").arg(std::min<qsizetype>(count, 160));
}

// Capped in the same way: a message of 10005 characters expects "10000/10000".
QString messageCounter(qsizetype count)
{
    return QStringLiteral("%1/10000").arg(std::min<qsizetype>(count, 10000));
}

// Reads back what the field kept and the counter as written. The first false says that a cut adds
// no ellipsis, because a field's content is the user's own text.
Seen dialogSubject(CreateTicketDialog &dialog)
{
    return {dialog.findChild<QLineEdit *>(QStringLiteral("createTicketSubject"))->text(), false, false,
            dialog.findChild<QLabel *>(QStringLiteral("createTicketSubjectCounter"))->text()};
}

Seen dialogMessage(CreateTicketDialog &dialog)
{
    return {dialog.findChild<QPlainTextEdit *>(QStringLiteral("createTicketMessage"))->toPlainText(), false, false,
            dialog.findChild<QLabel *>(QStringLiteral("createTicketMessageCounter"))->text()};
}

// The lambdas run once for every sample and build their widgets or dialog afresh, so no state
// passes from one sample to the next. Lengths are picked around the limits: for a subject's limit
// of 160 they are 42, 160 and 170.
const std::vector<Place> &places()
{
    static const std::vector<Place> all{
        {"ticket card: a long subject", 120,
         [](const QString &text) { return ticketCard(text, QStringLiteral("Hello"), "supportTicketCardSubject"); }},
        {"ticket card: a subject of one word longer than two lines, under the cut by count", 60,
         [](const QString &text) { return ticketCard(text, QStringLiteral("Hello"), "supportTicketCardSubject"); }},
        {"ticket card: a short subject", 3,
         [](const QString &text) { return ticketCard(text, QStringLiteral("Hello"), "supportTicketCardSubject"); }},
        {"ticket card: a long message", 200,
         [](const QString &text) { return ticketCard(QStringLiteral("Subject"), text, "supportTicketCardMessage"); }},
        {"new-ticket dialog: a prefilled subject and its counter", 170,
         [](const QString &text) {
             CreateTicketDialog dialog(false, text, QString());
             return dialogSubject(dialog);
         },
         subjectCounter},
        {"new-ticket dialog: a short subject's counter", 42,
         [](const QString &text) {
             CreateTicketDialog dialog(false, text, QString());
             return dialogSubject(dialog);
         },
         subjectCounter},
        {"new-ticket dialog: a subject typed up to the limit and past it", 160,
         [](const QString &text) {
             CreateTicketDialog dialog(false, QString(), QString());
             auto *field = dialog.findChild<QLineEdit *>(QStringLiteral("createTicketSubject"));
             // Exactly 160 characters, which must all fit. With the flags sample that is 640
             // UTF-16 units, so a limit counted in units would cut the text here.
             field->insert(text);
             // Inserting at the front tells a refusal from a trim: if the "x" were taken and the
             // end cut off, the text would no longer start as the sample does.
             field->setCursorPosition(0);
             field->insert(QStringLiteral("x")); // a full field takes nothing more, anywhere
             EXPECT_EQ(field->cursorPosition(), 0) << "the cursor stays where the refused character went";
             return dialogSubject(dialog);
         },
         subjectCounter},
        {"new-ticket dialog: a prefilled message and its counter", 10005,
         [](const QString &text) {
             CreateTicketDialog dialog(false, QStringLiteral("Subject"), text);
             return dialogMessage(dialog);
         },
         messageCounter},
        {"new-ticket dialog: an unsent ticket restored", 10003,
         [](const QString &text) {
             CreateTicketDialog dialog(false, QString(), QString());
             // The same 10003 characters go into both fields, so one restore reaches both limits.
             dialog.restore(CreateTicketFailure{CreateTicketInput{text, text, QStringLiteral("GENERAL")}, QString()});
             Seen subject = dialogSubject(dialog);
             const Seen message = dialogMessage(dialog);
             // Only one `Seen` can be returned, and it is the message, so the subject's cut and
             // counter are checked on the spot.
             EXPECT_EQ(subject.counter, QStringLiteral("160/160"));
             EXPECT_EQ(graphemeCount(subject.text), 160);
             return message;
         },
         messageCounter},
        {"IP check: a service's long city", 100,
         [](const QString &text) {
             // The city is sent as UTF-8 inside a JSON answer. If the answer is refused,
             // "<refused>" stands in for the city and fails the ellipsis check.
             const auto result = readGeoIpJsonAnswer(Json{{"ip", "203.0.113.7"}, {"city", text.toStdString()}},
                                                     QStringLiteral("test"));
             return shownCut(result ? result->city : QStringLiteral("<refused>"));
         }},
        {"member card: an e-mail elided in the middle", 60,
         [](const QString &text) {
             auto *label = new FittedLabel(text, 1, Qt::ElideMiddle);
             label->setObjectName(QStringLiteral("email"));
             Shown shown(label);
             // The width is fixed after the window is shown, so the label has to fit its text
             // again; the turns that follow let that happen before it is read.
             label->setFixedWidth(150);
             testing::pumpTurns();
             return Seen{label->text(), true, true, std::nullopt};
         }},
        {"a title elided on the right", 60,
         [](const QString &text) { return shownCut(QFontMetrics(QFont()).elidedText(text, Qt::ElideRight, 120)); }},
        {"a label clamped to two lines", 150,
         [](const QString &text) {
             auto *label = new FittedLabel(text, 2);
             Shown shown(label);
             label->setFixedWidth(200);
             testing::pumpTurns();
             return shownCut(label->text().remove(QLatin1Char('\n')));
         }},
        {"a text elided to a count of characters", 90,
         [](const QString &text) { return shownCut(graphemeElided(text, 80)); }},
    };
    return all;
}

// Runs every place with every sample. A text that comes back whole needs just its counter checked;
// a cut one is split at its ellipsis, or taken as a prefix, and the lengths of the pieces are
// looked up among the offsets from `allowedCuts`. For five mathematical letters these are 0, 2, 4,
// 6, 8, 10, so a head of 4 units passes and one of 3 fails.
TEST(TextCutsTest, NoPlaceSplitsACharacterAndEachCountsWhatTheUserSees)
{
    for (const Place &place : places()) {
        for (const Sample &sample : samples()) {
            SCOPED_TRACE(std::string(place.name) + ", " + sample.name);
            const QString text = sample.text(place.characters);
            const Seen seen = place.show(text);
            // Half a surrogate pair is reported by itself, and the remaining checks are skipped
            // for this pair of place and sample.
            if (!seen.text.isValidUtf16()) {
                ADD_FAILURE() << "a lone surrogate";
                continue;
            }
            const QList<qsizetype> cuts = allowedCuts(sample, place.characters);
            if (seen.text == text) {
                if (seen.counter && place.expectedCounter) {
                    EXPECT_EQ(*seen.counter, place.expectedCounter(place.characters));
                }
                continue;
            }
            QString kept = seen.text;
            if (seen.ellipsisWhenCut) {
                // For a cut at the end the ellipsis must be the last unit. An empty text gives -1
                // here, as does a middle cut without an ellipsis, and the test `at < 0` comes
                // first so that `kept.at` is not called with it.
                const qsizetype at = seen.middle ? kept.indexOf(kEllipsis) : kept.size() - 1;
                if (at < 0 || kept.at(at) != kEllipsis) {
                    ADD_FAILURE() << "a cut for display shows an ellipsis";
                    continue;
                }
                const QString head = kept.left(at);
                const QString tail = kept.mid(at + 1);
                EXPECT_TRUE(text.startsWith(head));
                EXPECT_TRUE(cuts.contains(head.size())) << "cut after " << head.size() << " units";
                EXPECT_TRUE(text.endsWith(tail));
                // Measured from the start of the full text, where the tail resumes. A cut at the
                // end has an empty tail, so this is the text's size, which is the last allowed
                // offset.
                EXPECT_TRUE(cuts.contains(text.size() - tail.size())) << "resumed " << tail.size() << " units from the end";
                EXPECT_TRUE(seen.middle || tail.isEmpty());
            } else {
                EXPECT_TRUE(text.startsWith(kept)) << "a field's limit keeps the text's start";
                EXPECT_TRUE(cuts.contains(kept.size())) << "cut after " << kept.size() << " units";
            }
            if (seen.counter && place.expectedCounter) {
                EXPECT_EQ(*seen.counter, place.expectedCounter(place.characters));
                // The index of the kept length is the number of characters kept, and the part
                // after "/" is the limit. For 170 characters and "160/160" the index must be
                // min(170, 160) = 160. A length that falls inside a character has index -1 and
                // fails as well.
                EXPECT_EQ(cuts.indexOf(kept.size()), std::min<qsizetype>(place.characters, seen.counter->section(
                    QLatin1Char('/'), 1).toInt())) << "the field keeps as many characters as its limit";
            }
        }
    }
}

// The helper itself, over the same texts: what a place is given to cut by.
TEST(TextCutsTest, TheHelperCountsAndCutsBetweenCharacters)
{
    for (const Sample &sample : samples()) {
        SCOPED_TRACE(sample.name);
        const QString text = sample.text(12);
        const QList<qsizetype> cuts = allowedCuts(sample, 12);
        // The boundaries include both ends, 0 and the text's size, just as `allowedCuts` does.
        EXPECT_EQ(graphemeBoundaries(text), cuts);
        EXPECT_EQ(graphemeCount(text), 12);
        EXPECT_EQ(graphemeLeft(text, 5), text.left(cuts[5]));
        // Asking for more characters than there are returns the whole text.
        EXPECT_EQ(graphemeLeft(text, 40), text);
        EXPECT_EQ(graphemeElided(text, 12), text) << "a text at the limit is not cut";
        // With a limit of 11, ten characters stay and the ellipsis is the eleventh.
        EXPECT_EQ(graphemeElided(text, 11), text.left(cuts[10]) + kEllipsis);
        for (qsizetype unit = 0; unit <= text.size(); ++unit) {
            // Finds the first boundary at or after `unit`. One exists for each unit tried, because
            // the last boundary equals the text's size. With boundaries 0, 2, 5, unit 3 must go
            // forward to 5 and back to 2.
            const auto next = std::lower_bound(cuts.begin(), cuts.end(), unit);
            EXPECT_EQ(graphemeBoundaryAtOrAfter(text, unit), *next) << unit;
            // Stepping back to `next - 1` stays inside the list: unit 0 is itself a boundary and
            // takes the first branch.
            EXPECT_EQ(graphemeBoundaryAtOrBefore(text, unit), *next == unit ? unit : *(next - 1)) << unit;
        }
        // Wrapping a notice's path or an address never puts a break inside a character.
        const QString wrappable = wrappableAt(text, u"");
        EXPECT_EQ(withoutWrapPoints(wrappable), text);
        // Each mark already passed moves later positions by one, so it is subtracted to get the
        // offset in the unmarked text. Marks at 2 and 5 among two-unit letters stand for offsets 2
        // and 4.
        qsizetype removed = 0;
        for (qsizetype at = wrappable.indexOf(QChar(0x200B)); at >= 0; at = wrappable.indexOf(QChar(0x200B), at + 1)) {
            EXPECT_TRUE(cuts.contains(at - removed)) << at;
            ++removed;
        }
    }
    EXPECT_EQ(graphemeCount(QString()), 0);
}

// Every label elides with Qt's own elision: it keeps whole characters at each end of
// what it shows, in every mode and at every width.
TEST(TextCutsTest, QtsElisionCutsBetweenCharactersInEveryModeAndWidth)
{
    const QFontMetrics metrics{QFont()};
    for (const Sample &sample : samples()) {
        SCOPED_TRACE(sample.name);
        const QString text = sample.text(15);
        const QList<qsizetype> cuts = allowedCuts(sample, 15);
        for (const Qt::TextElideMode mode : {Qt::ElideRight, Qt::ElideLeft, Qt::ElideMiddle}) {
            // Goes one pixel past the full width, so the range runs from almost no room to a text
            // that fits.
            for (int width = 1; width <= metrics.horizontalAdvance(text) + 1; ++width) {
                const QString shown = metrics.elidedText(text, mode, width);
                // A text shown whole or not at all has no cut to check.
                if (shown == text || shown.isEmpty()) {
                    continue;
                }
                SCOPED_TRACE(std::to_string(int(mode)) + " at " + std::to_string(width));
                const qsizetype at = shown.indexOf(kEllipsis);
                // Ends the test at once, because without an ellipsis the head and tail below would
                // have no meaning.
                ASSERT_GE(at, 0);
                const QString head = shown.left(at);
                const QString tail = shown.mid(at + 1);
                EXPECT_TRUE(text.startsWith(head) && text.endsWith(tail));
                // One pair of checks serves the three modes: eliding on the left leaves an empty
                // head and on the right an empty tail, and their offsets, 0 and the text's size,
                // are both allowed cuts.
                EXPECT_TRUE(cuts.contains(head.size())) << "cut after " << head.size() << " units";
                EXPECT_TRUE(cuts.contains(text.size() - tail.size())) << "resumed " << tail.size() << " units from the end";
            }
        }
    }
    // Five characters would fit before the ellipsis, "abc" and two spaces; the spaces are dropped,
    // so the result is shorter than the limit.
    EXPECT_EQ(graphemeElided(QStringLiteral("abc  def"), 6), QStringLiteral("abc") + kEllipsis)
        << "no spaces before the ellipsis";
    // With no room even for the ellipsis, the result is empty.
    EXPECT_EQ(graphemeElided(QStringLiteral("abc"), 0), QString());
}

} // namespace
} // namespace tovra
