/*
 * Checks the IP lookup from its parts to whole runs: the readers that turn a service's JSON into
 * an IpCheckResult, the rule for which addresses may be asked, and the fall-through from one
 * service to the next. The service tests share a fixture that installs a hand-moved scheduler and
 * serves the three services from one loopback backend. Backend replies are set up before the fetch
 * starts, and the paths the backend saw show how far the lookup went. Two tests limit how much of
 * an oversized body is read, and the last two use the development backend and the built-in
 * addresses.
 */
#include "features/settings/data/ip_check.h"

#include "core/api/reply_body_limit.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "tests/support/dev_backend_process.h"
#include "tests/support/fake_backend.h"
#include "tests/support/full_speed_http_sender.h"
#include "tests/support/running_operation.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

} // namespace

// GoogleTest finds a PrintTo by argument-dependent lookup, so it has to sit in the namespace of
// its type. That is why the unnamed namespace is closed before it and opened again after it: from
// in there it would not be found.
void PrintTo(const IpCheckResult &r, std::ostream *os)
{
    *os << "{" << r.ip.toStdString() << " | " << r.country.toStdString() << " | " << r.city.toStdString() << " | "
        << r.provider.toStdString() << " | " << r.source.toStdString() << "}";
}

namespace {

TEST(IpCheckAnswersTest, EachServiceShapeAndEveryBadAnswer)
{
    using Reader = std::optional<IpCheckResult> (*)(const Json &, const QString &);
    struct Case {
        const char *name;
        Reader reader;
        const char *answer;
        std::optional<IpCheckResult> expected;
    };
    const QString src = QStringLiteral("svc.example");
    // A blank or null text counts as missing and the next candidate is tried: in the second row a
    // country_name of two spaces gives way to the code DE, and a null org to the number 64496,
    // which comes out as text. An unusable address, an answer that is no object or a boolean false
    // in success gives nothing, while missing details are just left empty.
    const Case cases[] = {
        {"geo: full answer", &readGeoIpJsonAnswer,
         R"({"ip":" 198.51.100.4 ","country_name":"Netherlands","country":"NL","city":"Amsterdam","org":"Example BV"})",
         IpCheckResult{"198.51.100.4", "Netherlands", "Amsterdam", "Example BV", src}},
        {"geo: country code and a numeric asn", &readGeoIpJsonAnswer,
         R"({"ip":"2001:db8::7","country_name":"  ","country":"DE","city":null,"org":null,"asn":64496})",
         IpCheckResult{"2001:db8::7", "DE", "", "64496", src}},
        {"geo: empty ip", &readGeoIpJsonAnswer, R"({"ip":"   ","country_name":"Netherlands"})", std::nullopt},
        {"geo: no address at all", &readGeoIpJsonAnswer, R"({"ip":"<b>you</b>","country":"NL"})", std::nullopt},
        {"geo: a list", &readGeoIpJsonAnswer, R"(["198.51.100.4"])", std::nullopt},
        {"who: nested provider", &readGeoIpWithConnectionAnswer,
         R"({"success":true,"ip":"198.51.100.5","country":"Poland","city":"Warsaw","connection":{"isp":"","org":"Org SA"}})",
         IpCheckResult{"198.51.100.5", "Poland", "Warsaw", "Org SA", src}},
        {"who: no success flag passes", &readGeoIpWithConnectionAnswer, R"({"ip":"198.51.100.6","connection":"isp"})",
         IpCheckResult{"198.51.100.6", "", "", "", src}},
        {"who: success false", &readGeoIpWithConnectionAnswer, R"({"success":false,"ip":"198.51.100.6"})", std::nullopt},
        {"who: success as text is no flag", &readGeoIpWithConnectionAnswer, R"({"success":"false","ip":"198.51.100.6"})",
         IpCheckResult{"198.51.100.6", "", "", "", src}},
        {"echo: the address alone", &readPlainIpEchoAnswer, R"({"ip":"203.0.113.9","country":"ignored"})",
         IpCheckResult{"203.0.113.9", "", "", "", src}},
        {"echo: a number is no address", &readPlainIpEchoAnswer, R"({"ip":12345})", std::nullopt},
        {"echo: a scoped address", &readPlainIpEchoAnswer, R"({"ip":"fe80::1%eth0"})", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reader(Json::parse(c.answer), src), c.expected);
    }
}

TEST(IpCheckAnswersTest, OutsideTextsBecomeOneShortPlainLine)
{
    // The line feed in the country becomes a space and the direction mark U+202E is dropped. The
    // 300 letters are cut to 79 and an ellipsis is added, which makes 80 characters. A boolean is
    // taken as text too.
    Json answer = {{"ip", "198.51.100.4"},
                   {"country_name", "Nether\nlands\u202E"},
                   {"city", std::string(300, 'x')},
                   {"org", true}};
    const std::optional<IpCheckResult> result = readGeoIpJsonAnswer(answer, QStringLiteral("s"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->country, QStringLiteral("Nether lands"));
    EXPECT_EQ(result->city, QString(79, QLatin1Char('x')) + QChar(0x2026));
    EXPECT_EQ(result->provider, QStringLiteral("true"));
    // The keys are tried in the order given, and a number is good enough to stop at. The array in
    // the next line is not, so there the reader moves on to b.
    EXPECT_EQ(ipCheckReadString(Json{{"a", 1.5}, {"b", "x"}}, {"a", "b"}), QStringLiteral("1.5"));
    EXPECT_EQ(ipCheckReadString(Json{{"a", Json::array()}, {"b", "x"}}, {"a", "b"}), QStringLiteral("x"));
    EXPECT_EQ(ipCheckReadNestedString(Json{{"connection", {{"isp", "  Isp  "}}}}), QStringLiteral("Isp"));
}

TEST(IpCheckAnswersTest, AddressesMustBeSecureOrLoopback)
{
    struct Case {
        const char *url;
        bool allowed;
    };
    // Plain http passes for a loopback address written as numbers, but not for the name localhost.
    // A user name and password in the address rule it out even over https.
    const Case cases[] = {
        {"https://ipapi.co/json/", true},
        {"http://127.0.0.1:18480/dev/ip-check/echo/?format=json", true},
        {"http://[::1]:80/", true},
        {"http://ipapi.co/json/", false},
        {"http://localhost/", false},
        {"https://user:pw@ipapi.co/", false},
        {"ftp://ipapi.co/", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(isAllowedIpCheckAddress(QUrl(QString::fromLatin1(c.url))), c.allowed);
    }
}

// The three services on one loopback server, each on its own path.
class IpCheckServiceTest : public ::testing::Test {
protected:
    // Members are built before the constructor body runs and destroyed after the destructor body.
    // So the scheduler is installed as a finished object and taken out again while it still
    // exists.
    IpCheckServiceTest() { Scheduler::setInstance(&scheduler); }
    ~IpCheckServiceTest() override { Scheduler::setInstance(nullptr); }

    IpCheckServices services() const
    {
        return {QUrl(backend.origin() + QStringLiteral("/geo/json/")), QUrl(backend.origin() + QStringLiteral("/who/")),
                QUrl(backend.origin() + QStringLiteral("/echo/?format=json"))};
    }
    // Keeps the order of the first requests, since removeDuplicates leaves the first of equal
    // entries. Comparing the list therefore checks both which services were asked and in what
    // order.
    QStringList asked() const
    {
        QStringList paths;
        for (const FakeRequest &request : backend.requests()) {
            paths << request.pathWithQuery();
        }
        paths.removeDuplicates(); // a cut connection is sent twice by Qt
        return paths;
    }

    ManualScheduler scheduler;
    FakeBackend backend;
};

TEST_F(IpCheckServiceTest, EachFailureKindPassesTheTurnToTheNextService)
{
    const QString geo = QStringLiteral("/geo/json/");
    const QString who = QStringLiteral("/who/");
    const QString echo = QStringLiteral("/echo/?format=json");
    struct Case {
        const char *name;
        FakeReply geoReply;
        FakeReply whoReply;
        QStringList asked;
        std::optional<QString> provider;
    };
    const FakeReply whoOk = FakeReply::json(200, R"({"success":true,"ip":"198.51.100.8","connection":{"isp":"Isp"}})");
    // The 429 and the oversized answer still carry a good address, which proves that the address
    // alone is not enough. The oversized body has 70000 letters against a limit of 65536 bytes.
    // The last row reaches the echo service, which gives just an address, so its provider is an
    // empty string.
    const Case cases[] = {
        {"first answers", FakeReply::json(200, R"({"ip":"198.51.100.7","org":"Org"})"), whoOk, {geo}, QStringLiteral("Org")},
        {"status outside 2xx", FakeReply::json(429, R"({"ip":"198.51.100.7"})"), whoOk, {geo, who}, QStringLiteral("Isp")},
        {"redirect not followed", FakeReply::redirect(302, "https://elsewhere.example/"), whoOk, {geo, who},
         QStringLiteral("Isp")},
        {"not JSON", FakeReply::text(200, "<html>ip</html>", "text/html"), whoOk, {geo, who}, QStringLiteral("Isp")},
        {"a JSON list", FakeReply::json(200, R"(["198.51.100.7"])"), whoOk, {geo, who}, QStringLiteral("Isp")},
        {"connection cut", FakeReply::connectionReset(), whoOk, {geo, who}, QStringLiteral("Isp")},
        {"too big", FakeReply::text(200, QByteArray(R"({"ip":"198.51.100.7","pad":")") + QByteArray(70000, 'x') + "\"}",
                                    "application/json"),
         whoOk, {geo, who}, QStringLiteral("Isp")},
        {"second says no", FakeReply::json(200, R"({"ip":""})"), FakeReply::json(200, R"({"success":false,"ip":"1.2.3.4"})"),
         {geo, who, echo}, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The backend lives through all the cases; without this, asked() would also list the paths
        // of the cases before.
        backend.clearRequests();
        backend.on("GET", geo, c.geoReply);
        backend.on("GET", who, c.whoReply);
        backend.on("GET", echo, FakeReply::json(200, R"({"ip":"198.51.100.9"})"));
        IpCheckService service(services());
        const IpCheckResult result = runSync(service.fetch());
        EXPECT_EQ(asked(), c.asked);
        EXPECT_EQ(result.provider, c.provider.value_or(QString()));
        // The source is the host of the service that answered, without the port. All three share
        // one host here, so the asked paths have to tell them apart.
        EXPECT_EQ(result.source, QStringLiteral("127.0.0.1"));
        EXPECT_FALSE(result.ip.isEmpty());
        const FakeRequest first = backend.requests().first();
        EXPECT_EQ(first.header("Accept"), QByteArray("application/json"));
        EXPECT_TRUE(first.body.isEmpty());
    }
}

TEST_F(IpCheckServiceTest, AllThreeFailingFailsAndAStalledServiceIsLeftAfterTenSeconds)
{
    backend.on("GET", QStringLiteral("/geo/json/"), FakeReply::json(500, "{}"));
    backend.on("GET", QStringLiteral("/echo/"), FakeReply::json(200, R"({"ip":"not an address"})"));
    HeldReply stalled = backend.holdNext("GET", QStringLiteral("/who/"));
    IpCheckService service(services());
    auto check = launchOperation(service.fetch());
    ASSERT_TRUE(stalled.waitForArrival());
    // One millisecond short of ten seconds nothing may have ended. The events are processed before
    // the look at done(), because a limit that ran out too early might otherwise not show yet. The
    // next millisecond brings the total to 10000, and the third request proves that the lookup
    // moved on.
    scheduler.advance(Milliseconds(9999));
    QCoreApplication::processEvents();
    EXPECT_FALSE(check.done());
    scheduler.advance(Milliseconds(1));
    ASSERT_TRUE(backend.waitForRequests(3));
    ASSERT_TRUE(QTest::qWaitFor([&] { return check.done(); })); // a cap against a hang, not a timing check
    ASSERT_TRUE(check.state->error);
    try {
        std::rethrow_exception(check.state->error);
    } catch (const IpCheckFailed &error) {
        EXPECT_STREQ(error.what(), "IP check failed");
    }
    stalled.release(FakeReply::json(200, R"({"ip":"198.51.100.1"})")); // late: ignored
}

TEST_F(IpCheckServiceTest, AnAnswerPast64KiBIsCutOffWhileItIsReadAndTheNextServiceAsked)
{
    // 28 bytes of opening, 70000 letters and 2 bytes of closing make 70030 bytes, over the limit
    // of 65536. The chunk header below gives that size in hexadecimal, 1118e, as chunked encoding
    // demands.
    const QByteArray big = QByteArray(R"({"ip":"198.51.100.7","pad":")") + QByteArray(70000, 'x') + "\"}";
    struct Case {
        const char *name;
        FakeReply geoReply;
    };
    const Case cases[] = {
        {"past, in chunks without a length",
         FakeReply::text(200, QByteArray::number(big.size(), 16) + "\r\n" + big + "\r\n0\r\n\r\n", "application/json")
             .withHeader("Transfer-Encoding", "chunked")},
        {"endless, in chunks", FakeReply(LoopbackReply::endlessChunked(200, "application/json"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backend.on("GET", QStringLiteral("/geo/json/"), c.geoReply);
        backend.on("GET", QStringLiteral("/who/"), FakeReply::json(200, R"({"ip":"198.51.100.8"})"));
        IpCheckService service(services());
        // The manual clock stands still during the wait, so the time limit cannot be what ends the
        // lookup. If it ends here, the size bound ended it, which the endless answer needs in
        // order to end at all.
        auto check = launchOperation(service.fetch());
        // A cap against a hang, not a timing check.
        const bool endedWhileRead = QTest::qWaitFor([&] { return check.done(); });
        if (!endedWhileRead) {
            scheduler.advance(IpCheckService::kRequestLimit); // only so that a lookup without the bound ends
            ASSERT_TRUE(QTest::qWaitFor([&] { return check.done(); }));
        }
        EXPECT_TRUE(endedWhileRead) << "the lookup waited for the whole answer";
        ASSERT_TRUE(check.succeeded());
        EXPECT_EQ(check.value().ip, QStringLiteral("198.51.100.8"));
    }
}

TEST_F(IpCheckServiceTest, AnEndlessAnswerAtFullSpeedIsCutOffAt64KiBWithNoMoreHeldThanOneReadPastIt)
{
    // With the event loop busy, everything the lookup takes off the connection
    // meanwhile waits for the loop at once.
    for (const bool loopBusy : {true, false}) {
        SCOPED_TRACE(loopBusy ? "the event loop busy while the sender fills the connection" : "the event loop free");
        FullSpeedHttpSender sender;
        backend.on("GET", QStringLiteral("/who/"), FakeReply::json(200, R"({"ip":"198.51.100.8"})"));
        IpCheckServices fast = services();
        fast.geoIpJson = QUrl(sender.origin() + QStringLiteral("/json/"));
        // The largest value is kept outside the single lookup, so it is reset first; otherwise one
        // left by an earlier lookup would be compared with the bound below.
        ReplyBodyLimit::resetLargestHeldBytesForTests();
        IpCheckService service(fast);
        auto check = launchOperation(service.fetch());
        // The body starts once the lookup's request has gone out, its bound set.
        ASSERT_TRUE(QTest::qWaitFor([&] { return sender.requestsHeld() == 1; }));
        sender.answer();
        if (loopBusy) {
            ASSERT_TRUE(sender.waitUntilStreamHalts());
            EXPECT_FALSE(sender.reachedStop()) << "the lookup took the whole stream";
        }
        // A cap against a hang, not a timing check.
        const bool endedWhileRead = QTest::qWaitFor([&] { return check.done(); });
        if (!endedWhileRead) {
            scheduler.advance(IpCheckService::kRequestLimit); // only so that a lookup that stopped reading ends
            ASSERT_TRUE(QTest::qWaitFor([&] { return check.done(); }));
        }
        EXPECT_TRUE(endedWhileRead) << "the lookup waited for its time limit";
        EXPECT_EQ(sender.connectionsAccepted(), 1);
        ASSERT_TRUE(check.succeeded());
        EXPECT_EQ(check.value().ip, QStringLiteral("198.51.100.8"));
        // The sum allows the body limit plus one read, because the excess shows only once the read
        // that brings it has been taken.
        EXPECT_LE(ReplyBodyLimit::largestHeldBytesForTests(), NetworkIpLookupTransport::kMaxBodyBytes + ReplyBodyLimit::kReadBytes);
    }
}

TEST_F(IpCheckServiceTest, AnAddressThatIsNotSecureIsNeverAsked)
{
    backend.on("GET", QStringLiteral("/echo/"), FakeReply::json(200, R"({"ip":"198.51.100.9"})"));
    IpCheckServices insecure = services();
    insecure.geoIpJson = QUrl(QStringLiteral("http://example.invalid/json/"));
    // This address names the backend's real port, so a request sent in spite of the rule would
    // arrive there and appear in asked(). The first one leads elsewhere and would not show.
    insecure.geoIpWithConnection = QUrl(QStringLiteral("http://localhost:%1/who/").arg(backend.port()));
    IpCheckService service(insecure);
    EXPECT_EQ(runSync(service.fetch()).ip, QStringLiteral("198.51.100.9"));
    EXPECT_EQ(asked(), QStringList{QStringLiteral("/echo/?format=json")});
}

// The addresses scripts/run builds the client with, against the development backend.
TEST(IpCheckDevBackendTest, EachStandInAnswersInItsServiceShape)
{
    DevBackendProcess backend;
    QString error;
    ASSERT_TRUE(backend.start(error)) << error.toStdString();
    const IpCheckServices dev{QUrl(backend.origin + QStringLiteral("/dev/ip-check/geo/json/")),
                              QUrl(backend.origin + QStringLiteral("/dev/ip-check/geo-connection/")),
                              QUrl(backend.origin + QStringLiteral("/dev/ip-check/echo/?format=json"))};
    const IpCheckResult full{QStringLiteral("203.0.113.7"), QStringLiteral("Netherlands"), QStringLiteral("Amsterdam"),
                             QStringLiteral("Tovra development backend"), QStringLiteral("127.0.0.1")};
    EXPECT_EQ(runSync(IpCheckService(dev).fetch()), full);
    IpCheckServices secondOnly = dev;
    // The first address now leads to a path without a usable answer, so the same full result must
    // come from the second service. After that the second address gets this path too, and just the
    // IP is left, as the echo service tells no more.
    secondOnly.geoIpJson = QUrl(backend.origin + QStringLiteral("/dev/ip-check/none/"));
    EXPECT_EQ(runSync(IpCheckService(secondOnly).fetch()), full);
    IpCheckServices thirdOnly = secondOnly;
    thirdOnly.geoIpWithConnection = thirdOnly.geoIpJson;
    EXPECT_EQ(runSync(IpCheckService(thirdOnly).fetch()),
              (IpCheckResult{QStringLiteral("203.0.113.7"), {}, {}, {}, QStringLiteral("127.0.0.1")}));
}

TEST(IpCheckBuiltInTest, TheBuiltInAddressesAreAllowed)
{
    const IpCheckServices builtIn = IpCheckServices::builtIn();
    for (const QUrl &url : {builtIn.geoIpJson, builtIn.geoIpWithConnection, builtIn.plainIpEcho}) {
        SCOPED_TRACE(url.toString().toStdString());
        EXPECT_TRUE(isAllowedIpCheckAddress(url));
    }
    // The query has to survive in the built-in address, because it asks the echo service for JSON,
    // the form its reader takes.
    EXPECT_EQ(builtIn.plainIpEcho.query(), QStringLiteral("format=json"));
}

} // namespace
} // namespace tovra
