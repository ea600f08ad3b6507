#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace tovra::powershell {

// Reads a rule out of the script text the client sent, so that the simulated
// Windows answers by the rule the client ships rather than by a copy of its own:
// change the rule in the product and the tests see the change.

// The capture groups of the first match of `pattern` in `script`; fails the running
// test (naming `what`) and gives an empty list when the script has no such statement.
QStringList statement(const QString &script, const QString &pattern, const char *what);

// Evaluates a condition over one object, as PowerShell would: terms
// `$<variable>.<Property> -<op> <literal>` (eq, ne, like, notlike, case-insensitive;
// the literal quoted, or a [Type]::Member token compared as written), `-not
// $<variable>`, `$true` and `$false`, joined by -and and -or (no parentheses; -and
// binds tighter). `properties` null means the object is $null. A form outside these
// fails the running test and counts as false.
bool condition(const QString &expression, const QString &variable, const QMap<QString, QString> *properties);

} // namespace tovra::powershell
