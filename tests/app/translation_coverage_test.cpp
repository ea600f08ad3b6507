// Every English text that the code hands to the translation lookup as a literal
// (directly or through a small wrapper such as screenText) has its Spanish and
// Portuguese entry: a screen would otherwise show English in those languages.

#include "app/app_translation_table.h"
#include "tests/support/test_folders.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <optional>

namespace tovra {
namespace {

// Where a string or character literal that starts at `at` ends (one past it).
qsizetype skipLiteral(const QString &text, qsizetype at)
{
    // The quote found at `at` decides the end, so an apostrophe inside a double-quoted literal
    // does not close it.
    const QChar quote = text[at];
    qsizetype i = at + 1;
    while (i < text.size() && text[i] != quote) {
        // A backslash takes the next character with it, so the escaped quote in "a\"b" is stepped
        // over instead of ending the literal.
        i += text[i] == QLatin1Char('\\') ? 2 : 1;
    }
    // The minimum keeps the result inside the text when a literal is never closed or a backslash
    // is its last character; callers use the result as their next index.
    return std::min(i + 1, text.size());
}

// The top-level arguments of the call whose "(" is at `open`, as written.
std::optional<QStringList> callArguments(const QString &text, qsizetype open)
{
    // One depth counter serves round, square and curly brackets. Commas split at depth 1 only, so
    // `f("a, b", {g(1, 2)})` gives two arguments. An empty call gives an empty list, and a text
    // that ends before the bracket closes gives nullopt.
    QStringList arguments;
    QString current;
    int depth = 0;
    for (qsizetype i = open; i < text.size();) {
        const QChar c = text[i];
        // Literals are copied whole before the other checks, so a bracket, a comma or a double
        // slash inside a string is neither counted nor taken for a comment.
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            const qsizetype end = skipLiteral(text, i);
            current += text.mid(i, end - i);
            i = end;
            continue;
        }
        // A line comment is dropped up to its newline; otherwise an apostrophe or bracket in its
        // words would upset the scan.
        if (c == QLatin1Char('/') && i + 1 < text.size() && text[i + 1] == QLatin1Char('/')) {
            i = text.indexOf(QLatin1Char('\n'), i);
            if (i < 0) {
                break;
            }
            continue;
        }
        if (c == QLatin1Char('(') || c == QLatin1Char('[') || c == QLatin1Char('{')) {
            // The opening bracket that starts the call is not part of an argument, while deeper
            // ones are kept in the text.
            if (++depth == 1) {
                ++i;
                continue;
            }
        } else if (c == QLatin1Char(')') || c == QLatin1Char(']') || c == QLatin1Char('}')) {
            if (--depth == 0) {
                // `f()` leaves the list empty, but once a comma has been seen the last piece is
                // added even if blank, so the count still matches the commas.
                if (!current.trimmed().isEmpty() || !arguments.isEmpty()) {
                    arguments.append(current);
                }
                return arguments;
            }
        } else if (c == QLatin1Char(',') && depth == 1) {
            arguments.append(current);
            current.clear();
            ++i;
            continue;
        }
        current += c;
        ++i;
    }
    return std::nullopt;
}

QString unescape(const QString &body)
{
    QString out;
    for (qsizetype i = 0; i < body.size(); ++i) {
        if (body[i] != QLatin1Char('\\') || i + 1 >= body.size()) {
            out += body[i];
            continue;
        }
        const QChar next = body[++i];
        if (next == QLatin1Char('n')) {
            out += QLatin1Char('\n');
        } else if (next == QLatin1Char('t')) {
            out += QLatin1Char('\t');
        } else if (next == QLatin1Char('u') && i + 4 < body.size()) {
            out += QChar(body.mid(i + 1, 4).toUShort(nullptr, 16));
            i += 4;
        } else {
            out += next;
        }
    }
    return out;
}

// The text of an argument made of string literals only (adjacent ones joined,
// optionally inside QStringLiteral or QString::fromUtf8); nothing for any other.
std::optional<QString> literalValue(const QString &argument)
{
    // The pattern is anchored at both ends, so an expression such as `ru ? "a" : "b"` or `"a" +
    // name` gives nothing instead of half a text.
    static const QRegularExpression pattern(
        QStringLiteral(R"re(^\s*(?:(?:QStringLiteral|QString::fromUtf8|QString::fromLatin1|QLatin1String)\s*\(\s*)?)re"
                       R"re(((?:u8)?"(?:[^"\\]|\\.)*"(?:\s*(?:u8)?"(?:[^"\\]|\\.)*")*)\s*\)?\s*$)re"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(argument);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // Adjacent literals are unescaped one by one and then joined, as the language does: "Joined "
    // followed by "over lines" becomes "Joined over lines".
    static const QRegularExpression piece(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
    QString value;
    for (auto it = piece.globalMatch(match.captured(1)); it.hasNext();) {
        value += unescape(it.next().captured(1));
    }
    return value;
}

// Describes how to read a call: `arity` is the number of parameters, and `englishIndex` is the
// zero-based place of the English text among them.
struct Wrapper {
    QString name;
    qsizetype arity = 0;
    qsizetype englishIndex = 0;
};

// Functions returning QString that pass one of their parameters on to the
// lookup: which argument of a call is the English text.
QList<Wrapper> wrappersIn(const QString &text)
{
    // The match ends on the opening brace of the body, which lets callArguments read the body as
    // if it were a bracketed call.
    static const QRegularExpression definition(QStringLiteral(R"re(QString\s+(\w+)\s*\(([^(){};]*)\)\s*(?:const\s*)?\{)re"));
    static const QRegularExpression lookup(QStringLiteral(
        R"re(translateCurrentAppString(?:Template)?\s*\(\s*(?:QString::from(?:Utf8|Latin1)\s*\(\s*)?(\w+)\s*[,)])re"));
    QList<Wrapper> found;
    for (auto it = definition.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const std::optional<QStringList> body = callArguments(text, match.capturedEnd() - 1);
        if (!body || body->isEmpty()) {
            continue;
        }
        // callArguments split the body at its top-level commas, so joining with commas restores
        // it, now without line comments. The lookup pattern wants a bare name as its argument, and
        // the first such lookup decides.
        const QRegularExpressionMatch passed = lookup.match(body->join(QLatin1Char(',')));
        if (!passed.hasMatch()) {
            continue;
        }
        QStringList names;
        for (const QString &parameter : match.captured(2).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            // The name is the last word before an optional default value: `bool ru = false` gives
            // "ru".
            static const QRegularExpression last(QStringLiteral(R"re((\w+)\s*(?:=.*)?$)re"));
            names.append(last.match(parameter.trimmed()).captured(1));
        }
        // A name that is not among the parameters is a local value, so the function does not count
        // as a wrapper. For `pick(bool ru, const char *russian, const char *english)` the index is
        // 2 and the arity 3.
        const qsizetype index = names.indexOf(passed.captured(1));
        if (index >= 0) {
            found.append({match.captured(1), names.size(), index});
        }
    }
    return found;
}

// One text found, with the one-based line where its call starts, for the failure message.
struct Lookup {
    QString english;
    int line = 0;
};

// The literal English texts that `text` hands to the lookup, through the
// lookup functions themselves and through `wrappers`.
QList<Lookup> literalLookups(const QString &text, const QList<Wrapper> &wrappers)
{
    // The two lookup functions are treated like wrappers whose first argument is the English text.
    QList<Wrapper> all{{QStringLiteral("translateCurrentAppString"), 1, 0},
                       {QStringLiteral("translateCurrentAppStringTemplate"), 2, 0}};
    all.append(wrappers);
    QList<Lookup> found;
    for (const Wrapper &wrapper : all) {
        // The word boundary and the bracket after the name keep a call of the Template form from
        // also counting as one of the shorter name.
        const QRegularExpression call(QStringLiteral(R"re(\b%1\s*\()re").arg(wrapper.name));
        for (auto it = call.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const std::optional<QStringList> arguments = callArguments(text, match.capturedEnd() - 1);
            // Another argument count means another overload or a call that leaves out defaults,
            // where the index could point at the wrong argument.
            if (!arguments || arguments->size() != wrapper.arity) {
                continue;
            }
            // A wrapper's own definition also looks like a call here, but its parameter `const
            // char *english` is no literal and drops out.
            if (const auto english = literalValue(arguments->at(wrapper.englishIndex))) {
                found.append({*english, int(text.left(match.capturedStart()).count(QLatin1Char('\n'))) + 1});
            }
        }
    }
    return found;
}

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(TranslationCoverageTest, FindsTheEnglishLiteralsOfLookupsAndWrappers)
{
    const QString source = QStringLiteral(R"cpp(
QString pick(bool ru, const char *russian, const char *english)
{
    return ru ? QString::fromUtf8(russian) : translateCurrentAppString(QString::fromUtf8(english));
}
QString only(const char *english) { return QString::fromUtf8(english); }
void use(bool ru, const QString &dynamic)
{
    label->setText(pick(ru, "Раз", "One, two"));
    label->setText(pick(ru, "Длинный", "Joined "
                                       "over lines"));
    label->setText(ru ? QStringLiteral("Три") : translateCurrentAppString(QStringLiteral("Three \u2014 \"quoted\"")));
    label->setText(translateCurrentAppStringTemplate(QStringLiteral("Hello {0}"), {name(1, 2)}));
    label->setText(translateCurrentAppString(dynamic));
    label->setText(pick(ru, "Мимо", dynamic));
    label->setText(only("Not looked up"));
    // pick(ru, "Комментарий", "In a comment") is code too, and counts
}
)cpp");
    // `only` returns a QString but never reaches the lookup, so `pick` is the one wrapper
    // expected.
    const QList<Wrapper> wrappers = wrappersIn(source);
    ASSERT_EQ(wrappers.size(), 1);
    EXPECT_EQ(wrappers[0].name, QStringLiteral("pick"));
    EXPECT_EQ(wrappers[0].arity, 3);
    EXPECT_EQ(wrappers[0].englishIndex, 2);
    QStringList texts;
    for (const Lookup &lookup : literalLookups(source, wrappers)) {
        texts.append(lookup.english);
    }
    // Results come grouped by function, not in source order, so they are sorted before the
    // comparison.
    texts.sort();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Hello {0}"), QStringLiteral("In a comment"),
                                  QStringLiteral("Joined over lines"), QStringLiteral("One, two"),
                                  QStringLiteral("Three \u2014 \"quoted\"")}));
}

TEST(TranslationCoverageTest, EveryLiteralLookedUpInTheApplicationHasBothTranslations)
{
    const QString root = tovra::testing::testSourceDir() + QStringLiteral("/src");
    QHash<QString, QString> texts;
    QDirIterator files(root, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        texts.insert(path, readText(path));
    }
    ASSERT_GT(texts.size(), 50) << "the sources are not where the test looks";

    // A wrapper declared in the header beside it serves every file; one of a
    // .cpp's own serves that file only.
    QList<Wrapper> shared;
    QHash<QString, QList<Wrapper>> local;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        // Definitions are searched in .cpp files, but the calls further down are collected from
        // headers too.
        if (!it.key().endsWith(QLatin1String(".cpp"))) {
            continue;
        }
        // A .cpp without a header beside it gets an empty text here, so its wrappers stay local.
        const QString header = texts.value(it.key().chopped(4) + QStringLiteral(".h"));
        for (const Wrapper &wrapper : wrappersIn(it.value())) {
            const QRegularExpression declared(QStringLiteral(R"re(QString\s+%1\s*\()re").arg(wrapper.name));
            (header.contains(declared) ? shared : local[it.key()]).append(wrapper);
        }
    }
    // Proves that wrapper detection works on the real sources; without it the texts passed through
    // screenText would silently go unchecked.
    ASSERT_TRUE(std::any_of(shared.cbegin(), shared.cend(),
                            [](const Wrapper &w) { return w.name == QLatin1String("screenText"); }));

    const AppTranslationTable &table = AppTranslationTable::instance();
    int checked = 0;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        for (const Lookup &lookup : literalLookups(it.value(), shared + local.value(it.key()))) {
            ++checked;
            for (const QString &code : AppTranslationTable::languages()) {
                // An expectation, not an assertion, so one run lists all the missing entries.
                EXPECT_TRUE(table.lookup(code, lookup.english).has_value())
                    << "no " << code.toStdString() << " entry for \"" << lookup.english.toStdString() << "\" ("
                    << QFileInfo(it.key()).fileName().toStdString() << ":" << lookup.line << ")";
            }
        }
    }
    EXPECT_GT(checked, 300) << "the collector no longer sees the screens' texts";
}

} // namespace
} // namespace tovra
