// Every PowerShell text the client sends: each is kept as a golden file (so that a
// change to one is a reviewed diff) and parsed with a real PowerShell grammar.

#include "tests/powershell/powershell_script_catalogue.h"
#include "tests/support/powershell_golden.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <gtest/gtest.h>

#include <tree_sitter/api.h>

#include <chrono>
#include <memory>

extern "C" const TSLanguage *tree_sitter_powershell();

namespace tovra {
namespace {

// The grammar is tree-sitter-powershell 0.26.4 (language ABI 15) on the tree-sitter
// 0.25.1 runtime (ABI 13 to 15), both compiled from their C sources; the grammar's
// 0.25.x releases misread the same constructs.
//
// Constructs that PowerShell reads as written but the grammar misparses. Each is an
// exact fragment of a shipped script and is parsed as `parsedAs`, a form PowerShell
// reads the same way; the rest of its script is still parsed as sent. An entry that no
// longer shows an error, or that no script holds, fails the test.
struct GrammarFault {
    const char *fragment;
    const char *parsedAs;
    const char *why;
};
const GrammarFault kGrammarFaults[] = {
    {"Sort-Object RouteMetric, InterfaceMetric", "Sort-Object 'RouteMetric', 'InterfaceMetric'",
     "the grammar takes no list of bare words as a command argument"},
    {"Sort-Object SkipAsSource, PrefixLength", "Sort-Object 'SkipAsSource', 'PrefixLength'",
     "the grammar takes no list of bare words as a command argument"},
    {"--ipv4", "'--ipv4'", "the grammar reads the 4 of a parameter name as the redirection 4>"},
};

constexpr std::chrono::seconds kParseLimit{5};

QString goldenPath(const QString &scriptId)
{
    return powershellGoldenFolder() + QLatin1Char('/') + scriptId + QStringLiteral(".ps1");
}

const char *const kUpdateHint =
    "After reviewing the change, write the golden files anew with\n"
    "  TOVRA_UPDATE_POWERSHELL_GOLDEN=1 build/tests_powershell --gtest_filter='PowerShellScripts.*Golden*'\n"
    "and commit them with the change.";

struct ParseOutcome {
    bool finished = false;
    // "<kind> at <line>:<column>: <text>" of each error and missing node.
    QStringList errors;
};

void collectErrors(TSNode node, const QByteArray &source, QStringList &errors)
{
    if (ts_node_is_error(node) || ts_node_is_missing(node)) {
        const TSPoint at = ts_node_start_point(node);
        const uint32_t start = ts_node_start_byte(node);
        const QByteArray text = source.mid(start, std::min<uint32_t>(ts_node_end_byte(node) - start, 80));
        errors << QStringLiteral("%1 at %2:%3: \"%4\"")
                      .arg(ts_node_is_missing(node) ? QStringLiteral("missing %1").arg(QString::fromLatin1(ts_node_type(node)))
                                                    : QStringLiteral("error"))
                      .arg(at.row + 1)
                      .arg(at.column + 1)
                      .arg(QString::fromUtf8(text));
        if (ts_node_is_missing(node)) {
            return;
        }
    }
    if (!ts_node_has_error(node)) {
        return;
    }
    for (uint32_t i = 0; i < ts_node_child_count(node); ++i) {
        collectErrors(ts_node_child(node, i), source, errors);
    }
}

struct Deadline {
    std::chrono::steady_clock::time_point end;
};

bool pastDeadline(TSParseState *state)
{
    // Returning true ends the parse: a grammar fault that loops must fail, not hang.
    return std::chrono::steady_clock::now() > static_cast<Deadline *>(state->payload)->end;
}

ParseOutcome parse(const QString &text)
{
    const QByteArray source = text.toUtf8();
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), &ts_parser_delete);
    // Refused when the grammar's ABI is one the runtime cannot read.
    EXPECT_TRUE(ts_parser_set_language(parser.get(), tree_sitter_powershell()));
    Deadline deadline{std::chrono::steady_clock::now() + kParseLimit};
    TSInput input{};
    struct Source {
        const QByteArray *bytes;
    } reader{&source};
    input.payload = &reader;
    input.read = [](void *payload, uint32_t offset, TSPoint, uint32_t *length) -> const char * {
        const QByteArray &bytes = *static_cast<Source *>(payload)->bytes;
        if (offset >= uint32_t(bytes.size())) {
            *length = 0;
            return "";
        }
        *length = uint32_t(bytes.size()) - offset;
        return bytes.constData() + offset;
    };
    input.encoding = TSInputEncodingUTF8;
    TSParseOptions options{};
    options.payload = &deadline;
    options.progress_callback = &pastDeadline;
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_with_options(parser.get(), nullptr, input, options), &ts_tree_delete);
    ParseOutcome outcome;
    if (!tree) {
        return outcome;
    }
    outcome.finished = true;
    collectErrors(ts_tree_root_node(tree.get()), source, outcome.errors);
    return outcome;
}

// `text` with every grammar fault but `kept` in the form the grammar reads.
QString withFaultsRewritten(QString text, const GrammarFault *kept = nullptr)
{
    for (const GrammarFault &fault : kGrammarFaults) {
        if (&fault != kept) {
            text.replace(QString::fromUtf8(fault.fragment), QString::fromUtf8(fault.parsedAs));
        }
    }
    return text;
}

TEST(PowerShellScripts, EachScriptIsAsItsGoldenFile)
{
    const bool update = qEnvironmentVariableIsSet("TOVRA_UPDATE_POWERSHELL_GOLDEN");
    QSet<QString> ids;
    for (const PowerShellScript &script : powershellScriptCatalogue()) {
        SCOPED_TRACE(script.id.toStdString());
        EXPECT_FALSE(ids.contains(script.id)) << "two scripts share the id";
        ids.insert(script.id);
        const QByteArray sent = script.text.toUtf8();
        QFile golden(goldenPath(script.id));
        if (update) {
            ASSERT_TRUE(golden.open(QIODevice::WriteOnly | QIODevice::Truncate)) << golden.fileName().toStdString();
            golden.write(sent);
            continue;
        }
        ASSERT_TRUE(golden.open(QIODevice::ReadOnly))
            << "no golden file " << golden.fileName().toStdString() << " for this script.\n" << kUpdateHint;
        EXPECT_EQ(golden.readAll(), sent) << "the script differs from " << golden.fileName().toStdString()
                                          << ".\n" << kUpdateHint;
    }
    // A golden file without a script is one that was removed or renamed.
    const QStringList files = QDir(powershellGoldenFolder()).entryList({QStringLiteral("*.ps1")}, QDir::Files);
    for (const QString &file : files) {
        const QString id = file.chopped(4);
        if (!ids.contains(id)) {
            if (update) {
                QFile::remove(goldenPath(id));
            } else {
                ADD_FAILURE() << "the golden file " << file.toStdString() << " belongs to no script.\n" << kUpdateHint;
            }
        }
    }
}

TEST(PowerShellScripts, EachScriptParses)
{
    for (const PowerShellScript &script : powershellScriptCatalogue()) {
        SCOPED_TRACE(script.id.toStdString());
        const ParseOutcome outcome = parse(withFaultsRewritten(script.text));
        ASSERT_TRUE(outcome.finished) << "the parse did not end within " << kParseLimit.count() << " s";
        EXPECT_TRUE(outcome.errors.isEmpty()) << outcome.errors.join(QLatin1Char('\n')).toStdString() << "\nin:\n"
                                              << script.text.toStdString();
    }
}

// The parser finds faults at all (an unclosed block, a dangling operator, an unclosed
// string or bracket), and each listed grammar fault is still one: its fragment is in a
// script and, left as it is, makes the parse fail.
TEST(PowerShellScripts, TheParserFindsFaults)
{
    const QStringList broken = {
        QStringLiteral("if ($x) { exit 0\n"),
        QStringLiteral("$a = 1 +\n$b = 'c\n"),
        QStringLiteral("foreach ($item in @(1, 2) { $item }\n"),
    };
    for (const QString &text : broken) {
        SCOPED_TRACE(text.toStdString());
        const ParseOutcome outcome = parse(text);
        ASSERT_TRUE(outcome.finished);
        EXPECT_FALSE(outcome.errors.isEmpty());
    }
    const QList<PowerShellScript> catalogue = powershellScriptCatalogue();
    for (const GrammarFault &fault : kGrammarFaults) {
        SCOPED_TRACE(std::string(fault.fragment) + " (" + fault.why + ")");
        const QString fragment = QString::fromUtf8(fault.fragment);
        const auto holder = std::find_if(catalogue.begin(), catalogue.end(),
                                         [&](const PowerShellScript &script) { return script.text.contains(fragment); });
        ASSERT_NE(holder, catalogue.end()) << "no script holds this fragment any more: remove it from the grammar faults";
        EXPECT_FALSE(parse(withFaultsRewritten(holder->text, &fault)).errors.isEmpty())
            << "the grammar now parses this fragment of " << holder->id.toStdString()
            << ": remove it from the grammar faults";
        EXPECT_TRUE(parse(QString::fromUtf8(fault.parsedAs)).errors.isEmpty());
    }
}

} // namespace
} // namespace tovra
