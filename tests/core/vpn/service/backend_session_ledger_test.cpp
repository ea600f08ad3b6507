// The ledger of backend sessions on its own, over a real backend client against the
// fake backend: each kind of owed record meets each answer a release can get.

#include "core/vpn/backend/backend_vpn_service.h"
#include "core/vpn/backend_session_ledger.h"
#include "tests/core/vpn/service/vpn_service_fixture.h"

namespace tovra::vpn_service_test {
namespace {

enum class ReleaseAnswer {
    disconnected, // 200 with "disconnected": true
    notFound,     // 404 "VPN_RESOURCE_NOT_FOUND"
    forbidden,    // 403
    rateLimited,  // 429
    serverError,  // 503 with the backend's own body
    badGateway,   // 502, 503 and 504 with a gateway's page and no code
    gatewayDown,
    gatewayTimeout,
    timeout,      // no answer within the client's 20 s
    cut,          // the connection is cut (and again when Qt sends the request once more)
};

enum class Kept {
    released, // the record is gone
    givenUp,  // the record is gone, and the log says the backend refused for good
    owed,     // the record stays, pending, and the clean-up retries it
};

struct RecordKind {
    const char *name;
    QString protocol;
    bool withId;
};

struct AnswerRow {
    const char *name;
    ReleaseAnswer answer;
    Kept named;   // a release the backend can find: an allocation, or a wire session by its id
    Kept unnamed; // a wire release without a session id
};

const RecordKind kRecords[] = {
    {"VLESS with its allocation", kVless, true},
    {"VLESS without an id", kVless, false},
    {"Hysteria2 with its allocation", kHysteria, true},
    {"Hysteria2 without an id", kHysteria, false},
    {"WireGuard with its session", kWire, true},
    {"WireGuard without an id", kWire, false},
    {"AmneziaWG with its session", kAmnezia, true},
    {"AmneziaWG without an id", kAmnezia, false},
    {"AUTO with its session", kAuto, true},
    {"AUTO without an id", kAuto, false},
};

const AnswerRow kAnswers[] = {
    {"200 disconnected", ReleaseAnswer::disconnected, Kept::released, Kept::released},
    {"404", ReleaseAnswer::notFound, Kept::released, Kept::owed},
    {"403", ReleaseAnswer::forbidden, Kept::givenUp, Kept::givenUp},
    {"429", ReleaseAnswer::rateLimited, Kept::owed, Kept::owed},
    {"503 with the backend's body", ReleaseAnswer::serverError, Kept::owed, Kept::owed},
    {"502 without the backend's body", ReleaseAnswer::badGateway, Kept::owed, Kept::owed},
    {"503 without the backend's body", ReleaseAnswer::gatewayDown, Kept::owed, Kept::owed},
    {"504 without the backend's body", ReleaseAnswer::gatewayTimeout, Kept::owed, Kept::owed},
    {"time-out", ReleaseAnswer::timeout, Kept::owed, Kept::owed},
    {"cut", ReleaseAnswer::cut, Kept::owed, Kept::owed},
};

FakeReply replyOf(ReleaseAnswer answer, const QString &protocol)
{
    switch (answer) {
    case ReleaseAnswer::disconnected: {
        Json body = Json::object();
        body["protocol"] = protocol.toStdString();
        body["disconnected"] = true;
        return FakeReply::json(200, body);
    }
    case ReleaseAnswer::notFound:
        return backendError(404, "VPN_RESOURCE_NOT_FOUND");
    case ReleaseAnswer::forbidden:
        return backendError(403, "FORBIDDEN");
    case ReleaseAnswer::rateLimited:
        return backendError(429, "RATE_LIMITED");
    case ReleaseAnswer::serverError:
        return backendError(503, "VPN_BACKEND_UNAVAILABLE");
    case ReleaseAnswer::badGateway:
        return FakeReply::text(502, "<html><body>502 Bad Gateway</body></html>", "text/html");
    case ReleaseAnswer::gatewayDown:
        return FakeReply::empty(503);
    case ReleaseAnswer::gatewayTimeout:
        return FakeReply::text(504, "<html><body>504 Gateway Time-out</body></html>", "text/html");
    case ReleaseAnswer::timeout:
        // An hour of real time: far past the client's time-out on the virtual clock.
        return backendError(404, "VPN_RESOURCE_NOT_FOUND").withDelay(3600 * 1000);
    case ReleaseAnswer::cut:
        return FakeReply::connectionReset();
    }
    return FakeReply::empty(500);
}

class BackendSessionLedgerTest : public VpnServiceTest {
protected:
    BackendSessionLedgerTest()
    {
        backend.onRequest("POST", QStringLiteral("/api/vpn/disconnect"), [this](const FakeRequest &request) {
            const Json body = request.json();
            const QString protocol = QString::fromStdString(body.value("protocol", std::string()));
            return replyOf(answer, protocol);
        });
    }

    // A new ledger over the settings file, as a new start reads it.
    std::unique_ptr<BackendSessionLedger> makeLedger()
    {
        BackendSessionLedgerOptions options;
        options.scheduler = &scheduler;
        options.settings = settings.get();
        options.currentUserId = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("u1"); };
        options.recordDiagnostics = [this](const QString &line) { diagnostics.append(line); };
        auto ledger = std::make_unique<BackendSessionLedger>(*backendVpn, std::move(options));
        ledger->restore();
        return ledger;
    }

    static VpnActiveProvision recordOf(const RecordKind &kind)
    {
        VpnActiveProvision record;
        record.protocol = kind.protocol;
        if (kind.withId) {
            const bool allocation = kind.protocol == kVless || kind.protocol == kHysteria;
            (allocation ? record.allocationId : record.sessionId) = QStringLiteral("s-9");
        }
        record.serverId = QStringLiteral("srv-1");
        record.ownerUserId = QStringLiteral("u1");
        record.pending = true;
        return record;
    }

    // One try: the reconcile a start or a connect runs. True when the connect may go on.
    bool reconcileOnce(BackendSessionLedger &ledger)
    {
        auto reconciling = launch(ledger.reconcile());
        qsizetype seen = releases().size();
        while (answer == ReleaseAnswer::timeout && !reconciling.done()) {
            // Each release that is never answered ends at the client's time-out, on the virtual clock.
            if (!spinUntil([&] { return reconciling.done() || releases().size() > seen; })) {
                break;
            }
            seen = releases().size();
            for (int step = 0; step < 210 && !reconciling.done() && releases().size() == seen; ++step) {
                advance(Milliseconds(100));
            }
        }
        EXPECT_TRUE(spinUntil([&] { return reconciling.done(); }));
        return reconciling.succeeded();
    }

    // The protocols the releases asked for, since `from`, a request Qt sent again after
    // a cut counted once.
    QStringList askedSince(qsizetype from) const
    {
        QStringList asked;
        const QList<FakeRequest> all = releases();
        for (qsizetype i = from; i < all.size(); ++i) {
            const Json body = all[i].json();
            const QString protocol = QString::fromStdString(body.value("protocol", std::string()));
            if (answer != ReleaseAnswer::cut || asked.isEmpty() || asked.last() != protocol) {
                asked.append(protocol);
            }
        }
        return asked;
    }

    ReleaseAnswer answer = ReleaseAnswer::disconnected;
    std::unique_ptr<BackendVpnService> backendVpn = [this] {
        BackendHttpClientOptions client;
        client.baseUrl = backend.origin();
        return std::make_unique<BackendVpnService>(client);
    }();
};

const QStringList kEveryProtocol{kWire, kAmnezia, kVless, kHysteria};

// For each kind of owed record and each answer: which releases go out and what they
// name, what is kept, what the log says, whether the connect may go on, and that the
// clean-up retries an owed record 5 s later (answered 200 then, it settles).
TEST_F(BackendSessionLedgerTest, EachOwedRecordMeetsEachReleaseAnswer)
{
    for (const RecordKind &kind : kRecords) {
        for (const AnswerRow &row : kAnswers) {
            SCOPED_TRACE(std::string(kind.name) + " / " + row.name);
            const bool automatic = kind.protocol == kAuto;
            const VpnActiveProvision record = recordOf(kind);
            diagnostics.clear();
            VpnProvisionStore(*settings).write(record);
            answer = row.answer;
            auto ledger = makeLedger();
            const qsizetype before = releases().size();

            const bool connectGoesOn = reconcileOnce(*ledger);

            // The releases: the record's protocol, or each the automatic choice can
            // yield until one confirms the session.
            const bool confirmedAtOnce = row.answer == ReleaseAnswer::disconnected;
            const QStringList expectedAsked =
                !automatic ? QStringList{kind.protocol} : confirmedAtOnce ? QStringList{kWire} : kEveryProtocol;
            EXPECT_EQ(askedSince(before), expectedAsked);
            for (qsizetype i = before; i < releases().size(); ++i) {
                const Json body = releases()[i].json();
                EXPECT_EQ(body["sessionId"], record.sessionId.value_or(QString()).toStdString());
                EXPECT_EQ(body["serverId"], "srv-1");
            }

            // An automatic record is found by its wire protocols' releases, which name
            // its session id when it has one.
            const bool named = kind.protocol == kVless || kind.protocol == kHysteria || kind.withId;
            const Kept kept = named ? row.named : row.unnamed;
            EXPECT_EQ(connectGoesOn, kept != Kept::owed);
            QStringList logged;
            if (kept == Kept::givenUp) {
                for (qsizetype i = 0; i < expectedAsked.size(); ++i) {
                    logged.append(QStringLiteral("backend_release_refused status=403 code=FORBIDDEN"));
                }
            }
            EXPECT_EQ(diagnostics, logged);
            if (kept == Kept::owed) {
                EXPECT_EQ(recorded(), record);
                EXPECT_EQ(ledger->active(), record);
                EXPECT_TRUE(ledger->hasCleanupScheduled());

                // Retried 5 s later: only what is still owed is asked again.
                answer = ReleaseAnswer::disconnected;
                const qsizetype beforeRetry = releases().size();
                advance(Milliseconds(4500));
                EXPECT_EQ(releases().size(), beforeRetry) << "not before 5 s";
                advance(Milliseconds(500));
                ASSERT_TRUE(spinUntil([&] { return !recorded().isRecorded(); }));
                EXPECT_EQ(askedSince(beforeRetry).value(0), automatic ? kWire : kind.protocol);
                settle();
                EXPECT_FALSE(ledger->hasCleanupScheduled());
            } else {
                EXPECT_FALSE(recorded().isRecorded());
                EXPECT_FALSE(ledger->active().isRecorded());
                EXPECT_FALSE(ledger->hasCleanupScheduled());
            }
            EXPECT_TRUE(reopenStore()->keys().isEmpty()) << "every key is removed";
            ledger.reset();
            VpnProvisionStore(*settings).clear();
        }
    }
}

// An automatic record whose session id the wire releases cannot use: the 404s of the
// allocation protocols settle those, and the retry asks only the wire protocols.
TEST_F(BackendSessionLedgerTest, AnAutomaticRetryAsksOnlyWhatIsStillOwed)
{
    const VpnActiveProvision record = recordOf({"AUTO without an id", kAuto, false});
    VpnProvisionStore(*settings).write(record);
    answer = ReleaseAnswer::notFound;
    auto ledger = makeLedger();
    EXPECT_FALSE(reconcileOnce(*ledger));
    const qsizetype before = releases().size();
    advance(BackendSessionLedger::kCleanupDelay);
    ASSERT_TRUE(spinUntil([&] { return releases().size() >= before + 2 && ledger->hasCleanupScheduled(); }));
    EXPECT_EQ(askedSince(before), (QStringList{kWire, kAmnezia}));
    EXPECT_EQ(recorded(), record);
}

// Owed for ever, a record would fail every connect: the try that fails for the
// kTriesBeforeGivingUp-th time in a row gives it up, says so, and lets the connect go on.
TEST_F(BackendSessionLedgerTest, ARecordThatKeepsFailingIsGivenUpAfterAMinuteOfRetries)
{
    const VpnActiveProvision record = recordOf({"WireGuard with its session", kWire, true});
    VpnProvisionStore(*settings).write(record);
    answer = ReleaseAnswer::serverError;
    auto ledger = makeLedger();
    EXPECT_FALSE(reconcileOnce(*ledger));
    for (int retry = 2; retry < BackendSessionLedger::kTriesBeforeGivingUp; ++retry) {
        SCOPED_TRACE(retry);
        const qsizetype before = releases().size();
        advance(BackendSessionLedger::kCleanupDelay);
        ASSERT_TRUE(spinUntil([&] { return releases().size() > before && ledger->hasCleanupScheduled(); }));
        EXPECT_EQ(recorded(), record);
    }
    EXPECT_TRUE(diagnostics.isEmpty());
    EXPECT_EQ(releases().size(), BackendSessionLedger::kTriesBeforeGivingUp - 1);

    EXPECT_TRUE(reconcileOnce(*ledger)) << "the last try: a connect goes on";
    EXPECT_EQ(releases().size(), BackendSessionLedger::kTriesBeforeGivingUp);
    EXPECT_FALSE(recorded().isRecorded());
    EXPECT_FALSE(ledger->hasCleanupScheduled());
    EXPECT_EQ(diagnostics, QStringList{QStringLiteral("backend_release_given_up protocol=WIREGUARD tries=12")});
}

// A disconnect's releases and the reconciliation count the tries of one record
// together, whether it was confirmed or pending; another record starts again.
TEST_F(BackendSessionLedgerTest, TheTriesOfOneRecordAddUpAndAnotherRecordStartsAgain)
{
    VpnActiveProvision confirmed = recordOf({"Hysteria2 with its allocation", kHysteria, true});
    confirmed.pending = false;
    VpnProvisionStore(*settings).write(confirmed);
    answer = ReleaseAnswer::rateLimited;
    auto ledger = makeLedger();
    for (int attempt = 1; attempt < BackendSessionLedger::kTriesBeforeGivingUp; ++attempt) {
        auto releasing = launch(ledger->release(ledger->active()));
        ASSERT_TRUE(finish(releasing));
        EXPECT_FALSE(releasing.value());
    }
    VpnActiveProvision owed = confirmed;
    owed.pending = true;
    EXPECT_EQ(recorded(), owed);
    EXPECT_TRUE(reconcileOnce(*ledger));
    EXPECT_FALSE(recorded().isRecorded());
    EXPECT_EQ(diagnostics, QStringList{QStringLiteral("backend_release_given_up protocol=HYSTERIA2 tries=12")});

    VpnActiveProvision other = owed;
    other.allocationId = QStringLiteral("s-10");
    auto another = launch(ledger->release(other));
    ASSERT_TRUE(finish(another));
    EXPECT_FALSE(another.value()) << "another record is not given up on its first try";
    EXPECT_EQ(recorded(), other);
}

} // namespace
} // namespace tovra::vpn_service_test
