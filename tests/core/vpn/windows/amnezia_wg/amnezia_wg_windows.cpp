#include "tests/core/vpn/windows/amnezia_wg/amnezia_wg_windows.h"

#include "tests/core/vpn/windows/standin_engine.h"

#include "core/vpn/model/windows_runtime_folder.h"
#include "platform/windows_tools.h"

#include <QFile>
#include <QFileInfo>

namespace tovra::test {

using Json = nlohmann::ordered_json;

namespace {

bool pidAlive(qint64 pid) { return SimulatedWindows::realProcessAlive(pid); }

} // namespace

QString causeText(const VpnClientException &error)
{
    // The pointer form of any_cast gives null for a cause of another type, or for none, where the
    // reference form would throw.
    const QString *text = std::any_cast<QString>(&error.cause());
    return text ? *text : QString();
}

// --- runner ------------------------------------------------------------------

namespace {
// Keeps the real process alive while the caller holds it, and tells the runner when
// the caller has asked it to end and who still waits for that end. Qt hands a
// process's end to its waiters through a queued signal, so between QProcess seeing
// the end and the waiters resuming, isRunning() is already false; virtual time may
// not move in that gap, or a deadline the waiter is racing fires first.
class SharedProcess final : public RunningProcess {
public:
    // Both counters are shared with the runner's Started entry, so busy() sees changes made here
    // without holding the process itself.
    SharedProcess(std::shared_ptr<RunningProcess> inner, std::shared_ptr<bool> ending, std::shared_ptr<int> waiting)
        : _inner(std::move(inner))
        , _ending(std::move(ending))
        , _waiting(std::move(waiting))
    {
    }
    qint64 processId() const override { return _inner->processId(); }
    ProcessIdentity identity() const override { return _inner->identity(); }
    bool isRunning() const override { return _inner->isRunning(); }
    QCoro::Task<ProcessResult> finished() override
    {
        // Counted down when the frame goes, before the caller resumes (or if it never does).
        struct Waiting {
            // A copy of its own keeps the counter alive even if the SharedProcess is destroyed
            // while this wait is suspended.
            std::shared_ptr<int> count;
            ~Waiting() { --*count; }
        } waiting{_waiting};
        ++*waiting.count;
        co_return co_await _inner->finished();
    }
    // The flag is set before the request goes out, so busy() holds virtual time from then until
    // the end has reached the waiters.
    void terminate() override
    {
        *_ending = true;
        _inner->terminate();
    }
    void kill() override
    {
        *_ending = true;
        _inner->kill();
    }

private:
    std::shared_ptr<RunningProcess> _inner;
    std::shared_ptr<bool> _ending;
    std::shared_ptr<int> _waiting;
};
} // namespace

AwgProcessRunner::AwgProcessRunner(FakeProcessRunner &fake)
    : _fake(fake)
{
}

bool AwgProcessRunner::isStandin(const QString &program)
{
    return FakeProcessRunner::programMatches(program, QStringLiteral("tovra-awg3-service-host.exe"))
        || FakeProcessRunner::programMatches(program, QStringLiteral("sing-box.exe"));
}

QCoro::Task<ProcessResult> AwgProcessRunner::run(ProcessRequest request)
{
    if (!isStandin(request.program) || fakeScripts.contains(request.scriptId)) {
        co_return co_await _fake.run(std::move(request));
    }
    if (beforeStandin) {
        beforeStandin(request);
    }
    realCalls << QFileInfo(request.program).fileName() + QLatin1Char(' ') + request.arguments.join(QLatin1Char(' '));
    ++_inFlight;
    // Counts down when the coroutine frame goes, so a run that throws or is abandoned cannot leave
    // busy() true for good.
    struct Done {
        int &count;
        ~Done() { --count; }
    } done{_inFlight};
    co_return co_await _real.run(std::move(request));
}

QCoro::Task<std::unique_ptr<RunningProcess>> AwgProcessRunner::start(ProcessRequest request)
{
    if (!isStandin(request.program) || fakeEngineRuns || fakeScripts.contains(request.scriptId)) {
        co_return co_await _fake.start(std::move(request));
    }
    if (beforeStandin) {
        beforeStandin(request);
    }
    realCalls << QFileInfo(request.program).fileName() + QLatin1Char(' ') + request.arguments.join(QLatin1Char(' '));
    ++_inFlight;
    std::unique_ptr<RunningProcess> started;
    try {
        started = co_await _real.start(std::move(request));
    } catch (...) {
        --_inFlight;
        throw;
    }
    // Nothing suspends between this and the entry in _started, so busy() cannot be asked while the
    // new process is in neither count.
    --_inFlight;
    std::shared_ptr<RunningProcess> shared(std::move(started));
    auto ending = std::make_shared<bool>(false);
    auto waiting = std::make_shared<int>(0);
    // The entry holds the process weakly: the caller's SharedProcess owns it, and once that is
    // dropped, with no other owner left, busy() and killed() skip the entry.
    _started << Started{shared, ending, waiting};
    co_return std::unique_ptr<RunningProcess>(std::make_unique<SharedProcess>(shared, ending, waiting));
}

// Only a process still running is marked, so an ended one whose number has been reused is passed
// over.
void AwgProcessRunner::killed(qint64 processId)
{
    for (const Started &entry : _started) {
        const auto process = entry.process.lock();
        if (process && process->isRunning() && process->processId() == processId) {
            *entry.ending = true;
        }
    }
}

// Checks commands in flight first, then each started process. A running engine counts as settled
// only when nobody has asked it to end, it is alive and its adapter file exists; otherwise drive()
// keeps waiting in real time.
bool AwgProcessRunner::busy() const
{
    if (_inFlight > 0) {
        return true;
    }
    for (const Started &entry : _started) {
        const auto process = entry.process.lock();
        if (!process) {
            continue;
        }
        if (!process->isRunning()) {
            if (*entry.waiting > 0) {
                return true; // ended; the waiters' resumption is still queued
            }
            continue;
        }
        // Asked to end, or already dead and not yet reaped: its end is on its way.
        if (*entry.ending || !pidAlive(process->processId())) {
            return true;
        }
        // An adapter file holds the id of the process that brought it up: "4312\n" trims to 4312
        // and settles process 4312. Text that is no number converts to 0 and so matches no running
        // child. A missing folder lists no files, which leaves the process busy.
        bool marked = false;
        const QDir adapters(adapterDirectory);
        for (const QString &name : adapters.entryList(QDir::Files)) {
            QFile file(adapters.filePath(name));
            if (file.open(QIODevice::ReadOnly) && file.readAll().trimmed().toLongLong() == process->processId()) {
                marked = true;
            }
        }
        if (!marked) {
            return true;
        }
    }
    return false;
}

// --- model -------------------------------------------------------------------

AwgWindows::AwgWindows()
    : environment(root.path())
{
    environment.variables[QStringLiteral("LOCALAPPDATA")] = root.filePath(QStringLiteral("localappdata"));
    environment.variables[QStringLiteral("ProgramData")] = root.filePath(QStringLiteral("programdata"));
    environment.variables[QStringLiteral("ProgramFiles")] = root.filePath(QStringLiteral("pf"));
    environment.variables[QStringLiteral("ProgramFiles(x86)")] = root.filePath(QStringLiteral("pf86"));
    environment.variables[QStringLiteral("SystemRoot")] = QStringLiteral("C:\\Windows");

    // QFile::copy does not create folders, so the targets must exist before the copies below.
    QDir().mkpath(hostFolder());
    QDir().mkpath(QFileInfo(engine()).absolutePath());
    QDir().mkpath(root.filePath(QStringLiteral("programdata")));
    // This has to precede writeRuntimeFile(), which opens a file in the runtime folder but does
    // not create the folder.
    EXPECT_FALSE(trustedWindowsRuntimeFolder(environment, windows.trustedFiles).isEmpty());
    const QString standins = standinExecutableFolder();
    EXPECT_TRUE(QFile::copy(standins + QStringLiteral("/amneziawg3/tovra-awg3-service-host.exe"),
                            hostFolder() + QStringLiteral("/tovra-awg3-service-host.exe")));
    EXPECT_TRUE(QFile::copy(standinSingBox(), engine()));
    for (const char *library : {"tunnel.dll", "wintun.dll"}) {
        EXPECT_TRUE(QFile::copy(standins + QStringLiteral("/amneziawg3/") + QString::fromLatin1(library),
                                hostFolder() + QLatin1Char('/') + QString::fromLatin1(library)));
    }
    writeRuntimeFile(QStringLiteral("sing-box-standin.json"),
                   QByteArray::fromStdString(Json{{"adapterDirectory", (stateFolder() + QStringLiteral("/adapters")).toStdString()}}.dump()));
    // Must be the same folder as the one written to the engine's control file above, or busy()
    // would never find the adapter and drive() would run into its time limit.
    runner.adapterDirectory = stateFolder() + QStringLiteral("/adapters");
    hostControls(Json{{"stateDirectory", stateFolder().toStdString()},
                      {"argsLog", (stateFolder() + QStringLiteral("/host-args.log")).toStdString()}});
    _install();
}

QString AwgWindows::runtimeFolder() const
{
    return windowsRuntimeFolderPath(environment, windows.trustedFiles);
}

// Replaces an existing file of that name. A failed open is recorded as a test failure, yet the
// path is still returned.
QString AwgWindows::writeRuntimeFile(const QString &name, const QByteArray &bytes) const
{
    const QString path = QDir(runtimeFolder()).filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
    return path;
}

// Merges by top-level key and rewrites the whole file: a later call with only installExit keeps
// stateDirectory and argsLog from the constructor, while a repeated key takes the new value.
void AwgWindows::hostControls(const Json &controls)
{
    for (const auto &item : controls.items()) {
        _hostControls[item.key()] = item.value();
    }
    root.writeFile(QStringLiteral("app/amneziawg3/service-host-standin.json"), QByteArray::fromStdString(_hostControls.dump()));
}

QStringList AwgWindows::hostCommands() const
{
    QFile file(stateFolder() + QStringLiteral("/host-args.log"));
    // No log yet means the host has recorded no command, so the answer is an empty list and not a
    // failure.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        lines << line.trimmed().replace(QLatin1Char('\t'), QLatin1Char(' '));
    }
    return lines;
}

AmneziaWg3RuntimeIntegrity AwgWindows::integrity()
{
    QFile file(standinExecutableFolder() + QStringLiteral("/amneziawg3/build-settings.txt"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    QMap<QString, QString> settings;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Splits at the first '=' only, so "A=b=c" gives key "A" and value "b=c".
        settings.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
    }
    const AmneziaWg3RuntimeIntegrity integrity = AmneziaWg3RuntimeIntegrity::fromBuildSettings(settings);
    EXPECT_TRUE(integrity.serviceHost.isSet() && integrity.tunnelLibrary.isSet() && integrity.wintunLibrary.isSet());
    return integrity;
}

QStringList AwgWindows::hashedFiles() const
{
    QStringList files;
    for (const FakeProcessCall &call : fake.callsForScript(QStringLiteral("awg3.hash"))) {
        files << QFileInfo(call.request.environment.value(QStringLiteral("TOVRA_AWG3_HASH_TARGET"))).fileName();
    }
    return files;
}

QList<FakeProcessCall> AwgWindows::powerShellCalls() const
{
    QList<FakeProcessCall> out;
    for (const FakeProcessCall &call : fake.calls()) {
        if (call.request.program == WindowsTools::powerShellPath()) {
            out << call;
        }
    }
    return out;
}

void AwgWindows::_install()
{
    windows.scheduler = &scheduler;
    windows.useStateFolder(stateFolder());
    // The index 7 ties this card to the default route on the next line, so change both together.
    windows.adapters = {SimulatedWindows::networkCard(QStringLiteral("Ethernet"), 7, {QStringLiteral("192.168.1.20")})};
    windows.routes = {{QStringLiteral("0.0.0.0/0"), 7, QStringLiteral("192.168.1.1"), 25}};
    // The name matches the host in amneziaWgConfig()'s default endpoint. Two addresses let tests
    // cover an endpoint that resolves to more than one.
    windows.hostAddresses = {{QStringLiteral("awg.example.net"), {QStringLiteral("203.0.113.7"), QStringLiteral("203.0.113.8")}}};
    windows.installAmneziaWgTools();
    // The lambda keeps this pointer, and several members are references into the same object, so
    // an AwgWindows must stay where it was built.
    windows.realProcessKilled = [this](qint64 processId) { runner.killed(processId); };
    windows.installOn(fake);
}

} // namespace tovra::test
