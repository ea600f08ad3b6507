#pragma once

#include <QByteArray>

#include <nlohmann/json.hpp>

namespace tovra {

// One reply of the backend as it came off the wire.
struct BackendRawReply {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    QByteArray requestIdHeader;
};

// The object a 2xx reply carries (an empty object for an empty body); any other
// reply, and a 2xx one whose body is JSON but not an object, throws the
// BackendApiException it stands for.
nlohmann::ordered_json decodeBackendReply(const BackendRawReply &reply);

} // namespace tovra
