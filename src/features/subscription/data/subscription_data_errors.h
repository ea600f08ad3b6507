#pragma once

#include <stdexcept>

namespace tovra {

// A backend answer, a stored entry or a purchase request of the plans data that
// cannot be used. The messages are English and never shown to the user.
class SubscriptionFormatException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace tovra
