#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <exception>

namespace tovra {

class BackendApiException;

// How the attempts of a mutating call are keyed.
enum class BackendRepeat {
    // Every call is an operation of its own, with a new Idempotency-Key.
    newOperation,
    // A call a screen offers again after a failure: the same request, while an
    // earlier attempt's answer may be lost, goes with that attempt's key.
    sameRequestSameKey,
};

// The Idempotency-Keys of calls whose answer may be lost. The same request again
// (method, path, body and, for a signed-in call, the same session) goes out with
// its key, so the backend answers with what it made instead of acting twice;
// another request is a new call with a new key. A key is dropped once its call is
// answered for sure: a 2xx answer, or a refusal of the backend's own.
// UI event loop only.
class RepeatableCalls {
public:
    // The key of an attempt of `request`: the one an earlier attempt left while its
    // answer may be lost, otherwise `freshKey`, kept from now until it is answered.
    QString keyFor(const QByteArray &request, const QString &freshKey);
    // The attempt of `request` with `key` ended: a success (`failure` empty) or a
    // failure after which the backend cannot have kept a result drops the key.
    void settle(const QByteArray &request, const QString &key, const std::exception_ptr &failure);
    // Requests whose key is kept.
    int pending() const { return int(_keys.size()); }

    // The request went out and no answer of the backend's that can be read came back
    // (connection cut, time-out, a reply cut off at the body cap, a 2xx that is not a
    // JSON object, a 5xx without the backend's code): the backend may have acted.
    // The one rule for every mutating call, the VPN connect's ledger included.
    static bool answerMayBeLost(const BackendApiException &error);

private:
    QHash<QByteArray, QString> _keys;
};

} // namespace tovra
