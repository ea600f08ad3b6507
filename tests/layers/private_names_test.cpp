// A leading underscore says a member is private: one that stands in a public section
// (or in a struct's default one) misleads every reader, and tests that reach it hold it
// there. The scan reads the sources as tokens, with comments, literals and preprocessor
// lines blanked, and follows which section each member of each class is declared in.

#include "tests/support/test_folders.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QString>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Lines count from 1. They match the source file because blanking keeps newlines in place.
struct Token {
    std::string text;
    int line;
};

// The cast matters: isalnum() is undefined for a negative char, which a UTF-8 byte can be. Digits
// count too, so a number comes out as one word-like token and isIdentifier() has to tell it from a
// name.
bool isIdentifierChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Comments, string and character literals (raw ones too) and preprocessor lines become
// blanks; newlines stay, so that lines can be named.
std::string blankNonCode(std::string_view source)
{
    // One pass over a copy of the same length as the source. Each branch blanks a whole construct
    // and moves i past it, so a quote inside a comment opens no literal and a // inside a string
    // opens no comment.
    std::string out(source);
    const size_t n = out.size();
    size_t i = 0;
    // Stays true across leading spaces, so an indented directive is still recognised, while a #
    // later in a line is not.
    bool lineStart = true;
    // Blanks the half-open range [from, to) and stops at the end of the text, so a caller may pass
    // an end that lies past it.
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < n; ++k) {
            if (out[k] != '\n') {
                out[k] = ' ';
            }
        }
    };
    while (i < n) {
        const char c = out[i];
        if (c == '\n') {
            lineStart = true;
            ++i;
            continue;
        }
        if (lineStart && c == '#') {
            size_t end = i;
            // A newline right after a backslash continues the directive, so the body of a
            // multi-line macro is blanked with its first line.
            while (end < n && !(out[end] == '\n' && (end == 0 || out[end - 1] != '\\'))) {
                ++end;
            }
            blank(i, end);
            i = end;
            continue;
        }
        if (!std::isspace(static_cast<unsigned char>(c))) {
            lineStart = false;
        }
        if (c == '/' && i + 1 < n && out[i + 1] == '/') {
            const size_t end = out.find('\n', i);
            blank(i, end == std::string::npos ? n : end);
            i = end == std::string::npos ? n : end;
        } else if (c == '/' && i + 1 < n && out[i + 1] == '*') {
            // The search starts two characters on, so that the star of the opening mark cannot
            // also serve as the star of a closing one.
            const size_t end = out.find("*/", i + 2);
            const size_t stop = end == std::string::npos ? n : end + 2;
            blank(i, stop);
            i = stop;
        } else if (c == 'R' && i + 1 < n && out[i + 1] == '"') {
            // What stands between the quote and the parenthesis is the delimiter, and only the
            // same delimiter closes the literal. For R"x(...)x" it is one character long, so
            // closing becomes )x" and a plain quote inside the text ends nothing.
            const size_t open = out.find('(', i + 2);
            if (open == std::string::npos) {
                blank(i, n);
                break;
            }
            const std::string closing = ")" + out.substr(i + 2, open - i - 2) + "\"";
            const size_t end = out.find(closing, open);
            const size_t stop = end == std::string::npos ? n : end + closing.size();
            blank(i, stop);
            i = stop;
        } else if (c == '"' || (c == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(out[i - 1]))))) {
            // A quote after a hex digit is a digit separator (1'000), not a literal.
            size_t end = i + 1;
            // A backslash skips two characters, so an escaped quote does not end the literal. A
            // newline does end it, which keeps a stray quote from blanking the rest of the source.
            while (end < n && out[end] != c && out[end] != '\n') {
                end += out[end] == '\\' ? 2 : 1;
            }
            blank(i, end + 1);
            i = end + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// Turns the blanked text into words, "::" and single characters. Whitespace is dropped after its
// newlines are counted.
std::vector<Token> tokenize(std::string_view source)
{
    const std::string code = blankNonCode(source);
    std::vector<Token> tokens;
    int line = 1;
    for (size_t i = 0; i < code.size();) {
        const char c = code[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (isIdentifierChar(c)) {
            size_t end = i;
            while (end < code.size() && isIdentifierChar(code[end])) {
                ++end;
            }
            tokens.push_back({code.substr(i, end - i), line});
            // Taking "::" as one token leaves a lone ":" to mean a section label, a base list, a
            // bit-field width or an initialiser list, which the code below relies on.
            i = end;
        } else if (c == ':' && i + 1 < code.size() && code[i + 1] == ':') {
            tokens.push_back({"::", line});
            i += 2;
        } else {
            // Operators are split into characters, so the ">>" that ends nested template arguments
            // arrives as two ">" and closes two levels.
            tokens.push_back({std::string(1, c), line});
            ++i;
        }
    }
    return tokens;
}

// A lone underscore and names that start with two underscores do not count.
bool looksPrivate(const std::string &name)
{
    return name.size() > 1 && name[0] == '_' && name[1] != '_';
}

// The first character must not be a digit, which rules out number tokens. Keywords pass, so
// callers depend on position to tell a name from a type.
bool isIdentifier(const std::string &text)
{
    return !text.empty() && isIdentifierChar(text[0]) && !std::isdigit(static_cast<unsigned char>(text[0]));
}

// The name a member declaration declares, or "" when it declares none (or one this
// scan cannot tell, such as an operator). Template arguments are skipped, the name of
// a function is the one before its parameters, that of a variable the one before its
// initialiser, array bounds or bit-field width.
std::string declaredName(const std::vector<Token> &statement)
{
    // A statement that starts with one of these words declares no member to check. The result is
    // also empty for a name without the underscore, so callers need only test for empty.
    static const std::vector<std::string> skipped = {"using", "friend", "typedef", "static_assert"};
    if (statement.empty()) {
        return {};
    }
    for (const std::string &word : skipped) {
        if (statement.front().text == word) {
            return {};
        }
    }
    // Collects the tokens outside parentheses, template arguments and array bounds. For
    // `std::function<void(int)> _done` it ends up as std, ::, function, _done: the "(" inside the
    // angle brackets is not taken for a parameter list.
    std::vector<std::string> declarator;
    int angle = 0;
    int paren = 0;
    int bracket = 0;
    for (size_t k = 0; k < statement.size(); ++k) {
        const std::string &t = statement[k].text;
        if (t == "operator") {
            return {};
        }
        // A macro's call, Q_DISABLE_COPY(A) say, runs on into the next declaration.
        if (paren == 0 && angle == 0 && t == "(" && !declarator.empty()) {
            const std::string &before = declarator.back();
            // A macro here is a name of two or more characters, all capitals, digits or
            // underscores. After `Q_DISABLE_COPY(A) void _load()` the first "(" is passed over as
            // a macro's, and the second one yields _load. Without this the macro would hide the
            // declaration behind it.
            bool macro = before.size() > 1;
            for (const char ch : before) {
                macro = macro && (std::isupper(static_cast<unsigned char>(ch)) || ch == '_' ||
                                  std::isdigit(static_cast<unsigned char>(ch)));
            }
            if (!macro) {
                return looksPrivate(before) ? before : std::string();
            }
        }
        if (t == "(") {
            ++paren;
        } else if (t == ")") {
            --paren;
        } else if (paren == 0 && t == "<") {
            ++angle;
        } else if (paren == 0 && t == ">") {
            --angle;
        } else if (paren == 0 && angle == 0 && t == "[") {
            ++bracket;
        } else if (paren == 0 && angle == 0 && t == "]") {
            --bracket;
        } else if (paren == 0 && angle == 0 && bracket == 0 && (t == "=" || t == ":")) {
            // What follows is an initialiser or a bit-field width. In `int x = _helper();` the
            // loop ends with int and x, so the called function is not mistaken for the member.
            break;
        } else if (paren == 0 && angle == 0 && bracket == 0) {
            declarator.push_back(t);
        }
    }
    // Type words come before the name, so the last identifier is the declared one.
    for (auto it = declarator.rbegin(); it != declarator.rend(); ++it) {
        if (isIdentifier(*it)) {
            return looksPrivate(*it) ? *it : std::string();
        }
    }
    return {};
}

// One entry for each open brace, whatever opened it, so that a closing brace takes off the
// matching one. Function bodies, enums and namespaces keep isClass false, which hides their
// contents from the check.
struct Scope {
    bool isClass = false;
    std::string name;
    bool publicSection = false;
};

// "file:line Class::member" for every member named as private in a public section.
std::vector<std::string> publicMembersNamedAsPrivate(std::string_view source, const std::string &file)
{
    // Tokens gather in `statement` until a ";", a brace or a section label ends it. The check runs
    // at ";" and at "{", where the declaration before it is complete, and looks at the innermost
    // scope alone.
    const std::vector<Token> tokens = tokenize(source);
    std::vector<std::string> found;
    std::vector<Scope> scopes;
    std::vector<Token> statement;
    // Inside a method body the innermost scope is no class, so `_x = 1;` there is not taken for a
    // declaration.
    auto inPublicClassSection = [&] { return !scopes.empty() && scopes.back().isClass && scopes.back().publicSection; };
    auto report = [&](const std::string &name, int line) {
        found.push_back(file + ":" + std::to_string(line) + " " + scopes.back().name + "::" + name);
    };
    // A declaration may span several lines, so the line of the name itself is looked up and the
    // first token's line is just the fallback.
    auto lineOf = [&](const std::string &name) {
        for (const Token &t : statement) {
            if (t.text == name) {
                return t.line;
            }
        }
        return statement.empty() ? 0 : statement.front().line;
    };
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string &t = tokens[i].text;
        const bool inClass = !scopes.empty() && scopes.back().isClass;
        // The ":" decides whether the word is a label. In a nested `class Inner : public Base` the
        // word public is followed by Base, so it falls through and joins the statement.
        if (inClass &&
            (t == "public" || t == "private" || t == "protected" || t == "signals" || t == "Q_SIGNALS")) {
            size_t next = i + 1;
            if (next < tokens.size() && (tokens[next].text == "slots" || tokens[next].text == "Q_SLOTS")) {
                ++next;
            }
            if (next < tokens.size() && tokens[next].text == ":") {
                // Slots take the access of the word before them, and signals count as public.
                scopes.back().publicSection = t == "public" || t == "signals" || t == "Q_SIGNALS";
                statement.clear(); // Q_OBJECT and the like end no statement
                // Leaves i on the ":", which the loop's own increment then steps over.
                i = next;
                continue;
            }
        }
        // The ";" after a class's closing brace meets an empty statement, for which declaredName()
        // answers nothing.
        if (t == ";") {
            if (inPublicClassSection()) {
                const std::string name = declaredName(statement);
                if (!name.empty()) {
                    report(name, lineOf(name));
                }
            }
            statement.clear();
        } else if (t == "{") {
            Scope scope;
            bool isEnum = false;
            int angle = 0;
            // Reads the tokens before the brace to tell what it opens. A class keyword inside
            // angle brackets, as in `template <class T>`, opens no class.
            for (size_t k = 0; k < statement.size(); ++k) {
                const std::string &s = statement[k].text;
                if (s == "enum") {
                    // Set before the next word is read, so the class in `enum class K` does not
                    // open a class scope and the enumerators are not read as members.
                    isEnum = true;
                } else if (s == "<") {
                    ++angle;
                } else if (s == ">") {
                    --angle;
                } else if (s == "(" || s == "=") {
                    // Past this point come parameters or an initialiser, where the word struct
                    // would name a type and not define one.
                    break;
                } else if (angle == 0 && !isEnum && (s == "class" || s == "struct" || s == "union")) {
                    scope.isClass = true;
                    scope.publicSection = s != "class";
                    // The last identifier in the run wins, so an export macro between the keyword
                    // and the name is passed over. The run ends at final, at the ":" of a base
                    // list or at the end of the statement.
                    for (size_t m = k + 1; m < statement.size() && isIdentifier(statement[m].text) &&
                                           statement[m].text != "final";
                         ++m) {
                        scope.name = statement[m].text;
                    }
                    if (scope.name.empty()) {
                        scope.name = "(unnamed)";
                    }
                }
            }
            // A member with a brace initialiser (`QString _text{};`) or a method defined
            // in place; a constructor's initialiser list names no member of its own.
            if (!scope.isClass && !isEnum && inPublicClassSection()) {
                // For `A() : _a(0), _c{1} {}` the first "{" is met with _c just before it, but
                // declaredName() returns at the "(" after A and reports nothing. The second "{"
                // then finds an empty statement.
                const std::string name = declaredName(statement);
                if (!name.empty()) {
                    report(name, lineOf(name));
                }
            }
            scopes.push_back(scope);
            statement.clear();
        } else if (t == "}") {
            // Directives are blanked but the text of both branches of an #if stays, so braces may
            // not balance. Popping an empty vector would be undefined.
            if (!scopes.empty()) {
                scopes.pop_back();
            }
            statement.clear();
        } else {
            statement.push_back(tokens[i]);
        }
    }
    return found;
}

TEST(PrivateNames, TheScanFindsWhatItShouldAndNothingElse)
{
    struct Case {
        const char *what;
        const char *source;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a method and data members in a public section",
         "class A : public QObject {\n Q_OBJECT\npublic:\n void _load();\n int _count = 3;\n"
         " QString _text{};\n std::function<void(int)> _done;\n static constexpr int _limit = 2;\n};",
         {"a.h:4 A::_load", "a.h:5 A::_count", "a.h:6 A::_text", "a.h:7 A::_done", "a.h:8 A::_limit"}},
        {"a struct's default section is public", "struct Row { int _id; int name; };", {"a.h:1 Row::_id"}},
        {"signals and public slots are public",
         "class S {\nsignals:\n void _changed();\npublic slots:\n void _go();\n};",
         {"a.h:3 S::_changed", "a.h:5 S::_go"}},
        {"a method defined in place", "class A {\npublic:\n void _run() { _x = 1; }\n};", {"a.h:3 A::_run"}},
        {"private and protected members, and uses in bodies",
         "class A {\n int _a;\npublic:\n void run() { _a = 1; _b(); }\n A() : _a(0), _c{1} {}\n"
         " int count() const { return _a; }\nprotected:\n int _p;\nprivate slots:\n void _q();\nprivate:\n void _b();\n"
         " int _c;\n};",
         {}},
        {"a private nested class in a public one, and back",
         "class Outer {\npublic:\n class Inner {\n int _hidden;\n public:\n int _shown;\n };\n int _after;\n};",
         {"a.h:6 Inner::_shown", "a.h:8 Outer::_after"}},
        {"enumerators, templates, friends, usings and operators",
         "class A {\npublic:\n enum class K { _a, b };\n template <typename T = int> T get();\n friend class _F;\n"
         " using _Alias = int;\n bool operator==(const A &) const;\n int x = _helper();\n};",
         {}},
        {"comments, literals and preprocessor lines",
         "// class X { public: int _no; };\n#define M struct Y { int _no; };\n"
         "const char *t = \"struct Z { int _no; };\";\n"
         "const char *r = R\"x(struct W { int _no; };)x\";\nint n = 1'000;\nstruct B { int ok; };",
         {}},
        {"free functions and namespaces",
         "namespace n {\nvoid _helper();\nint _value = 2;\nvoid f() { int _local = 0; }\n}",
         {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(publicMembersNamedAsPrivate(c.source, "a.h"), c.expected) << c.what;
    }
}

TEST(PrivateNames, NoMemberNamedAsPrivateStandsInAPublicSection)
{
    std::vector<std::string> found;
    // Counted so that a wrong root folder, where the iterators find nothing, fails the test
    // instead of passing it.
    int files = 0;
    const QString root = tovra::testing::testSourceDir() + QLatin1Char('/');
    for (const char *folder : {"src", "engine", "platform", "runner", "tests", "bench", "tools"}) {
        QDirIterator it(root + QLatin1String(folder),
                        {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(QStringLiteral("/private_names_test.cpp"))) {
                continue; // its cases plant the faults on purpose
            }
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            const QByteArray text = file.readAll();
            // root ends in a slash, so what is left is a path such as src/... without a leading
            // one.
            const QString relative = path.mid(root.size());
            // The range-for keeps the returned vector alive for the whole loop, so its strings can
            // be moved out.
            for (std::string &hit : publicMembersNamedAsPrivate(text.toStdString(), relative.toStdString())) {
                found.push_back(std::move(hit));
            }
            ++files;
        }
    }
    EXPECT_GT(files, 500) << "the scan did not find the sources";
    // All hits are gathered into one message, so a single run shows everything there is to rename
    // or move.
    std::string list;
    for (const std::string &hit : found) {
        list += hit + "\n";
    }
    EXPECT_TRUE(found.empty()) << "move these under private:, reach them from tests through a ...ForTests "
                                  "seam, or drop the underscore if they are meant to be public:\n"
                               << list;
}

} // namespace
