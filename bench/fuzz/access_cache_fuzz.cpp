// libFuzzer target: the cached copy of the backend's access answer, as it may be
// found in the settings for the signed-in user. An entry reads, is left alone or
// is refused as broken; what reads covers a bounded number of days, and reads the
// same once written back the way the access state writes it.
#include "features/subscription/data/cached_access_snapshot.h"
#include "features/subscription/data/subscription_data_errors.h"

#include "bench/fuzz/fuzz_support.h"

#include <QTimeZone>

#include <nlohmann/json.hpp>

using namespace tovra;
using Json = nlohmann::ordered_json;

namespace {

const QString kUser = QStringLiteral("u1");
const QDateTime kNow = QDateTime(QDate(2026, 3, 1), QTime(12, 0), QTimeZone::utc());

std::optional<CachedAccessSnapshot> decode(const QString &text, const QByteArray &input)
{
    try {
        return decodeCachedAccessSnapshot(text, kUser, kNow);
    } catch (const SubscriptionFormatException &) {
        return std::nullopt;
    } catch (const std::exception &error) {
        fuzz::broken(error.what(), input); // only the format error may leave the reader
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    const std::optional<CachedAccessSnapshot> cached = decode(QString::fromUtf8(input), input);
    if (!cached)
        return 0;
    if (cached->remainingDays < 0 || cached->remainingDays > kCachedAccessMaxDays)
        fuzz::broken("a cached entry covers days out of bounds", input);

    Json entry = Json::object();
    entry["version"] = 1;
    entry["userId"] = kUser.toStdString();
    entry["savedAt"] = kNow.toString(Qt::ISODateWithMs).toStdString();
    const Json body = cached->snapshot.toJson();
    entry["subscription"] = body["subscription"];
    entry["access"] = body["access"];
    entry["trialUsed"] = body["trialUsed"];
    const std::optional<CachedAccessSnapshot> again = decode(QString::fromStdString(entry.dump()), input);
    if (!again || again->snapshot.toJson() != body)
        fuzz::broken("a cached entry written back reads differently", input);
    return 0;
}
