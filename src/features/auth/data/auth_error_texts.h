#pragma once

#include "core/api/backend_api_exception.h"

#include <QString>

#include <exception>

namespace tovra {

// The e-mail code and password-recovery screens' text for any failure.
QString emailAuthErrorText(std::exception_ptr error, bool russian);
// The sign-in screen's text for a backend failure.
QString authErrorText(const BackendApiException &error, bool russian);
// The registration screen's text for a backend failure.
QString registrationErrorText(const BackendApiException &error, bool russian);
// What the sign-in and registration screens show for a failure that is no backend error.
QString serverUnreachableText(bool russian);
// What a sign-out says when its saved sign-in could not be removed: whether the next
// start can still resume it is `markKept` (see AuthSavedSignInNotRemoved).
QString savedSignInNotRemovedText(bool markKept, bool russian);

} // namespace tovra
