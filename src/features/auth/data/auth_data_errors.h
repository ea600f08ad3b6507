#pragma once

#include <stdexcept>

namespace tovra {

// Stored or received account data that cannot be used as it is.
class AuthFormatException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A step of the account data that could not be carried out or verified.
class AuthStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A clear that ended the session for this run but could not remove every stored copy
// of its sign-in (the protected entries, or the settings file's plain copy). When
// `markKept`, a mark that the session was ended is stored where the client could
// still write, so that no later start resumes it; otherwise the sign-in stays saved.
class AuthSavedSignInNotRemoved : public AuthStateError {
public:
    explicit AuthSavedSignInNotRemoved(bool markKept)
        : AuthStateError(markKept ? "The saved sign-in could not be removed; it is marked as ended"
                                  : "The saved sign-in could not be removed and stays saved")
        , _markKept(markKept)
    {
    }
    bool markKept() const { return _markKept; }

private:
    bool _markKept;
};

} // namespace tovra
