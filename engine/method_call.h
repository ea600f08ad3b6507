#pragma once

#include "engine/encodable_value.h"

#include <QString>

#include <stdexcept>

namespace tovra {

// One call on a method channel: the method name and its (decoded, owned) arguments.
struct MethodCall {
    QString method;
    EncodableValue arguments;
};

// An error reply of a method channel, or the failure a coroutine handler throws to send one.
// what() is "code: message", built when the error is made.
class MethodChannelError : public std::runtime_error {
public:
    explicit MethodChannelError(QString code, QString message = QString(), EncodableValue details = EncodableValue());

    QString code;
    // A null QString travels as the codec's null, an empty one as "".
    QString message;
    EncodableValue details;
};

// The peer has no handler for the method (or the channel), or a coroutine handler throws
// this to answer "not implemented".
class MethodNotImplementedError : public std::runtime_error {
public:
    explicit MethodNotImplementedError(const QString &message = QString());
};

} // namespace tovra
