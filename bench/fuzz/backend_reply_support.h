#pragma once

// What the targets of backend reply bodies share: the input's first byte picks the
// reply's head (status and Content-Type), the rest is its body, and every call of
// the client answers with that reply decoded as the real client decodes it, so the
// services' own reading of a reply runs as well.
//
// First bytes of the seeds: '0' is 200 with JSON, '6' is 400 (see kHeads).

#include "core/api/backend_api_exception.h"
#include "core/api/backend_http_client.h"
#include "core/api/backend_reply_decoding.h"

#include "bench/fuzz/fuzz_support.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace tovra::fuzz {

struct ReplyHead {
    int status;
    const char *contentType;
};

inline constexpr ReplyHead kHeads[16] = {
    {200, "application/json"},
    {201, "application/json; charset=utf-8"},
    {200, ""},
    {200, "text/plain; charset=\"ISO-8859-1\""},
    {200, "application/json; charset=UTF-16LE"},
    {204, "application/json"},
    {400, "application/json"},
    {401, "application/json"},
    {403, "application/problem+json"},
    {404, "text/html"},
    {409, "application/json; charset=nobody-knows"},
    {429, ""},
    {500, "application/json"},
    {502, "text/plain"},
    {302, "application/json"},
    {199, "application/json"},
};

// The reply every call of the client answers with while one input runs.
// Runs a reader; the errors named are what it may throw on a malformed reply, and
// anything else escapes to the fuzzer.
template <typename Read>
void expectOnly(Read &&read)
{
    read();
}

template <typename Error, typename... Others, typename Read>
void expectOnly(Read &&read)
{
    try {
        expectOnly<Others...>(read);
    } catch (const Error &) {
    }
}

inline BackendRawReply &currentReply()
{
    static BackendRawReply reply;
    return reply;
}

inline BackendRawReply replyOf(const uint8_t *data, size_t size)
{
    BackendRawReply reply;
    const ReplyHead &head = kHeads[data[0] & 0x0f];
    reply.status = head.status;
    reply.contentType = head.contentType;
    reply.requestIdHeader = "req-header";
    reply.body = bytesOf(data + 1, size - 1);
    return reply;
}

// Decodes the reply and holds the decoding to its contract: a 2xx reply gives an
// object or fails as an invalid response, any other reply fails with its status
// and a code and message that are never blank.
inline std::optional<Json> decodeChecked(const BackendRawReply &reply, const QByteArray &input)
{
    const bool success = reply.status >= 200 && reply.status <= 299;
    try {
        Json json = decodeBackendReply(reply);
        if (!success)
            broken("a failed reply decoded as a success", input);
        if (!json.is_object())
            broken("a success that is not an object", input);
        return json;
    } catch (const BackendApiException &error) {
        if (success && (error.statusCode() != 0 || error.code() != QLatin1String("INVALID_RESPONSE")))
            broken("a success failed other than as an invalid response", input);
        if (!success && error.statusCode() != reply.status)
            broken("a failed reply lost its status", input);
        if (error.code().trimmed().isEmpty() || error.message().trimmed().isEmpty())
            broken("a failure without its code or message", input);
    }
    return std::nullopt;
}

// Puts the input's reply in place, lets the services read it through the client,
// and gives the body the readers get (none for a failed reply).
//
// A 2xx body that is no JSON decodes to the empty object, as does an empty body:
// most mutated inputs are such bodies, and every reader and service reads them
// alike. Only the bare head (an empty body) goes on to be read; the others end
// once their decoding is checked, or the target spends its time reading one value.
inline std::optional<Json> replyUnderTest(const uint8_t *data, size_t size, const QByteArray &input,
                                          void (*readThroughServices)(const QByteArray &))
{
    currentReply() = replyOf(data, size);
    std::optional<Json> reply = decodeChecked(currentReply(), input);
    if (reply && reply->empty() && !currentReply().body.isEmpty())
        return std::nullopt;
    readThroughServices(input);
    return reply;
}

} // namespace tovra::fuzz
