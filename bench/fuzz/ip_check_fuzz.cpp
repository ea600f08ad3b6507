// libFuzzer target: the IP services' answers, read as the IP check reads them, and
// the check itself with every service giving the same answer.
#include "features/settings/data/ip_check.h"

#include "platform/bounded_json.h"

#include "bench/fuzz/fuzz_support.h"

#include <QHostAddress>

using namespace tovra;
using Json = nlohmann::ordered_json;

namespace {

// Every service answers with the object under test (a body that is no object is no answer).
class AnsweringTransport final : public IpLookupTransport {
public:
    explicit AnsweringTransport(std::optional<Json> answer) : _answer(std::move(answer)) {}
    // Answers without ever suspending and ignores the address and the timeout, so a fetch over it
    // can run to its end inside the call that starts it.
    QCoro::Task<std::optional<Json>> getJsonObject(QUrl, Milliseconds) override { co_return _answer; }

private:
    std::optional<Json> _answer;
};

void checkResult(const IpCheckResult &result, const QByteArray &input)
{
    if (QHostAddress(result.ip).isNull() || result.ip != result.ip.trimmed())
        fuzz::broken("a result without a usable address", input);
    for (const QString *field : {&result.country, &result.city, &result.provider}) {
        // The size counts UTF-16 units, so a character outside the basic plane takes two: 79
        // letters and an emoji make 81, and a plain cut at 80 would leave the lone high surrogate
        // looked for below.
        if (field->size() > 80)
            fuzz::broken("a field longer than the screen shows", input);
        if (!field->isEmpty() && field->back().isHighSurrogate())
            fuzz::broken("a field cut inside a character", input);
    }
}

// Writes through references, so both variables must outlive the task. An exception other than
// IpCheckFailed stays in the task and sets neither, which the caller reports as broken.
QCoro::Task<void> fetchInto(IpCheckService &service, std::optional<IpCheckResult> &result, bool &failed)
{
    try {
        result = co_await service.fetch();
    } catch (const IpCheckFailed &) {
        failed = true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    std::optional<Json> answer = tryParseOutsideJson(std::string_view(reinterpret_cast<const char *>(data), size));
    // An array or a number, such as [1], is treated like text that does not parse: the readers are
    // skipped, but the service below still runs, with no answer from its transport.
    if (answer && !answer->is_object())
        answer.reset();
    if (answer) {
        const QString source = QStringLiteral("ip.example.org");
        for (auto read : {&readGeoIpJsonAnswer, &readGeoIpWithConnectionAnswer, &readPlainIpEchoAnswer}) {
            if (const std::optional<IpCheckResult> result = read(*answer, source))
                checkResult(*result, input);
        }
    }
    const IpCheckServices services{QUrl(QStringLiteral("https://geo.example.org/json")),
                                   QUrl(QStringLiteral("https://conn.example.org/")),
                                   QUrl(QStringLiteral("https://echo.example.org/"))};
    IpCheckService service(services, std::make_shared<AnsweringTransport>(answer));
    std::optional<IpCheckResult> result;
    bool failed = false;
    auto fetch = fetchInto(service, result, failed);
    // Equality means a broken outcome: false and false is neither a result nor a failure, true and
    // true is both at once.
    if (!fetch.isReady() || failed == result.has_value())
        fuzz::broken("the check neither gave a result nor failed", input);
    if (result)
        checkResult(*result, input);
    return 0;
}
