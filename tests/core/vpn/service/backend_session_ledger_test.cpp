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
    bareServerError, // 500 with no body
    badGateway,   // 502, 503 and 504 with a gateway's page and no code
    gatewayDown,
    gatewayTimeout,
    timeout,      // no answer within the client's 20 s
    cut,          // the connection is cut (and again when Qt sends the request once more)
};

enum class Kept {
    released,   // the record is gone
    givenUp,    // the record is gone, and the log says the backend refused for good
    unprovable, // the record is gone, and the log says no answer could settle it
    owed,       // the record stays, pending, and the clean-up retries it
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
    {"404", ReleaseAnswer::notFound, Kept::released, Kept::unprovable},
    {"403", ReleaseAnswer::forbidden, Kept::givenUp, Kept::givenUp},
    {"429", ReleaseAnswer::rateLimited, Kept::owed, Kept::owed},
    {"503 with the backend's body", ReleaseAnswer::serverError, Kept::owed, Kept::owed},
    {"500 without a body", ReleaseAnswer::bareServerError, Kept::owed, Kept::owed},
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
    case ReleaseAnswer::bareServerError:
        return FakeReply::empty(500);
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
            return replyOf(answerFor.value(protocol, answer), protocol);
        });
    }

    // A new ledger over the settings file, as a new start reads it.
    std::unique_ptr<BackendSessionLedger> makeLedger()
    {
        BackendSessionLedgerOptions options;
        options.scheduler = &scheduler;
        options.settings = settings.get();
        options.currentUserId = [this]() -> QCoro::Task<std::optional<QString>> {
            const std::optional<QString> user = currentUser;
            co_return user;
        };
        options.recordDiagnostics = [this](const QString &line) { diagnostics.append(line); };
        BackendHttpClientOptions client;
        client.baseUrl = backend.origin();
        auto ledger = std::make_unique<BackendSessionLedger>(client, std::move(options));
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
    // Another answer for the releases of one protocol.
    QMap<QString, ReleaseAnswer> answerFor;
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
            // A release with no answer in time ends the try: the others wait for the next.
            const bool oneAsked = row.answer == ReleaseAnswer::disconnected || row.answer == ReleaseAnswer::timeout;
            const QStringList expectedAsked =
                !automatic ? QStringList{kind.protocol} : oneAsked ? QStringList{kWire} : kEveryProtocol;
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
            for (const QString &protocol : expectedAsked) {
                if (kept == Kept::givenUp) {
                    logged.append(QStringLiteral("backend_release_refused status=403 code=FORBIDDEN"));
                } else if (kept == Kept::unprovable && (protocol == kWire || protocol == kAmnezia)) {
                    // An automatic record's allocation protocols are settled by their 404.
                    logged.append(QStringLiteral("backend_release_given_up protocol=%1 status=404 "
                                                 "code=VPN_RESOURCE_NOT_FOUND")
                                      .arg(protocol));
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

// An automatic record whose allocation protocols answer 404 while its wire protocols
// are down: the 404s settle those, and the retry asks only the wire protocols.
TEST_F(BackendSessionLedgerTest, AnAutomaticRetryAsksOnlyWhatIsStillOwed)
{
    const VpnActiveProvision record = recordOf({"AUTO with its session", kAuto, true});
    VpnProvisionStore(*settings).write(record);
    answer = ReleaseAnswer::notFound;
    answerFor = {{kWire, ReleaseAnswer::serverError}, {kAmnezia, ReleaseAnswer::serverError}};
    auto ledger = makeLedger();
    EXPECT_FALSE(reconcileOnce(*ledger));
    const qsizetype before = releases().size();
    advance(BackendSessionLedger::kCleanupDelay);
    ASSERT_TRUE(spinUntil([&] { return releases().size() >= before + 2 && ledger->hasCleanupScheduled(); }));
    EXPECT_EQ(askedSince(before), (QStringList{kWire, kAmnezia}));
    EXPECT_EQ(recorded(), record);
}

// An outage longer than the minute an owed record holds connects back, for each kind
// of record: its twelfth failed try moves it from the record to the owed list beside
// it (one write; said so in the log) and the connect goes on; the list outlives a
// restart and is retried in the background 5 s, 10 s and 20 s apart, doubling, until
// the backend confirms the release; then every key is gone and nothing is scheduled.
TEST_F(BackendSessionLedgerTest, EachOwedRecordOutlivesAnOutageInTheBackground)
{
    for (const RecordKind &kind : kRecords) {
        SCOPED_TRACE(kind.name);
        const bool automatic = kind.protocol == kAuto;
        const QStringList asked = automatic ? kEveryProtocol : QStringList{kind.protocol};
        const VpnActiveProvision record = recordOf(kind);
        diagnostics.clear();
        VpnProvisionStore(*settings).write(record);
        answer = ReleaseAnswer::serverError;
        auto ledger = makeLedger();
        const qsizetype first = releases().size();

        EXPECT_FALSE(reconcileOnce(*ledger)) << "the first try holds the connect back";
        int tries = 1;
        while (tries < 20 && ledger->active().isRecorded()) {
            const qsizetype before = releases().size();
            advance(BackendSessionLedger::kCleanupDelay);
            ASSERT_TRUE(spinUntil([&] {
                return releases().size() >= before + asked.size()
                       && (ledger->hasCleanupScheduled() || !ledger->active().isRecorded());
            }));
            ++tries;
            if (ledger->active().isRecorded()) {
                EXPECT_EQ(recorded(), record);
                EXPECT_TRUE(storedOwed().isEmpty());
            }
        }
        EXPECT_EQ(tries, BackendSessionLedger::kTriesHoldingConnects);
        EXPECT_EQ(releases().size() - first, tries * asked.size());
        EXPECT_FALSE(recorded().isRecorded()) << "the provision's keys are free for a new one";
        EXPECT_EQ(storedOwed(), QList<VpnActiveProvision>{record});
        EXPECT_EQ(diagnostics,
                  QStringList{QStringLiteral("backend_release_deferred protocol=%1 tries=12").arg(kind.protocol)});
        const qsizetype beforeConnect = releases().size();
        EXPECT_TRUE(reconcileOnce(*ledger)) << "a connect goes on";
        EXPECT_EQ(releases().size(), beforeConnect);

        // A restart: the owed list is read again and its retries start over.
        ledger.reset();
        ledger = makeLedger();
        EXPECT_EQ(ledger->owed(), QList<VpnActiveProvision>{record});
        EXPECT_TRUE(ledger->hasCleanupScheduled());
        for (const int seconds : {5, 10, 20}) {
            SCOPED_TRACE(seconds);
            const qsizetype before = releases().size();
            // Less two of advanceUntil's steps: the try before ended in the step its
            // requests went out in, or in the next.
            advance(Milliseconds(seconds * 1000 - 200));
            EXPECT_EQ(releases().size(), before) << "not before " << seconds << " s";
            ASSERT_TRUE(advanceUntil(
                [&] { return releases().size() >= before + asked.size() && ledger->hasOwedRetryScheduled(); },
                Milliseconds(1000)));
            settle();
            EXPECT_EQ(askedSince(before), asked);
        }
        answer = ReleaseAnswer::disconnected;
        const qsizetype beforeBack = releases().size();
        ASSERT_TRUE(advanceUntil([&] { return ledger->owed().isEmpty(); }, Milliseconds(41000)));
        EXPECT_EQ(askedSince(beforeBack), QStringList{automatic ? kWire : kind.protocol});
        EXPECT_TRUE(storedOwed().isEmpty());
        EXPECT_TRUE(reopenStore()->keys().isEmpty()) << "every key is removed";
        EXPECT_EQ(diagnostics.value(1), QStringLiteral("backend_owed_release_settled protocol=%1").arg(kind.protocol));
        settle();
        EXPECT_FALSE(ledger->hasCleanupScheduled());
        EXPECT_EQ(scheduler.pendingTimers(), 0);
        ledger.reset();
    }
}

// A release that never answers ends at the ledger's short time-out, not the client's
// 20 s: the record holds connects back for a minute of such tries at most.
TEST_F(BackendSessionLedgerTest, ARecordWhoseReleasesTimeOutHoldsConnectsForAMinuteAtMost)
{
    const VpnActiveProvision record = recordOf({"WireGuard with its session", kWire, true});
    VpnProvisionStore(*settings).write(record);
    answer = ReleaseAnswer::timeout;
    auto ledger = makeLedger();
    const Milliseconds start = scheduler.monotonicNow();
    bool connectGoesOn = false;
    int tries = 0;
    while (!connectGoesOn && tries < 12) {
        const Milliseconds before = scheduler.monotonicNow();
        connectGoesOn = reconcileOnce(*ledger);
        EXPECT_LE(scheduler.monotonicNow() - before, BackendSessionLedger::kReleaseTimeout + Milliseconds(200));
        ++tries;
    }
    EXPECT_TRUE(connectGoesOn);
    EXPECT_LE(tries, BackendSessionLedger::kTriesHoldingConnects);
    EXPECT_LE(scheduler.monotonicNow() - start, BackendSessionLedger::kHoldingWindow + BackendSessionLedger::kReleaseTimeout);
    EXPECT_FALSE(recorded().isRecorded());
    EXPECT_EQ(storedOwed(), QList<VpnActiveProvision>{record});
    answer = ReleaseAnswer::disconnected;
    ASSERT_TRUE(advanceUntil([&] { return ledger->owed().isEmpty(); }, Milliseconds(6000)));
    EXPECT_TRUE(storedOwed().isEmpty());
    settle();
}

// Owed releases pile up (an outage, a connect, another outage...): all are kept up to
// kMostOwed, and one more drops the oldest, said so in the log. A round that settles
// none doubles the wait, up to one try every five minutes.
TEST_F(BackendSessionLedgerTest, TheOwedListIsBoundedAndItsRetriesBackOffToFiveMinutes)
{
    QList<VpnActiveProvision> owed;
    for (int i = 1; i <= BackendSessionLedger::kMostOwed; ++i) {
        VpnActiveProvision record = recordOf({"Hysteria2 with its allocation", kHysteria, true});
        record.allocationId = QStringLiteral("a-%1").arg(i);
        record.serverId = QStringLiteral("srv-%1").arg(i);
        owed.append(record);
    }
    VpnProvisionStore(*settings).writeOwed(owed);
    const VpnActiveProvision newest = recordOf({"WireGuard with its session", kWire, true});
    VpnProvisionStore(*settings).write(newest);
    answer = ReleaseAnswer::rateLimited;
    auto ledger = makeLedger();
    ledger->stop(); // the background rounds wait for the second half
    for (int attempt = 1; attempt <= BackendSessionLedger::kTriesHoldingConnects; ++attempt) {
        auto releasing = launch(ledger->release(ledger->active()));
        ASSERT_TRUE(finish(releasing));
        EXPECT_EQ(releasing.value(), attempt == BackendSessionLedger::kTriesHoldingConnects);
    }
    QList<VpnActiveProvision> kept = owed.mid(1);
    kept.append(newest);
    EXPECT_EQ(storedOwed(), kept);
    EXPECT_FALSE(recorded().isRecorded());
    EXPECT_EQ(diagnostics, (QStringList{QStringLiteral("backend_release_dropped protocol=HYSTERIA2 owed=%1").arg(BackendSessionLedger::kMostOwed),
                                        QStringLiteral("backend_release_deferred protocol=WIREGUARD tries=12")}));

    ledger = makeLedger();
    EXPECT_EQ(ledger->owed(), kept);
    for (const int seconds : {5, 10, 20, 40, 80, 160, 300, 300}) {
        SCOPED_TRACE(seconds);
        const qsizetype before = releases().size();
        advance(Milliseconds(seconds * 1000 - 500), Milliseconds(500));
        EXPECT_EQ(releases().size(), before) << "not before " << seconds << " s";
        ASSERT_TRUE(advanceUntil(
            [&] { return releases().size() == before + kept.size() && ledger->hasOwedRetryScheduled(); },
            Milliseconds(1000)));
        settle();
    }
    EXPECT_EQ(ledger->owed(), kept);
    ledger->stop();
    settle();
}

// The record's session is never freed by an owed release: one that could reach it (a
// wire release without a session id, on the same server) waits until the record
// ends; the others go out, a wire release by its own id among them.
TEST_F(BackendSessionLedgerTest, AnOwedReleaseThatCouldFreeTheRecordsSessionWaitsUntilItEnds)
{
    VpnActiveProvision allocation = recordOf({"VLESS without an id", kVless, false});
    VpnActiveProvision unnamedWire = recordOf({"WireGuard without an id", kWire, false});
    VpnActiveProvision namedWire = recordOf({"WireGuard with its session", kWire, true});
    VpnActiveProvision automatic = recordOf({"AUTO with its session", kAuto, true});
    automatic.sessionId = QStringLiteral("s-2");
    VpnProvisionStore(*settings).writeOwed({allocation, unnamedWire, namedWire, automatic});
    VpnActiveProvision live = recordOf({"WireGuard with its session", kWire, true});
    live.sessionId = QStringLiteral("s-live");
    live.pending = false;
    VpnProvisionStore(*settings).write(live);
    auto ledger = makeLedger();

    const qsizetype before = releases().size();
    ASSERT_TRUE(advanceUntil([&] { return ledger->owed().size() == 1; }, Milliseconds(6000)));
    EXPECT_EQ(ledger->owed(), QList<VpnActiveProvision>{unnamedWire});
    QStringList named;
    for (qsizetype i = before; i < releases().size(); ++i) {
        const Json body = releases()[i].json();
        named.append(QString::fromStdString(body["protocol"].get<std::string>() + "/"
                                            + body["sessionId"].get<std::string>()));
    }
    EXPECT_EQ(named, (QStringList{QStringLiteral("VLESS_REALITY/"), QStringLiteral("WIREGUARD/s-9"),
                                  QStringLiteral("WIREGUARD/s-2")}));

    ledger->clear();
    const qsizetype afterRecord = releases().size();
    ASSERT_TRUE(advanceUntil([&] { return ledger->owed().isEmpty(); }, Milliseconds(6000)));
    EXPECT_EQ(releases().size(), afterRecord + 1);
    EXPECT_EQ(releases().last().json()["sessionId"], "");
    EXPECT_TRUE(storedOwed().isEmpty());
}

// A stored owed entry that does not read is left out; the others are kept.
TEST_F(BackendSessionLedgerTest, AnOwedEntryThatDoesNotReadIsLeftOut)
{
    const VpnActiveProvision record = recordOf({"Hysteria2 with its allocation", kHysteria, true});
    VpnProvisionStore(*settings).writeOwed({record});
    QStringList entries = settings->getStringList(QString::fromLatin1(VpnProvisionStore::kOwedReleasesKey)).value();
    entries.prepend(QStringLiteral("{\"protocol\":"));
    entries.prepend(QStringLiteral("[1,2]"));
    entries.append(QStringLiteral("{\"sessionId\":\"s-1\"}"));
    settings->setStringList(QString::fromLatin1(VpnProvisionStore::kOwedReleasesKey), entries);
    EXPECT_EQ(storedOwed(), QList<VpnActiveProvision>{record});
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
    for (int attempt = 1; attempt < BackendSessionLedger::kTriesHoldingConnects; ++attempt) {
        auto releasing = launch(ledger->release(ledger->active()));
        ASSERT_TRUE(finish(releasing));
        EXPECT_FALSE(releasing.value());
    }
    VpnActiveProvision owed = confirmed;
    owed.pending = true;
    EXPECT_EQ(recorded(), owed);
    EXPECT_TRUE(reconcileOnce(*ledger));
    EXPECT_FALSE(recorded().isRecorded());
    EXPECT_EQ(storedOwed(), QList<VpnActiveProvision>{owed});
    EXPECT_EQ(diagnostics, QStringList{QStringLiteral("backend_release_deferred protocol=HYSTERIA2 tries=12")});

    VpnActiveProvision other = owed;
    other.allocationId = QStringLiteral("s-10");
    auto another = launch(ledger->release(other));
    ASSERT_TRUE(finish(another));
    EXPECT_FALSE(another.value()) << "another record is not deferred on its first try";
    EXPECT_EQ(recorded(), other);
    ledger->stop();
    settle();
}

} // namespace
} // namespace tovra::vpn_service_test
