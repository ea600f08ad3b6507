/*
 * Runs the updater through checking, downloading, verifying and installing against a local fake
 * server, a scripted host on the method channel and virtual time. A check fetches the signed
 * manifest, compares its build with the host's build 10 and, unless automatic downloads are off,
 * goes on to the installer; an install checks the file again, calls the host and then asks the
 * application to close. Network replies arrive through the event loop, while deadlines and retries
 * pass only when a test advances the scheduler. The scheduler must be installed before an updater
 * is made and stay until it is gone.
 */
#include "core/storage/unusable_settings_file.h"
#include "core/updates/app_update_errors.h"
#include "core/updates/app_updater.h"
#include "engine/async/manual_scheduler.h"
#include "engine/async/run_sync.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "tests/core/updates/update_signing.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_dir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::testing;
using Json = nlohmann::ordered_json;

namespace {

const QString kManifestPath = QStringLiteral("/app-updates/latest.json");
// Has to match the address that releaseEntry builds for version 1.0.6, build 11, or the download
// would ask for a path with no scripted reply.
const QString kInstallerPath = QStringLiteral("/app-updates/releases/1.0.6-11/Tovra-Setup-1.0.6-11.exe");

// Stands in for the questions the updater asks its caller and counts them. The counter is held by
// pointer, so it has to outlive the task.
QCoro::Task<bool> answer(bool value, int *calls)
{
    ++*calls;
    co_return value;
}

// The host's side of the channel, scripted per test.
struct FakeHost {
    std::optional<QString> installError; // a MethodChannelError code, or success
    bool installNotImplemented = false;
    // Filled before the scripted failure is thrown, so refused installs are recorded too.
    QList<EncodableValue> installCalls;
    int versionCalls = 0;
};

// The call is taken by value so that the coroutine keeps its own copy; the host is only pointed to
// and has to outlive the reply.
QCoro::Task<EncodableValue> hostReply(FakeHost *host, MethodCall call)
{
    if (call.method == QLatin1String("version")) {
        ++host->versionCalls;
        // The installed build is 10, so the manifest's build 11 is newer and a manifest of build
        // 10 counts as current.
        co_return EncodableValue(makeEncodableMap({{"version", "1.0.5"}, {"build", 10}}));
    }
    if (call.method == QLatin1String("installWindows")) {
        host->installCalls.append(call.arguments);
        // Comes before installError, so with both set the method counts as not implemented.
        if (host->installNotImplemented) {
            throw MethodNotImplementedError();
        }
        if (host->installError) {
            throw MethodChannelError(*host->installError, QStringLiteral("scripted"));
        }
        co_return EncodableValue();
    }
    throw MethodNotImplementedError();
}

class AppUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first, because the updater made at the end of SetUp and its timers use the
        // installed scheduler.
        Scheduler::setInstance(&scheduler);
        installer = QByteArray(300 * 1024, '\0');
        for (int i = 0; i < installer.size(); ++i) {
            // The pattern repeats every 251 bytes, for example 9 * 31 = 279 gives 28 at index 9.
            // Since 65,536 is not a multiple of 251, chunks of 64 KiB differ in content, and one
            // lost, doubled or misplaced changes the digest.
            installer[i] = char(i * 31 % 251);
        }
        // Needs the filled installer and has to precede serveManifest, which puts this digest and
        // the installer's size into the manifest.
        digest = QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex());
        hostChannel.setAsyncMethodCallHandler([this](MethodCall call) { return hostReply(&host, std::move(call)); });
        serveManifest(11);
        backend.on("GET", kInstallerPath, FakeReply::text(200, installer, "application/octet-stream"));
        updater = makeUpdater();
    }
    void TearDown() override
    {
        // The updater goes while the scheduler is still installed, so its clean-up does not meet a
        // missing one.
        updater.reset();
        Scheduler::setInstance(nullptr);
    }

    // A second updater acts like a new start of the application: the settings, the update folder
    // and the host carry over, while what an updater remembers for its own lifetime begins again.
    // Passing an origin sends the requests elsewhere.
    std::unique_ptr<AppUpdater> makeUpdater(std::optional<QString> origin = std::nullopt)
    {
        AppUpdaterOptions options;
        options.origin = origin.value_or(backend.origin());
        options.publicKey = key.publicKeyBase64();
        options.settings = &platform.settings;
        options.updateFolder = [this] { return folder(); };
        options.native = std::make_unique<NativeAppUpdate>([this] { return &messenger; });
        // closeAnswer is read when the updater asks, so a test can change it after the updater was
        // made.
        options.closeApplication = [this] { return answer(closeAnswer, &closeCalls); };
        return std::make_unique<AppUpdater>(std::move(options));
    }

    QString folder() const { return dir.filePath(QStringLiteral("tovra_updates")); }
    // The name on disk holds just the build, Tovra-Setup-11.exe, unlike the file name in the
    // release's address.
    QString installerFile(qint64 build = 11) const
    {
        return QDir(folder()).filePath(QStringLiteral("Tovra-Setup-%1.exe").arg(build));
    }
    // Build 11 gives version 1.0.6 and build 10 gives 1.0.5, the pair the host reports. A negative
    // size or an empty digest means the real value of the installer.
    QByteArray manifest(qint64 build, qint64 bytes = -1, QString sha = {}) const
    {
        const Json entry = releaseEntry(backend.origin(), QStringLiteral("1.0.%1").arg(build - 5), build,
                                        sha.isEmpty() ? digest : sha, bytes < 0 ? installer.size() : bytes);
        return key.envelope(payloadWith(entry));
    }
    void serveManifest(qint64 build, qint64 bytes = -1, QString sha = {})
    {
        backend.on("GET", kManifestPath, FakeReply::text(200, manifest(build, bytes, sha), "application/json"));
    }
    // With automatic downloads off, the check stops at idle with the release known, so a test can
    // start download() itself. The setting stays off afterwards.
    void checkWithoutDownload()
    {
        platform.settings.setBool(QString::fromLatin1(AppUpdater::kAutoDownloadKey), false);
        runSync(updater->check());
    }

    TempDir dir;
    // Members are built in this order and destroyed in reverse: the platform needs the folder, the
    // host's channel needs the messenger, and the updater comes last because it uses nearly all of
    // them.
    FakePlatform platform{dir.path()};
    ManualScheduler scheduler;
    FakeBackend backend;
    UpdateSigningKey key;
    BinaryMessenger messenger;
    // The host's end of the same messenger that the updater's native side is given.
    MethodChannel hostChannel{QString::fromLatin1(kAppUpdateChannel), &messenger};
    FakeHost host;
    QByteArray installer;
    QString digest;
    bool closeAnswer = true;
    int closeCalls = 0;
    std::unique_ptr<AppUpdater> updater;
};

TEST_F(AppUpdaterTest, ANewerBuildIsCheckedDownloadedAndVerified)
{
    int notifications = 0;
    updater->addListener(updater.get(), [&] { ++notifications; });
    // Automatic downloads are on by default, so this one call runs through to the verified
    // installer.
    runSync(updater->check());
    EXPECT_EQ(updater->phase(), AppUpdatePhase::ready);
    EXPECT_EQ(updater->errorCode(), std::nullopt);
    ASSERT_TRUE(updater->release());
    EXPECT_EQ(updater->release()->build, 11);
    EXPECT_EQ(updater->installedVersion(), (InstalledAppVersion{QStringLiteral("1.0.5"), 10}));
    EXPECT_EQ(updater->downloadedFile(), installerFile());
    EXPECT_DOUBLE_EQ(updater->progress(), 1.0);
    // The newest build seen is stored, and later manifests are measured against it.
    EXPECT_EQ(platform.settings.getInt(AppUpdater::highestBuildKey()), 11);
    QFile file(installerFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), installer);
    EXPECT_FALSE(QFile::exists(installerFile() + ".part"));
    // Virtual time stands still, so the body's chunks add no notifications of their own.
    EXPECT_EQ(notifications, 4) << "checking, idle with the release, downloading, ready";

    // The verified file is reused: a second check ends ready without fetching it again.
    runSync(updater->check());
    EXPECT_EQ(updater->phase(), AppUpdatePhase::ready);
    EXPECT_EQ(backend.requestsTo("GET", kInstallerPath).size(), 1);
    EXPECT_EQ(host.versionCalls, 1) << "the installed version is asked once per process";
}

// Virtual time that moves 250 ms every time it is read, so that every chunk of a
// download comes later than the throttle's 200 ms.
class SteppingScheduler final : public Scheduler {
public:
    explicit SteppingScheduler(ManualScheduler &inner) : _inner(inner) {}
    // The n-th read returns the inner time plus n * 250 ms, so two reads in a row are 250 ms apart
    // even though the inner clock stands still.
    Milliseconds monotonicNow() const override { return _inner.monotonicNow() + Milliseconds(250) * ++_reads; }
    QDateTime utcNow() const override { return _inner.utcNow(); }
    QDateTime localNow() const override { return _inner.localNow(); }
    Timer singleShot(Milliseconds delay, std::function<void()> callback) override
    {
        // Timers run on the inner clock, which the reads do not move, so no deadline comes due
        // during the download.
        return _inner.singleShot(delay, std::move(callback));
    }
    Timer periodic(Milliseconds interval, std::function<void()> callback) override
    {
        return _inner.periodic(interval, std::move(callback));
    }

private:
    ManualScheduler &_inner;
    mutable int _reads = 0;
};

TEST_F(AppUpdaterTest, ProgressIsReportedAsTheBodyArrives)
{
    SteppingScheduler stepping(scheduler);
    Scheduler::setInstance(&stepping);
    checkWithoutDownload();
    QList<double> seen;
    // Added after the check, so it sees just the notifications of the download.
    updater->addListener(updater.get(), [&] {
        if (updater->phase() == AppUpdatePhase::downloading) {
            seen.append(updater->progress());
        }
    });
    runSync(updater->download());
    // The stepping scheduler is a local object, so the fixture's one goes back in before it is
    // destroyed.
    Scheduler::setInstance(&scheduler);
    EXPECT_EQ(updater->phase(), AppUpdatePhase::ready);
    // 300 KiB in chunks of at most 64 KiB: the start plus at least five chunk notifications.
    ASSERT_GE(seen.size(), 6);
    EXPECT_EQ(seen.first(), 0.0);
    for (int i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i], seen[i - 1]);
        EXPECT_LE(seen[i], 1.0);
    }
    // The full value is reported while the phase is still downloading, before the change to ready.
    EXPECT_EQ(seen.last(), 1.0);
}

TEST(AppUpdaterPercent, RoundsDownOnTheByteCounts)
{
    // The share has to be worked out on whole numbers: in floating point 0.29 * 100 comes to just
    // under 29 and would round down to 28, and 0.57 does the same. Counts past the total stop at
    // 100; a total of zero or a negative count gives 0.
    const struct {
        qint64 received, total;
        int percent;
    } cases[] = {
        {0, 100, 0}, {29, 100, 29}, {57, 100, 57}, {1, 3, 33}, {2, 3, 66}, {99, 100, 99},
        {100, 100, 100}, {150, 100, 100}, {5, 0, 0}, {-1, 100, 0},
        {qint64(4) << 40, qint64(5) << 40, 80}, // 4 TiB of 5: no overflow
    };
    for (const auto &c : cases) {
        EXPECT_EQ(AppUpdater::percentOf(c.received, c.total), c.percent) << c.received << "/" << c.total;
    }
}

TEST_F(AppUpdaterTest, TheSameOrAnOlderBuildIsCurrentAndAStaleManifestIsRefused)
{
    serveManifest(10);
    runSync(updater->check());
    EXPECT_EQ(updater->phase(), AppUpdatePhase::current);
    EXPECT_FALSE(updater->release());
    EXPECT_TRUE(backend.requestsTo("GET", kInstallerPath).isEmpty());

    // Pretends that build 12 was seen earlier. Build 11 is newer than the installed 10 but older
    // than that, so it is refused as stale and the record stays at 12.
    platform.settings.setInt(AppUpdater::highestBuildKey(), 12);
    serveManifest(11);
    runSync(updater->check());
    EXPECT_EQ(updater->phase(), AppUpdatePhase::error);
    EXPECT_EQ(updater->errorCode(), QStringLiteral("INVALID_UPDATE"));
    EXPECT_EQ(platform.settings.getInt(AppUpdater::highestBuildKey()), 12);

    // Build 10 is below the recorded 12 as well, yet it offers nothing newer than what is
    // installed, so it ends as current and not as an error.
    serveManifest(10);
    runSync(updater->check());
    EXPECT_EQ(updater->phase(), AppUpdatePhase::current);
}

TEST_F(AppUpdaterTest, CheckFailuresAreClassifiedAndRetriedAfterTwoMinutes)
{
    struct Case {
        const char *name;
        FakeReply reply;
        QString code;
    };
    QByteArray oversized = manifest(11);
    // Spaces bring the body to one byte over the limit, while its JSON and signature stay valid,
    // so the size alone is at fault.
    oversized += QByteArray(kMaxUpdateManifestBytes + 1 - oversized.size(), ' ');
    QByteArray tampered = manifest(11);
    // Swaps one character of the Base64 payload for A or B. Both belong to the alphabet, so the
    // value still decodes, but to bytes the signature does not cover.
    tampered[tampered.indexOf("payload") + 12] = 'A' == tampered[tampered.indexOf("payload") + 12] ? 'B' : 'A';
    // The codes tell three kinds apart: an answer with the wrong status, redirects included, is
    // UPDATE_CHECK; a body that fails verification is INVALID_UPDATE; a connection that breaks is
    // UPDATE_NETWORK.
    const std::vector<Case> cases = {
        {"redirect", FakeReply::redirect(302, backend.origin().toUtf8() + "/elsewhere"), QStringLiteral("UPDATE_CHECK")},
        {"server error", FakeReply::json(503, "{}"), QStringLiteral("UPDATE_CHECK")},
        {"oversized", FakeReply::text(200, oversized, "application/json"), QStringLiteral("INVALID_UPDATE")},
        {"tampered payload", FakeReply::text(200, tampered, "application/json"), QStringLiteral("INVALID_UPDATE")},
        {"cut connection", FakeReply::connectionReset(), QStringLiteral("UPDATE_NETWORK")},
    };
    updater->start();
    // The check begun by start() has to finish first, or its result would mix with those of the
    // cases.
    ASSERT_TRUE(pumpEventsUntil([&] { return updater->phase() == AppUpdatePhase::ready; }, /*flushDeletes=*/false));
    for (const Case &c : cases) {
        backend.on("GET", kManifestPath, c.reply);
        runSync(updater->check());
        EXPECT_EQ(updater->phase(), AppUpdatePhase::error) << c.name;
        EXPECT_EQ(updater->errorCode(), c.code) << c.name;
        // Time does not move within the loop, so each failure must leave the next retry exactly
        // one delay from now.
        EXPECT_EQ(scheduler.nextDue(), scheduler.monotonicNow() + AppUpdater::kRetryDelay) << c.name;
    }
    EXPECT_TRUE(backend.requestsTo("GET", QStringLiteral("/elsewhere")).isEmpty()) << "redirects are not followed";

    serveManifest(11);
    const int before = backend.requestsTo("GET", kManifestPath).size();
    scheduler.advance(AppUpdater::kRetryDelay);
    ASSERT_TRUE(pumpEventsUntil([&] { return updater->phase() == AppUpdatePhase::ready; }, /*flushDeletes=*/false));
    // Five failures in a row lead to a single retry, so the retry timers have not piled up.
    EXPECT_EQ(backend.requestsTo("GET", kManifestPath).size(), before + 1);
    updater->stop();
    EXPECT_EQ(scheduler.pendingTimers(), 0);
}

// Qt's message handler is a plain function without captures, so the list it fills has to be
// reachable from here. While it is null, messages are dropped.
QStringList *capturedLines = nullptr;
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (capturedLines) {
        capturedLines->append(message);
    }
}

// A settings file that cannot be read fails every check the same way: the retries go
// on every two minutes, and the cause is told once (with the file, as unusable), not
// at each retry. (One that takes no write fails no check: the newest build seen holds
// for the run.)
TEST_F(AppUpdaterTest, ASettingsFileThatCannotBeUsedIsToldOnceAcrossTheRetries)
{
    struct Case {
        const char *name;
        std::function<void(FakeSettingsStore &)> spoil;
        QString cause;
    };
    const std::vector<Case> cases = {
        {"unreadable", [](FakeSettingsStore &s) { s.brokenFile = QStringLiteral("the settings file holds a JSON array"); },
         QStringLiteral("the settings file holds a JSON array")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The report is kept for the whole process, so one left by another test would hide the
        // line counted here.
        UnusableSettingsFile::resetInstanceForTests();
        platform.settings.brokenFile.reset();
        platform.settings.failWrites = false;
        updater = makeUpdater();
        // Spoiled after the updater was made, so the fault shows up in the checks and not in the
        // construction.
        c.spoil(platform.settings);
        int checks = 0;
        updater->addListener(updater.get(), [&] {
            if (updater->phase() == AppUpdatePhase::checking) {
                ++checks;
            }
        });
        QStringList lines;
        capturedLines = &lines;
        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        updater->start();
        for (int check = 1; check <= 4; ++check) {
            if (check > 1) {
                scheduler.advance(AppUpdater::kRetryDelay);
            }
            // The count is part of the condition because the phase is still error from the
            // previous check; waiting for the phase alone could end at once.
            ASSERT_TRUE(pumpEventsUntil(
                scheduler, [&] { return checks == check && updater->phase() == AppUpdatePhase::error; },
                /*flushDeletes=*/false))
                << "check " << check;
            EXPECT_EQ(updater->errorCode(), QStringLiteral("UPDATE_NETWORK"));
        }
        // The handler is put back before the list it writes to goes out of scope.
        qInstallMessageHandler(previous);
        capturedLines = nullptr;
        updater = makeUpdater(); // no listener is left on the counter
        // Four checks failed for the same cause, and just one line names it.
        EXPECT_EQ(lines.filter(c.cause).size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(UnusableSettingsFile::instance().isReported());
    }
}

TEST_F(AppUpdaterTest, AnUnreachableServerAndASilentOneAreNetworkFailures)
{
    updater = makeUpdater(QStringLiteral("http://127.0.0.1:1")); // nothing listens on port 1
    runSync(updater->check());
    EXPECT_EQ(updater->errorCode(), QStringLiteral("UPDATE_NETWORK"));

    updater = makeUpdater();
    HeldReply held = backend.holdNext("GET", kManifestPath);
    QCoro::Task<void> check = updater->check();
    // Time may move only once the request is at the server; from then on the check is waiting for
    // an answer and the deadline can end it.
    ASSERT_TRUE(held.waitForArrival());
    scheduler.advance(AppUpdater::kManifestChunkLimit);
    runSync(std::move(check));
    EXPECT_EQ(updater->errorCode(), QStringLiteral("UPDATE_NETWORK"));
}

TEST_F(AppUpdaterTest, BadDownloadsAreInvalidAndLeaveNoPartialFile)
{
    struct Case {
        const char *name;
        FakeReply reply;
        QString code;
    };
    QByteArray corrupted = installer;
    // One flipped bit keeps the length right, so the size check passes and only the digest can
    // refuse the file.
    corrupted[100] = char(corrupted[100] ^ 1);
    // Without a stated length only the count of received bytes can stop a body that is too long.
    const QByteArray longer = installer + QByteArray(1024 * 1024, 'x');
    // Written by hand as one HTTP chunk: the size in hex, the data, then the empty chunk that ends
    // the body. Here 307,200 + 1,048,576 = 1,355,776 bytes, which is 14b000.
    const QByteArray chunked = QByteArray::number(longer.size(), 16) + "\r\n" + longer + "\r\n0\r\n\r\n";
    const std::vector<Case> cases = {
        {"size mismatch", FakeReply::text(200, installer + "x", "application/octet-stream"), QStringLiteral("INVALID_UPDATE")},
        {"longer body without a stated length",
         FakeReply::text(200, chunked, "application/octet-stream").withHeader("Transfer-Encoding", "chunked"),
         QStringLiteral("INVALID_UPDATE")},
        {"digest mismatch", FakeReply::text(200, corrupted, "application/octet-stream"), QStringLiteral("INVALID_UPDATE")},
        {"not found", FakeReply::json(404, "{}"), QStringLiteral("INVALID_UPDATE")},
        {"redirect", FakeReply::redirect(301, "http://127.0.0.1:1/x.exe"), QStringLiteral("INVALID_UPDATE")},
    };
    checkWithoutDownload();
    ASSERT_EQ(updater->phase(), AppUpdatePhase::idle);
    for (const Case &c : cases) {
        backend.on("GET", kInstallerPath, c.reply);
        runSync(updater->download());
        EXPECT_EQ(updater->phase(), AppUpdatePhase::error) << c.name;
        EXPECT_EQ(updater->errorCode(), c.code) << c.name;
        EXPECT_TRUE(updater->release()) << c.name << ": the release stays for another try";
        // The count may pass the release's size by one chunk at most, far below the extra 1 MiB
        // that the longest body offers.
        EXPECT_LE(updater->receivedBytes(), installer.size() + UpdateHttpResponse::kChunkBytes)
            << c.name << ": reading stops at the first chunk past the release's size";
        EXPECT_FALSE(QFile::exists(installerFile() + ".part")) << c.name;
        EXPECT_FALSE(QFile::exists(installerFile())) << c.name;
    }
}

TEST_F(AppUpdaterTest, AStalledDownloadFailsAfterItsDeadlines)
{
    checkWithoutDownload();
    HeldReply head = backend.holdNext("GET", kInstallerPath);
    QCoro::Task<void> download = updater->download();
    ASSERT_TRUE(head.waitForArrival());
    // First stall: the server has the request but sends no response head.
    scheduler.advance(AppUpdater::kDownloadHeadLimit);
    runSync(std::move(download));
    EXPECT_EQ(updater->errorCode(), QStringLiteral("UPDATE_DOWNLOAD"));

    HeldReply body = backend.holdNext("GET", kInstallerPath);
    download = updater->download();
    ASSERT_TRUE(body.waitForArrival());
    body.releaseHead(FakeReply::text(200, installer, "application/octet-stream"));
    // Second stall: the head is out but no body follows. Waiting until the one pending timer is
    // the chunk deadline, counted from now, makes sure the download has got past the head;
    // advancing earlier would test the wrong deadline.
    ASSERT_TRUE(pumpEventsUntil([&] { return scheduler.pendingTimers() == 1 && scheduler.nextDue() == scheduler.monotonicNow() + AppUpdater::kDownloadChunkLimit; }, /*flushDeletes=*/false));
    scheduler.advance(AppUpdater::kDownloadChunkLimit);
    runSync(std::move(download));
    EXPECT_EQ(updater->errorCode(), QStringLiteral("UPDATE_DOWNLOAD"));
    EXPECT_FALSE(QFile::exists(installerFile() + ".part"));
}

TEST_F(AppUpdaterTest, AVerifiedInstallerOnDiskIsUsedWithoutTheNetwork)
{
    checkWithoutDownload();
    QDir().mkpath(folder());
    QFile file(installerFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The same bytes the manifest describes, so size and digest match and the download ends ready
    // without a request.
    file.write(installer);
    file.close();
    runSync(updater->download());
    EXPECT_EQ(updater->phase(), AppUpdatePhase::ready);
    EXPECT_TRUE(backend.requestsTo("GET", kInstallerPath).isEmpty());
}

TEST_F(AppUpdaterTest, EveryHostReplyToTheInstall)
{
    // hostError and notImplemented script the host, closes is the application's answer to the
    // request to exit, and code and phase are what the updater must end with.
    struct Case {
        const char *name;
        std::optional<QString> hostError;
        bool notImplemented;
        bool closes;
        std::optional<QString> code;
        AppUpdatePhase phase;
    };
    // A failed install normally stays ready, so it can be tried again with the same file;
    // INVALID_UPDATE from the host is the exception and ends in error. A code the updater does not
    // know is reported as the general UPDATE_INSTALL. With "exit abandoned" the host accepts, but
    // the application does not close.
    const std::vector<Case> cases = {
        {"success", std::nullopt, false, true, std::nullopt, AppUpdatePhase::ready},
        {"exit abandoned", std::nullopt, false, false, QStringLiteral("UPDATE_CLOSE_FAILED"), AppUpdatePhase::ready},
        {"cancelled", QStringLiteral("UPDATE_INSTALL_CANCELLED"), false, true, QStringLiteral("UPDATE_INSTALL_CANCELLED"), AppUpdatePhase::ready},
        {"not ready", QStringLiteral("UPDATE_INSTALL_NOT_READY"), false, true, QStringLiteral("UPDATE_INSTALL_NOT_READY"), AppUpdatePhase::ready},
        {"permission", QStringLiteral("UPDATE_INSTALL_PERMISSION_REQUIRED"), false, true, QStringLiteral("UPDATE_INSTALL_PERMISSION_REQUIRED"), AppUpdatePhase::ready},
        {"other host error", QStringLiteral("UPDATE_INSTALL"), false, true, QStringLiteral("UPDATE_INSTALL"), AppUpdatePhase::ready},
        {"unknown host code", QStringLiteral("SOMETHING"), false, true, QStringLiteral("UPDATE_INSTALL"), AppUpdatePhase::ready},
        {"not implemented", std::nullopt, true, true, QStringLiteral("UPDATE_INSTALL"), AppUpdatePhase::ready},
        {"rejected by the host", QStringLiteral("INVALID_UPDATE"), false, true, QStringLiteral("INVALID_UPDATE"), AppUpdatePhase::error},
    };
    for (const Case &c : cases) {
        // Starts each case without the error or phase of the one before; the installer already on
        // disk can be used again.
        updater = makeUpdater();
        runSync(updater->check());
        ASSERT_EQ(updater->phase(), AppUpdatePhase::ready) << c.name;
        host.installError = c.hostError;
        host.installNotImplemented = c.notImplemented;
        host.installCalls.clear();
        closeAnswer = c.closes;
        closeCalls = 0;
        int yes = 0;
        runSync(updater->install([&] { return answer(true, &yes); }));
        EXPECT_EQ(yes, 1) << c.name;
        ASSERT_EQ(host.installCalls.size(), 1) << c.name;
        // The host gets the path with the platform's own separators, backslashes on Windows, while
        // downloadedFile() keeps Qt's form.
        EXPECT_EQ(host.installCalls[0].value("path").toString(), QDir::toNativeSeparators(installerFile())) << c.name;
        EXPECT_EQ(host.installCalls[0].value("sha256").toString(), digest) << c.name;
        EXPECT_EQ(updater->errorCode(), c.code) << c.name;
        EXPECT_EQ(updater->phase(), c.phase) << c.name;
        EXPECT_EQ(updater->downloadedFile().has_value(), c.phase == AppUpdatePhase::ready) << c.name;
        // The application is asked to close only after the host has accepted the install.
        EXPECT_EQ(closeCalls, !c.hostError && !c.notImplemented ? 1 : 0) << c.name;
        EXPECT_FALSE(updater->installing()) << c.name;
    }
}

TEST_F(AppUpdaterTest, AnInstallIsRefusedWhileTheVpnIsUpOrWhenTheFileChanged)
{
    runSync(updater->check());
    int asked = 0;
    // The answer false means the VPN is still up. The install stops before the host is called, and
    // the verified file stays ready for another try.
    runSync(updater->install([&] { return answer(false, &asked); }));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(updater->errorCode(), QStringLiteral("UPDATE_VPN_ACTIVE"));
    EXPECT_EQ(updater->phase(), AppUpdatePhase::ready);
    EXPECT_TRUE(host.installCalls.isEmpty());

    QFile file(installerFile());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Overwrites the byte at index 5, which was 5 * 31 = 155, with X, which is 88. The size stays
    // the same, so the change is found only because the digest is worked out again at install
    // time.
    file.seek(5);
    file.write("X");
    file.close();
    runSync(updater->install([&] { return answer(true, &asked); }));
    EXPECT_EQ(updater->errorCode(), QStringLiteral("INVALID_UPDATE"));
    EXPECT_EQ(updater->phase(), AppUpdatePhase::error);
    EXPECT_FALSE(updater->downloadedFile());
    EXPECT_TRUE(host.installCalls.isEmpty());
    EXPECT_TRUE(QFile::exists(installerFile())) << "the file stays on disk";
}

TEST_F(AppUpdaterTest, AFailedInstallReportIsReadOnceAndDeleted)
{
    dir.writeFile(QStringLiteral("tovra_updates/last-install.json"), R"({"status":"failed"})");
    runSync(updater->check());
    EXPECT_EQ(updater->noticeCode(), QStringLiteral("UPDATE_PREVIOUS_INSTALL_FAILED"));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("tovra_updates/last-install.json"))));

    // A new updater, because the report is looked for once in an updater's lifetime. A report that
    // cannot be parsed gives no notice and stays on disk.
    updater = makeUpdater();
    dir.writeFile(QStringLiteral("tovra_updates/last-install.json"), "{not json");
    runSync(updater->check());
    EXPECT_EQ(updater->noticeCode(), std::nullopt);
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("tovra_updates/last-install.json"))));
    // The report is valid now, but the broken one has already used up the single read.
    dir.writeFile(QStringLiteral("tovra_updates/last-install.json"), R"({"status":"failed"})");
    runSync(updater->check());
    EXPECT_EQ(updater->noticeCode(), std::nullopt) << "read once per process";
}

TEST_F(AppUpdaterTest, TurningAutomaticDownloadsOnStartsTheDownloadAndAFailedSaveIsReported)
{
    checkWithoutDownload();
    EXPECT_FALSE(updater->automaticDownloads());
    EXPECT_EQ(updater->phase(), AppUpdatePhase::idle);
    (void)runSync(updater->setAutomaticDownloads(true));
    // The task returned by setAutomaticDownloads covers the download too, so the updater is ready
    // as soon as it ends.
    EXPECT_EQ(updater->phase(), AppUpdatePhase::ready);
    EXPECT_EQ(platform.settings.getBool(QString::fromLatin1(AppUpdater::kAutoDownloadKey)), true);

    // A choice the file does not take holds for this run, and the caller hears it was not saved.
    platform.settings.failWrites = true;
    EXPECT_FALSE(runSync(updater->setAutomaticDownloads(false)).saved());
    EXPECT_EQ(updater->errorCode(), std::nullopt);
    EXPECT_FALSE(updater->automaticDownloads());
    EXPECT_TRUE(UnusableSettingsFile::instance().isReported());
    platform.settings.failWrites = false;

    // The scripted host has no method for this, and the outcome is an error code instead of an
    // exception.
    runSync(updater->openInstallPermission());
    EXPECT_EQ(updater->errorCode(), QStringLiteral("UPDATE_INSTALL_PERMISSION_OPEN"));
}

} // namespace
