/*
 * Checks what the user types into the account forms, each rule a stateless yes or no on one field.
 */
#include "features/auth/data/auth_input_rules.h"

#include <QRegularExpression>

namespace tovra {

bool isValidNewPassword(const QString &password)
{
    // Bytes, not characters: four Cyrillic letters make 8 bytes and pass, 65 make 130 and fail.
    const qsizetype bytes = password.toUtf8().size();
    return bytes >= 8 && bytes <= 128;
}

bool isValidEmailCode(const QString &code)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{6}")));
    return pattern.match(code).hasMatch();
}

bool isValidEmail(const QString &email)
{
    // The Unicode option lets \s also exclude non-ASCII spaces such as a no-break space.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[^\\s@]+@[^\\s@]+\\.[^\\s@]+")),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern.match(email.trimmed()).hasMatch();
}

bool isValidLogin(const QString &login)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9._]+")));
    const QString trimmed = login.trimmed();
    // The length is taken after trimming, so " ab " counts as 2 and fails.
    return trimmed.size() >= 3 && pattern.match(trimmed).hasMatch();
}

} // namespace tovra
