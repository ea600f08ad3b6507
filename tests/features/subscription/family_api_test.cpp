/*
 * Checks how family answers are parsed and which requests the family service sends. Small builders
 * produce a valid snapshot, and the tests alter copies of it, so that an outcome can be tied to
 * the altered field. One fixture parses this Json directly under a manual clock; the second
 * derives from it, signs in and sends the same Json through a fake backend. The tests tell apart
 * three failures: FamilyFormatException for missing or unusable content, FamilyTypeError for
 * certain values of the wrong JSON type, and BackendApiException for errors raised by the HTTP
 * client.
 */
#include "features/subscription/data/family_api_service.h"

#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "features/auth/data/auth_local_session.h"
#include "features/settings/data/local_settings_state.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <functional>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

// The spaces around the id have to be gone after parsing, and the null lock date must read as not
// locked.
Json familyJson()
{
    return {{"id", " fam_1 "},
            {"ownerUserId", "u1"},
            {"status", "ACTIVE"},
            {"compositionLockedUntil", nullptr},
            {"createdAt", "2026-01-01T10:00:00Z"},
            {"updatedAt", "2026-01-01T10:00:00Z"}};
}

// A null userId turns into a JSON null, as for an invited person without an account id. The
// pointer is tested first because a JSON string cannot be built from a null pointer.
Json memberJson(const char *id, const char *userId, const char *email, const char *status, const char *role = "MEMBER")
{
    Json member = {{"id", id},
                   {"familyId", "fam_1"},
                   {"userId", userId ? Json(userId) : Json(nullptr)},
                   {"email", email},
                   {"role", role},
                   {"status", status},
                   {"createdAt", "2026-01-01T10:00:00Z"},
                   {"updatedAt", "2026-01-01T10:00:00Z"}};
    return member;
}

// The limit is taken as Json, not int, so that tests can pass fractions such as 2.9.
Json allocationJson(const char *memberId, Json limit)
{
    return {{"memberId", memberId}, {"connectionLimit", limit}, {"createdAt", "2026-01-01T10:00:00Z"}, {"updatedAt", "2026-01-01T10:00:00Z"}};
}

// Tests depend on the positions here: members[1] is m2, and allocations[0] is the only allocation
// and belongs to m2. The owner's mixed-case email serves the email matching in currentMember.
Json snapshotJson()
{
    return {{"family", familyJson()},
            {"members", Json::array({memberJson("m1", "u1", "Owner@Example.com", "ACTIVE", "OWNER"),
                                     memberJson("m2", "u2", "bob@example.com", "ACTIVE")})},
            {"allocations", Json::array({allocationJson("m2", 2)})}};
}

// The message of the parse's failure: "format: ..." or "type: ...", or "ok".
std::string parseOutcome(const std::function<void()> &parse)
{
    // An exception of some other kind is not caught, so it fails the calling test instead of being
    // taken for one of these outcomes.
    try {
        parse();
    } catch (const FamilyFormatException &error) {
        return std::string("format: ") + error.what();
    } catch (const FamilyTypeError &) {
        return "type";
    }
    return "ok";
}

// Makes the manual clock the global scheduler for the length of a test, so that expiry and lock
// checks depend on a time the test sets.
class FamilyModelsTest : public ::testing::Test {
protected:
    FamilyModelsTest() { Scheduler::setInstance(&clock); }
    // The destructor body runs before the members are destroyed, so the global pointer is cleared
    // while the clock still exists.
    ~FamilyModelsTest() override { Scheduler::setInstance(nullptr); }
    // 2026-01-01 12:00 UTC.
    ManualScheduler clock;
    FakePlatform platform;
};

TEST_F(FamilyModelsTest, ASnapshotReadsEveryRecord)
{
    const FamilySnapshot snapshot = FamilySnapshot::fromJson(snapshotJson());
    EXPECT_EQ(snapshot.family.id, QStringLiteral("fam_1"));
    // QDateTime compares instants, so this holds in any time zone. The next check shows that the
    // parsed value is expressed in local time.
    EXPECT_EQ(snapshot.family.createdAt, QDateTime(QDate(2026, 1, 1), QTime(10, 0), Qt::UTC));
    EXPECT_EQ(snapshot.family.createdAt.timeSpec(), Qt::LocalTime);
    EXPECT_FALSE(snapshot.family.isCompositionLocked());
    ASSERT_EQ(snapshot.members.size(), 2);
    EXPECT_TRUE(snapshot.members[0].isOwner());
    EXPECT_FALSE(snapshot.members[1].isOwner());
    ASSERT_EQ(snapshot.allocations.size(), 1);
    EXPECT_EQ(snapshot.allocationFor(QStringLiteral("m2"))->connectionLimit, 2);
    // A member without an allocation gives an empty result, and ids are matched with regard to
    // case, so "M2" does not find m2.
    EXPECT_FALSE(snapshot.allocationFor(QStringLiteral("m1")));
    EXPECT_FALSE(snapshot.allocationFor(QStringLiteral("M2")));
}

TEST_F(FamilyModelsTest, HostileSnapshotsFailOrSkipAsTheyShould)
{
    // Changes the second member, m2, in a fresh snapshot, so the rows cannot affect one another.
    auto withMember = [](std::function<void(Json &)> change) {
        Json s = snapshotJson();
        change(s["members"][1]);
        return s;
    };
    auto with = [](std::function<void(Json &)> change) {
        Json s = snapshotJson();
        change(s);
        return s;
    };
    struct Case {
        const char *name;
        Json snapshot;
        std::string outcome;
    };
    // A required text that is absent, null or blank is reported as missing under its own name,
    // while a number or list in its place is a type error. Dates are more lenient about the kind
    // of failure: a number or unreadable text also counts as missing. A limit must be a finite
    // JSON number of moderate size. Members must be a list, but allocations of another shape
    // simply read as none.
    const Case cases[] = {
        {"no members", with([](Json &s) { s.erase("members"); }), "format: Invalid family snapshot"},
        {"members an object", with([](Json &s) { s["members"] = Json::object(); }), "format: Invalid family snapshot"},
        {"family a list", with([](Json &s) { s["family"] = Json::array(); }), "format: Invalid family snapshot"},
        {"not an object", Json::array({1}), "format: Invalid family snapshot"},
        {"family without id", with([](Json &s) { s["family"].erase("id"); }), "format: Missing id"},
        {"family id blank", with([](Json &s) { s["family"]["id"] = "  "; }), "format: Missing id"},
        {"family id a number", with([](Json &s) { s["family"]["id"] = 7; }), "type"},
        {"family updatedAt unreadable", with([](Json &s) { s["family"]["updatedAt"] = "later"; }), "format: Missing updatedAt"},
        {"member without updatedAt", withMember([](Json &m) { m.erase("updatedAt"); }), "format: Missing updatedAt"},
        {"member role blank", withMember([](Json &m) { m["role"] = " \t"; }), "format: Missing role"},
        {"member email null", withMember([](Json &m) { m["email"] = nullptr; }), "format: Missing email"},
        {"member status a list", withMember([](Json &m) { m["status"] = Json::array({"ACTIVE"}); }), "type"},
        {"member userId a number", withMember([](Json &m) { m["userId"] = 5; }), "type"},
        {"member createdAt not a date", withMember([](Json &m) { m["createdAt"] = "yesterday"; }), "format: Missing createdAt"},
        {"member createdAt a number", withMember([](Json &m) { m["createdAt"] = 1767225600; }), "format: Missing createdAt"},
        {"limit as text", with([](Json &s) { s["allocations"][0]["connectionLimit"] = "2"; }), "format: Missing connectionLimit"},
        {"limit true", with([](Json &s) { s["allocations"][0]["connectionLimit"] = true; }), "format: Missing connectionLimit"},
        {"limit null", with([](Json &s) { s["allocations"][0]["connectionLimit"] = nullptr; }), "format: Missing connectionLimit"},
        {"limit beyond any count", with([](Json &s) { s["allocations"][0]["connectionLimit"] = 1e300; }), "format: Missing connectionLimit"},
        {"limit infinite", with([](Json &s) { s["allocations"][0]["connectionLimit"] = std::numeric_limits<double>::infinity(); }), "format: Missing connectionLimit"},
        {"limit not a number", with([](Json &s) { s["allocations"][0]["connectionLimit"] = std::nan(""); }), "format: Missing connectionLimit"},
        {"limit huge integer", with([](Json &s) { s["allocations"][0]["connectionLimit"] = 9007199254740993ULL; }), "format: Missing connectionLimit"},
        {"allocation without member", with([](Json &s) { s["allocations"][0].erase("memberId"); }), "format: Missing memberId"},
        {"no allocations", with([](Json &s) { s.erase("allocations"); }), "ok"},
        {"allocations null", with([](Json &s) { s["allocations"] = nullptr; }), "ok"},
        {"allocations an object", with([](Json &s) { s["allocations"] = Json::object(); }), "ok"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The whole message is compared, so a failure that names the wrong field does not pass.
        EXPECT_EQ(parseOutcome([&] { FamilySnapshot::fromJson(c.snapshot); }), c.outcome);
    }
}

TEST_F(FamilyModelsTest, LenientPartsOfASnapshot)
{
    Json s = snapshotJson();
    // Of these six entries only the two objects survive. The numbers, text, null and list are
    // skipped without failing the snapshot, and the surrounding spaces of the last member's fields
    // are trimmed.
    s["members"] = Json::array({5, "x", nullptr, memberJson("m1", nullptr, "a@b.c", "INVITED"), Json::array(),
                                memberJson(" m2 ", "  u2 ", " b@b.c ", "ACTIVE")});
    // An absent userId reads as an empty string, and an unreadable inviteExpiresAt as no date,
    // whereas an unreadable createdAt would fail the whole snapshot.
    s["members"][3].erase("userId");
    s["members"][3]["inviteExpiresAt"] = "not a date";
    // Fractions are cut toward zero: 2.9 becomes 2, and -3.7 becomes -3, where rounding down would
    // give -4. The stray 1 between them is skipped, and a negative limit is kept.
    s["allocations"] = Json::array({allocationJson("m2", 2.9), 1, allocationJson("m2", -3.7)});
    const FamilySnapshot snapshot = FamilySnapshot::fromJson(s);
    ASSERT_EQ(snapshot.members.size(), 2);
    EXPECT_EQ(snapshot.members[0].userId, QString());
    EXPECT_FALSE(snapshot.members[0].inviteExpiresAt);
    EXPECT_EQ(snapshot.members[1].id, QStringLiteral("m2"));
    EXPECT_EQ(snapshot.members[1].userId, QStringLiteral("u2"));
    EXPECT_EQ(snapshot.members[1].email, QStringLiteral("b@b.c"));
    ASSERT_EQ(snapshot.allocations.size(), 2);
    EXPECT_EQ(snapshot.allocations[0].connectionLimit, 2);
    EXPECT_EQ(snapshot.allocations[1].connectionLimit, -3);
    EXPECT_EQ(snapshot.allocationFor(QStringLiteral("m2"))->connectionLimit, 2) << "the first allocation wins";
}

// Odd indexes are active and even ones removed, so 20000 members leave 10000 live ones, and the
// last id shows that the order was kept.
TEST_F(FamilyModelsTest, AHugeMemberListKeepsItsOrder)
{
    Json s = snapshotJson();
    s["members"] = Json::array();
    for (int i = 0; i < 20000; ++i) {
        const std::string id = "m" + std::to_string(i);
        s["members"].push_back(memberJson(id.c_str(), nullptr, "x@y.z", i % 2 ? "ACTIVE" : "REMOVED"));
    }
    const FamilySnapshot snapshot = FamilySnapshot::fromJson(s);
    ASSERT_EQ(snapshot.members.size(), 20000);
    EXPECT_EQ(snapshot.members.last().id, QStringLiteral("m19999"));
    EXPECT_EQ(snapshot.liveMembers().size(), 10000);
}

TEST_F(FamilyModelsTest, LiveMembersLocksAndTheCurrentMember)
{
    // The dates below are offsets from the manual clock, so a margin of one second is enough and
    // does not depend on how fast the test runs.
    const QDateTime now = clock.localNow();
    Json s = snapshotJson();
    Json invitedLive = memberJson("m3", nullptr, "carol@example.com", "INVITED");
    // Converted to UTC first so that the ISO text ends in Z. A local time would be written without
    // an offset.
    invitedLive["inviteExpiresAt"] = now.addSecs(60).toUTC().toString(Qt::ISODate).toStdString();
    Json invitedExpired = memberJson("m4", nullptr, "dan@example.com", "INVITED");
    invitedExpired["inviteExpiresAt"] = now.addSecs(-1).toUTC().toString(Qt::ISODate).toStdString();
    Json invitedUndated = memberJson("m5", nullptr, "eve@example.com", "INVITED");
    Json removed = memberJson("m6", "u6", "fay@example.com", "REMOVED");
    Json activeOld = memberJson("m7", "u7", "gus@example.com", "ACTIVE");
    // A removal date in the past does not end membership while the status is ACTIVE: m7 is
    // expected among the live members.
    activeOld["removedAt"] = "2020-01-01T00:00:00Z";
    for (const Json &m : {invitedLive, invitedExpired, invitedUndated, removed, activeOld}) {
        s["members"].push_back(m);
    }
    s["family"]["compositionLockedUntil"] = now.addSecs(3600).toUTC().toString(Qt::ISODate).toStdString();
    const FamilySnapshot snapshot = FamilySnapshot::fromJson(s);
    EXPECT_TRUE(snapshot.family.isCompositionLocked());
    // The lock is judged when it is asked about, not when the snapshot is parsed: the same object,
    // locked for 3600 seconds, is open two hours later.
    clock.advance(std::chrono::hours(2));
    EXPECT_FALSE(snapshot.family.isCompositionLocked());
    // The clock goes back to noon because m3's invitation lasts only 60 seconds and would
    // otherwise have expired before the live members are listed.
    clock.setUtcNow(QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC));

    QStringList live;
    for (const FamilyMemberRecord &m : snapshot.liveMembers()) {
        live << m.id;
    }
    // An invitation counts only with an expiry still ahead, so m4, a second too late, and m5,
    // without a date, are left out along with the removed m6.
    EXPECT_EQ(live, QStringList({"m1", "m2", "m3", "m7"}));

    struct Case {
        const char *userId;
        const char *email;
        const char *member; // "" for none
    };
    // A user id, once given, decides alone: u9 finds nobody even with the owner's email beside it.
    // The email is used only when the id is empty, and it matches regardless of case and outer
    // spaces. Neither carol, who is merely invited, nor the removed u6 is a current member.
    const Case cases[] = {
        {"u2", "", "m2"},
        {" u2 ", "owner@example.com", "m2"},
        {"u9", "owner@example.com", ""},
        {"", "  OWNER@example.COM ", "m1"},
        {"", "carol@example.com", ""},
        {"u6", "", ""},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.userId) + "/" + c.email);
        const std::optional<FamilyMemberRecord> member =
            snapshot.currentMember(QString::fromLatin1(c.userId), QString::fromLatin1(c.email));
        // A null QString equals an empty one, so a missing member matches the "" of the table.
        EXPECT_EQ(member ? member->id : QString(), QString::fromLatin1(c.member));
    }
}

TEST_F(FamilyModelsTest, InvitationsAndTheirResults)
{
    const Json incoming = {{"member", memberJson("m9", nullptr, "me@example.com", "INVITED")}, {"ownerEmail", " boss@example.com "}};
    EXPECT_EQ(IncomingFamilyInvitation::fromJson(incoming).ownerEmail, QStringLiteral("boss@example.com"));
    Json noOwner = incoming;
    noOwner.erase("ownerEmail");
    EXPECT_EQ(parseOutcome([&] { IncomingFamilyInvitation::fromJson(noOwner); }), "format: Missing ownerEmail");
    // Here a member that is not an object is a type error, while the same mistake in an invitation
    // result, tested below, is a format error.
    for (const Json &member : {Json(nullptr), Json("m9"), Json::array()}) {
        Json bad = incoming;
        bad["member"] = member;
        EXPECT_EQ(parseOutcome([&] { IncomingFamilyInvitation::fromJson(bad); }), "type");
    }

    const Json result = {{"member", memberJson("m9", nullptr, "me@example.com", "INVITED")},
                         {"inviteToken", "it"},
                         {"expiresAt", "2026-01-08T12:00:00Z"}};
    EXPECT_EQ(parseOutcome([&] { FamilyInvitationResult::fromJson(result); }), "ok");
    Json noMember = result;
    noMember["member"] = "m9";
    EXPECT_EQ(parseOutcome([&] { FamilyInvitationResult::fromJson(noMember); }), "format: Invalid family invitation");
    // An empty date is treated like an absent one.
    Json noExpiry = result;
    noExpiry["expiresAt"] = "";
    EXPECT_EQ(parseOutcome([&] { FamilyInvitationResult::fromJson(noExpiry); }), "format: Missing expiresAt");
}

// Adds a signed-in session and a fake backend to the clock and platform of the base fixture, which
// are constructed first.
class FamilyApiTest : public FamilyModelsTest {
protected:
    FamilyApiTest()
    {
        // The service already exists when this body runs, since members are initialised before it.
        // The requests still carry "Bearer A0", so the token is looked up when a request is sent.
        runSync(AuthLocalSession::setBackendSession(QStringLiteral("A0"), QStringLiteral("R0"), QStringLiteral("u1"),
                                                    QStringLiteral("d1"), QStringLiteral("ann@example.com"),
                                                    QStringLiteral("ann"), AuthLocalSession::sessionGeneration()));
    }
    // Must stay above the service, whose initialiser asks the backend for its origin.
    FakeBackend backend;
    FamilyApiService family{BackendHttpClientOptions{.baseUrl = backend.origin()}};
};

TEST_F(FamilyApiTest, EveryCallSendsItsRequest)
{
    const Json snapshot = snapshotJson();
    backend.onJson("GET", "/api/family", 200, snapshot);
    backend.onJson("POST", "/api/family", 200, snapshot);
    // Closing, leaving and declining do not depend on the shape of a successful answer: a list, an
    // empty 204 and a bare string are all accepted.
    backend.onJson("DELETE", "/api/family", 200, "[]");
    backend.on("POST", "/api/family/leave", FakeReply::empty(204));
    backend.onJson("POST", "/api/family/invitations", 200,
                   Json{{"member", memberJson("m3", nullptr, "c@d.e", "INVITED")}, {"inviteToken", "t"}, {"expiresAt", "2026-01-08T00:00:00Z"}});
    backend.onJson("POST", "/api/family/invitations/accept", 200, snapshot);
    backend.onJson("POST", "/api/family/invitations/decline", 200, "\"fine\"");
    // Ids are percent-encoded as a single path segment. Without that, the slash in "m/2" would
    // split the path and the request would match no route.
    backend.onJson("DELETE", "/api/family/members/a%20b", 200, snapshot);
    backend.onJson("PUT", "/api/family/allocations/m%2F2", 200, snapshot);
    backend.onJson("DELETE", "/api/family/allocations/m2", 200, snapshot);

    runSync(family.getMine());
    runSync(family.create());
    runSync(family.close());
    runSync(family.leave());
    runSync(family.invite(QStringLiteral("  Carol@Example.COM ")));
    runSync(family.acceptById(QStringLiteral("inv_1")));
    runSync(family.decline(QStringLiteral("inv_2")));
    runSync(family.removeMember(QStringLiteral(" a b ")));
    runSync(family.setAllocation(QStringLiteral("m/2"), 3));
    runSync(family.clearAllocation(QStringLiteral("m2")));

    const QList<FakeRequest> &requests = backend.requests();
    // Also guards the loop below, which indexes ten requests.
    ASSERT_EQ(requests.size(), 10);
    EXPECT_TRUE(backend.unmatchedRequests().isEmpty());
    // Listed in the order of the calls above. The email is sent trimmed and in lower case, and " a
    // b " loses its outer spaces but keeps the inner one as %20.
    const std::pair<const char *, const char *> bodies[] = {
        {"GET /api/family", ""},
        {"POST /api/family", ""},
        {"DELETE /api/family", ""},
        {"POST /api/family/leave", ""},
        {"POST /api/family/invitations", R"({"email":"carol@example.com"})"},
        {"POST /api/family/invitations/accept", R"({"invitationId":"inv_1"})"},
        {"POST /api/family/invitations/decline", R"({"invitationId":"inv_2"})"},
        {"DELETE /api/family/members/a%20b", ""},
        {"PUT /api/family/allocations/m%2F2", R"({"connectionLimit":3})"},
        {"DELETE /api/family/allocations/m2", ""},
    };
    for (int i = 0; i < 10; ++i) {
        const FakeRequest &r = requests[i];
        EXPECT_EQ(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path, QString::fromLatin1(bodies[i].first));
        EXPECT_EQ(r.body, QByteArray(bodies[i].second)) << bodies[i].first;
        EXPECT_EQ(r.header("Authorization"), QByteArray("Bearer A0"));
        // Requests that change something carry an idempotency key, and the GET does not.
        EXPECT_EQ(r.hasHeader("Idempotency-Key"), r.method != "GET") << bodies[i].first;
    }
}

TEST_F(FamilyApiTest, NoFamilyIsOnlyTheNotFoundCode)
{
    backend.onJson("GET", "/api/family", 404, R"({"code":"FAMILY_NOT_FOUND"})");
    EXPECT_FALSE(runSync(family.getMineOrNull()));
    // Each answer misses one part of the condition: the code, the status 404, or the exact
    // capitals. The result is then an error, not "no family".
    for (const auto &[status, body] : QList<QPair<int, QByteArray>>{{404, "{}"}, {403, R"({"code":"FAMILY_NOT_FOUND"})"}, {404, R"({"code":"family_not_found"})"}}) {
        SCOPED_TRACE(body.toStdString());
        backend.onJson("GET", "/api/family", status, body);
        EXPECT_THROW(runSync(family.getMineOrNull()), BackendApiException);
    }
    // A successful answer that cannot be parsed is also an error and must not pass for the absence
    // of a family.
    backend.onJson("GET", "/api/family", 200, R"({"family":{}})");
    EXPECT_THROW(runSync(family.getMineOrNull()), FamilyFormatException);
}

// Unlike the members of a snapshot, where stray entries are skipped, one bad entry here fails the
// whole list, even when a valid invitation precedes it.
TEST_F(FamilyApiTest, IncomingInvitationsAreAllOrNothing)
{
    const Json item = {{"member", memberJson("m9", nullptr, "me@example.com", "INVITED")}, {"ownerEmail", "boss@example.com"}};
    Json second = item;
    second["ownerEmail"] = "other@example.com";
    backend.onJson("GET", "/api/family/invitations/incoming", 200, Json{{"items", Json::array({item, second})}});
    const QList<IncomingFamilyInvitation> invitations = runSync(family.incoming());
    ASSERT_EQ(invitations.size(), 2);
    EXPECT_EQ(invitations[1].ownerEmail, QStringLiteral("other@example.com"));

    for (const Json &answer : {Json::object(), Json{{"items", nullptr}}, Json{{"items", Json::object()}},
                               Json{{"items", Json::array({item, 5})}}}) {
        SCOPED_TRACE(answer.dump());
        backend.onJson("GET", "/api/family/invitations/incoming", 200, answer);
        EXPECT_THROW(runSync(family.incoming()), FamilyTypeError);
    }
    // An entry that is an object but lacks ownerEmail gives a format error instead of a type
    // error.
    backend.onJson("GET", "/api/family/invitations/incoming", 200, Json{{"items", Json::array({Json{{"member", item["member"]}}})}});
    EXPECT_THROW(runSync(family.incoming()), FamilyFormatException);
}

TEST_F(FamilyApiTest, HostileAnswersOverTheWire)
{
    Json huge = snapshotJson();
    // Each round adds one member and one bare number. The numbers are skipped, which leaves 5000
    // members plus the two of the snapshot.
    for (int i = 0; i < 5000; ++i) {
        huge["members"].push_back(memberJson(("x" + std::to_string(i)).c_str(), nullptr, "x@y.z", "INVITED"));
        huge["members"].push_back(i);
    }
    backend.onJson("GET", "/api/family", 200, huge);
    EXPECT_EQ(runSync(family.getMine()).members.size(), 5002);

    // Edited as text because 1e400 is beyond the range of a double and cannot be held as a number
    // in a Json value. The search text matches because dump() without an indent puts no space
    // after the colon.
    const QByteArray overflowing = QByteArray::fromStdString(snapshotJson().dump()).replace("\"connectionLimit\":2", "\"connectionLimit\":1e400");
    struct Case {
        const char *name;
        FakeReply reply;
    };
    // Broken JSON, HTML and an empty body arrive with status 200 and end in the same exception as
    // a snapshot of the wrong shape, so callers have one kind to handle.
    const Case cases[] = {
        {"a limit beyond any number", FakeReply::json(200, overflowing)},
        {"members as text", FakeReply::json(200, R"({"family":{},"members":"m1"})")},
        {"family as text", FakeReply::json(200, R"({"family":"f","members":[]})")},
        {"no JSON at all", FakeReply::text(200, "<html>", "text/html")},
        {"empty body", FakeReply::empty(200)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backend.on("GET", "/api/family", c.reply);
        EXPECT_THROW(runSync(family.getMine()), FamilyFormatException);
    }
    // A list at the top level is stopped in the HTTP client, before the model sees it, so the
    // exception differs from the one that parsing such a value directly gives.
    backend.onJson("GET", "/api/family", 200, "[1,2]");
    EXPECT_THROW(runSync(family.getMine()), BackendApiException) << "the client refuses a list";
}

TEST_F(FamilyApiTest, BackendErrorsPassThrough)
{
    backend.onJson("POST", "/api/family/invitations", 409, R"({"code":"FAMILY_FULL","message":"full"})");
    // Written out instead of EXPECT_THROW because the status and code of the caught error are
    // checked too.
    try {
        runSync(family.invite(QStringLiteral("x@y.z")));
        // Without this line the test would pass if invite returned normally.
        ADD_FAILURE() << "expected the backend's error";
    } catch (const BackendApiException &error) {
        EXPECT_EQ(error.statusCode(), 409);
        EXPECT_EQ(error.code(), QStringLiteral("FAMILY_FULL"));
    }
}

} // namespace
} // namespace tovra
