#pragma once

#include <stdexcept>

namespace tovra {

// A 2xx answer or a stored value whose content does not fit the data layer's model.
// Its message is English and technical; screens map it to a text of their own.
class FormatException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace tovra
