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

} // namespace tovra
