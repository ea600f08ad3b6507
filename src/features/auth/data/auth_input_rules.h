#pragma once

#include <QString>

namespace tovra {

// 8 to 128 bytes in UTF-8, not trimmed.
bool isValidNewPassword(const QString &password);
// Exactly six ASCII digits.
bool isValidEmailCode(const QString &code);
// The account screens' e-mail rule, on the trimmed text: something@something.something
// without white space or a second "@".
bool isValidEmail(const QString &email);
// The registration screen's user-name rule, on the trimmed text: at least three of
// ASCII letters, digits, "." and "_".
bool isValidLogin(const QString &login);

} // namespace tovra
