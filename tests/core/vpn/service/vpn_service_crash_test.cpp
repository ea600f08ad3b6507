/*
 * Runs a VPN connect, in some scenarios followed by a disconnect or dispose, through a settings
 * store that keeps a snapshot of the file and of the backend's held ids after each write. Once
 * that run has ended with nothing held, the test replays the snapshots one by one: it puts file
 * and ledger back, builds a new service on them and expects initialize to release what was held
 * and clear the record. The service keeps a plain pointer to the store, so it is built after the
 * recorder is installed and destroyed before the store is replaced.
 */
#include "tests/core/vpn/service/vpn_service_fixture.h"

#include <QFile>

namespace tovra::vpn_service_test {
namespace {

using StartOutcome = FakeXrayRuntime::StartOutcome;

// The settings file on disk after every write, with what the backend held at that
// moment: each is a state a crash right after that write leaves behind.
struct CrashPoint {
    // Stays empty if the file could not be opened; the replay then starts from an empty file.
    QByteArray file;
    std::set<QString> held;
};

class SnapshottingStore final : public SettingsStore {
public:
    SnapshottingStore(QString path, const BackendLedger &ledger)
        : _path(path)
        , _inner(std::move(path))
        , _ledger(ledger)
    {
    }

    QList<CrashPoint> points;

    std::optional<QString> getString(const QString &key) override { return _inner.getString(key); }
    std::optional<bool> getBool(const QString &key) override { return _inner.getBool(key); }
    std::optional<qint64> getInt(const QString &key) override { return _inner.getInt(key); }
    std::optional<QStringList> getStringList(const QString &key) override { return _inner.getStringList(key); }
    bool contains(const QString &key) override { return _inner.contains(key); }
    QStringList keys() override { return _inner.keys(); }
    void setString(const QString &key, const QString &value) override { after([&] { _inner.setString(key, value); }); }
    void setBool(const QString &key, bool value) override { after([&] { _inner.setBool(key, value); }); }
    void setInt(const QString &key, qint64 value) override { after([&] { _inner.setInt(key, value); }); }
    void setStringList(const QString &key, const QStringList &value) override
    {
        after([&] { _inner.setStringList(key, value); });
    }
    void remove(const QString &key) override { after([&] { _inner.remove(key); }); }
    // A batch gives a single point, so states between its changes are not replayed.
    void applyChanges(const QList<SettingsChange> &changes) override { after([&] { _inner.applyChanges(changes); }); }
    void reload() override { _inner.reload(); }

private:
    // Reads the file back instead of asking the inner store, so a point shows what is on disk when
    // the write call returns.
    template<typename Write>
    void after(Write write)
    {
        write();
        QFile file(_path);
        CrashPoint point;
        if (file.open(QIODevice::ReadOnly)) {
            point.file = file.readAll();
        }
        point.held = _ledger.held;
        points.append(point);
    }

    // Must stay declared before _inner: members are built in this order, and the constructor
    // copies the path here before moving it into the inner store.
    QString _path;
    JsonFileSettingsStore _inner;
    const BackendLedger &_ledger;
};

struct Scenario {
    const char *name;
    QString protocol;
    StartOutcome start;
    bool permission;
    // Counts release requests answered with a refusal: with 2, the first two get 503 and the third
    // releases.
    int refusedReleases;
    bool disconnectAfterwards;
    bool disposeAfterwards;
    int refusedOnDisconnect = 0;
};

void PrintTo(const Scenario &scenario, std::ostream *out) { *out << scenario.name; }

class CrashTest : public VpnServiceTest, public ::testing::WithParamInterface<Scenario> {
protected:
    // A new process on the file a crash left: the tunnel died with the old one.
    void restartFrom(const CrashPoint &point, int index)
    {
        SCOPED_TRACE(::testing::Message() << "crash after write " << index);
        dir.writeFile(QStringLiteral("appdata/Tovra/preferences.json"), point.file);
        // serverOf needs no restoring: entries are only added, so a release by server still finds
        // the old ids.
        ledger.held = point.held;
        ledger.refusedReleases = 0;
        settings = reopenStore();
        runtime = std::make_shared<FakeXrayRuntime>();
        auto restarted = makeService(/*disconnectOnDispose=*/false);
        auto starting = launch(restarted->initialize());
        ASSERT_TRUE(finish(starting));
        EXPECT_TRUE(starting.succeeded()) << starting.errorCode().toStdString();
        // Checked before dispose, so the release is down to initialize.
        EXPECT_TRUE(ledger.held.empty()) << "a session is left allocated: file was\n" << point.file.toStdString();
        EXPECT_FALSE(recorded().isRecorded());
        ASSERT_TRUE(finish(launch(restarted->dispose())));
    }
};

TEST_P(CrashTest, ACrashAfterAnyWriteLeavesNothingAllocatedAndUnrecorded)
{
    const Scenario &s = GetParam();
    auto snapshots = std::make_unique<SnapshottingStore>(settingsPath, ledger);
    SnapshottingStore *recorder = snapshots.get();
    settings = std::move(snapshots);
    runtime->startOutcome = s.start;
    runtime->permission = s.permission;
    ledger.refusedReleases = s.refusedReleases;
    service = makeService();

    auto connecting = launch(service->connect(target(s.protocol)));
    ASSERT_TRUE(finish(connecting));
    ASSERT_TRUE(retryReleasesUntilSettled());
    if (s.disconnectAfterwards) {
        ledger.refusedReleases = s.refusedOnDisconnect;
        ASSERT_TRUE(finish(launch(service->disconnect())));
        ASSERT_TRUE(retryReleasesUntilSettled());
    }
    if (s.disposeAfterwards) {
        ASSERT_TRUE(finish(launch(service->dispose())));
    }
    settle();
    ASSERT_TRUE(ledger.held.empty()) << "the run itself released everything";
    // A copy, because the first restartFrom replaces settings and destroys the recorder with its
    // list.
    const QList<CrashPoint> points = recorder->points;
    // Keeps the loop below from passing with next to nothing to replay.
    ASSERT_GE(points.size(), 2);

    service.reset();
    for (int i = 0; i < points.size(); ++i) {
        restartFrom(points[i], i);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CrashTest,
    ::testing::Values(
        Scenario{"WireGuardConnectedThenDisconnected", QStringLiteral("WIREGUARD"), StartOutcome::connects, true, 0, true, false},
        Scenario{"VlessStartFailedReleaseRefusedTwice", QStringLiteral("VLESS_REALITY"), StartOutcome::fails, true, 2, false, false},
        Scenario{"Hysteria2ConnectedThenDisposed", QStringLiteral("HYSTERIA2"), StartOutcome::connects, true, 0, false, true},
        Scenario{"AmneziaWgDeniedReleaseRefusedOnce", QStringLiteral("AMNEZIAWG"), StartOutcome::connects, false, 1, false, false},
        Scenario{"WireGuardRefusedOnDisconnect", QStringLiteral("WIREGUARD"), StartOutcome::connects, true, 0, true, false, 2}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tovra::vpn_service_test
