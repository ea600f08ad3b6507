/*
 * Picks a statement out of a script with a regular expression, and evaluates a filter condition
 * against the properties of one object. A condition is cut at -or, then at -and, and each term is
 * decided by itself. Text that fits neither a pattern nor a known term adds a test failure and
 * yields an empty list or false, so the caller keeps running.
 */
#include "tests/support/powershell_rule.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tovra::powershell {

QStringList statement(const QString &script, const QString &pattern, const char *what)
{
    const QRegularExpressionMatch match = QRegularExpression(pattern).match(script);
    if (!match.hasMatch()) {
        ADD_FAILURE() << "the simulated Windows cannot find the " << what << " in the script it was sent:\n"
                      << script.toStdString();
        return {};
    }
    // The first entry is the whole match; without it, index 0 is the pattern's first group.
    QStringList groups = match.capturedTexts();
    groups.removeFirst();
    return groups;
}

namespace {

bool term(const QString &text, const QString &variable, const QMap<QString, QString> *properties)
{
    const QString term = text.trimmed();
    if (term == QLatin1String("$true") || term == QLatin1String("$false")) {
        return term == QLatin1String("$true");
    }
    if (term == QStringLiteral("-not $") + variable) {
        return properties == nullptr;
    }
    static const QRegularExpression comparison(
        QStringLiteral("^\\$(\\w+)\\.(\\w+) -(eq|ne|like|notlike) ('([^']*)'|\\[[\\w.]+\\]::\\w+)$"));
    const QRegularExpressionMatch match = comparison.match(term);
    if (!match.hasMatch() || match.captured(1) != variable) {
        ADD_FAILURE() << "the simulated Windows cannot evaluate \"" << term.toStdString() << "\"";
        return false;
    }
    // A null object and a missing property both read as an empty string, so `$x.Name -ne 'a'` is
    // true for a null object.
    const QString value = properties ? properties->value(match.captured(2)) : QString();
    // Group 5 is the text between the quotes. It is null for a [Type]::Member token, and group 4
    // then holds that token.
    const QString literal = match.captured(5).isNull() ? match.captured(4) : match.captured(5);
    const QString op = match.captured(3);
    if (op == QLatin1String("eq") || op == QLatin1String("ne")) {
        return (value.compare(literal, Qt::CaseInsensitive) == 0) == (op == QLatin1String("eq"));
    }
    // The converted pattern is anchored at both ends: 'Wi*' matches "wi-fi" but not "My Wi-Fi".
    const QRegularExpression wildcard(QRegularExpression::wildcardToRegularExpression(literal),
                                      QRegularExpression::CaseInsensitiveOption);
    return wildcard.match(value).hasMatch() == (op == QLatin1String("like"));
}

} // namespace

bool condition(const QString &expression, const QString &variable, const QMap<QString, QString> *properties)
{
    // Cutting at -or first is what makes -and bind tighter: `A -or B -and C` becomes `A` and `B
    // -and C`.
    for (const QString &alternative : expression.split(QStringLiteral(" -or "))) {
        bool all = true;
        for (const QString &part : alternative.split(QStringLiteral(" -and "))) {
            // The call stands before `&& all` so that a term after a false one is still evaluated,
            // and a form it cannot read is still reported.
            all = term(part, variable, properties) && all;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

} // namespace tovra::powershell
