// tovra_startup_harness: Tovra measured beside the bare Qt window of bench/, in the
// same run, on whatever display the environment names (QT_QPA_PLATFORM=offscreen,
// or DISPLAY for Xvfb). bench/run-startup-harness drives it and prints the table.
//
//   frames RUNS NAME=PROGRAM... start to first frame, the CPU time spent by then and
//                               peak resident memory at it:
//                               RUNS runs, each starting every program once (the
//                               order rotates), each from a fresh home folder
//   instructions NAME=PROGRAM... the instructions each program runs by its first
//                               frame, one start each under callgrind (which a
//                               busy machine does not move), from a fresh home
//   processes PROGRAM           the processes PROGRAM starts before its first frame,
//                               from a fresh home, as strace sees them (every exec
//                               of a child, a failed one too: its fork was made)
//   idle TOVRA BARE SECONDS     both started at once (Tovra with the environment's
//                               home, so a prepared session), settled, closed to the
//                               tray (X11 only), then resident memory and wake-ups
//                               (context switches of all threads) over SECONDS
//
// Lines printed: "<what> <program> <value> [<run>]" per sample, for the script to reduce.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#ifdef TOVRA_HARNESS_XCB
#include <xcb/xcb.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <signal.h>

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// A field of /proc/<pid>/status (or of a thread's) in its own unit, 0 when absent.
qint64 statusField(const QString &path, const QByteArray &name)
{
    QFile status(path);
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':')) {
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return 0;
}

qint64 processField(qint64 pid, const QByteArray &name)
{
    return statusField(QStringLiteral("/proc/%1/status").arg(pid), name);
}

// Every time a thread of the process went to sleep and was woken, or was
// preempted, by thread id.
QHash<QString, qint64> contextSwitches(qint64 pid)
{
    QHash<QString, qint64> byThread;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString path = tasks.filePath(task) + QStringLiteral("/status");
        byThread.insert(task, statusField(path, "voluntary_ctxt_switches")
                                  + statusField(path, "nonvoluntary_ctxt_switches"));
    }
    return byThread;
}

// Switches between two readings: of the threads alive at the end (a thread that
// ended meanwhile, such as an idle pool thread, takes its count with it).
qint64 switchesBetween(const QHash<QString, qint64> &before, const QHash<QString, qint64> &after)
{
    qint64 total = 0;
    for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
        total += it.value() - before.value(it.key(), 0);
    }
    return total;
}

// CPU time all threads alive have run, in milliseconds (per-thread scheduler
// statistics: nanoseconds, so a start of a few tens of milliseconds is resolved).
// Unlike the time to the first frame, a busy machine hardly changes it.
double cpuMs(qint64 pid)
{
    qint64 ns = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task) + QStringLiteral("/schedstat"));
        if (stat.open(QIODevice::ReadOnly)) {
            ns += stat.readAll().split(' ').value(0).toLongLong();
        }
    }
    return double(ns) / 1e6;
}

class Started {
public:
    Started(const QString &program, const std::optional<QString> &freshHome, bool stopAtFirstFrame = false,
            const QStringList &arguments = {})
        : _stopAtFirstFrame(stopAtFirstFrame)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TOVRA_REPORT_FIRST_FRAME"), QStringLiteral("1"));
        if (freshHome) {
            const QString home = *freshHome;
            const QStringList vars = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
            env.insert(QStringLiteral("HOME"), home);
            for (const QString &name : vars) {
                const QString folder = home + QLatin1Char('/') + name.toLower();
                QDir().mkpath(folder);
                QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
                env.insert(name, folder);
            }
        }
        _process.setProcessEnvironment(env);
        _process.setStandardErrorFile(QProcess::nullDevice());
        _clock.start();
        _process.start(program, arguments);
    }
    ~Started()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(10000);
        }
    }
    // How long the first frame line may take (a program under valgrind is slow).
    void setPatience(int ms) { _patienceMs = ms; }
    // Milliseconds from the start to the first frame line, or nullopt.
    std::optional<double> waitForFirstFrame()
    {
        if (!_process.waitForStarted(10000)) {
            return std::nullopt;
        }
        while (!_output.contains("tovra: first frame")) {
            if (_process.state() != QProcess::Running || !_process.waitForReadyRead(_patienceMs)) {
                return std::nullopt;
            }
            _output += _process.readAllStandardOutput();
        }
        const double ms = double(_clock.nsecsElapsed()) / 1e6;
        if (_stopAtFirstFrame) {
            // Held where it reported, so that its memory and CPU time are read there and
            // not after what it goes on to do.
            ::kill(pid_t(_process.processId()), SIGSTOP);
        }
        return ms;
    }
    qint64 pid() const { return _process.processId(); }
    bool waitForEnd(int ms) { return _process.waitForFinished(ms); }

private:
    bool _stopAtFirstFrame;
    int _patienceMs = 30000;
    QProcess _process;
    QElapsedTimer _clock;
    QByteArray _output;
};

struct Program {
    QString name;
    QString path;
};

// "name=path" words; a word without a name is named after its file.
std::optional<std::vector<Program>> programsFrom(const QStringList &words)
{
    std::vector<Program> programs;
    for (const QString &word : words) {
        const qsizetype equals = word.indexOf(QLatin1Char('='));
        Program program = equals > 0 ? Program{word.left(equals), word.mid(equals + 1)}
                                     : Program{QFileInfo(word).fileName(), word};
        if (program.path.isEmpty() || program.name.contains(QLatin1Char(' '))) {
            return std::nullopt;
        }
        programs.push_back(program);
    }
    return programs;
}

int frames(const std::vector<Program> &programs, int runs)
{
    const int count = int(programs.size());
    for (int run = 0; run < runs; ++run) {
        // Each run starts every program once; the order rotates from run to run, so
        // that a warm cache or a busy neighbour favours none of them.
        for (int step = 0; step < count; ++step) {
            const Program &program = programs[std::size_t((run + step) % count)];
            QTemporaryDir home;
            Started started(program.path, home.path(), true);
            const std::optional<double> ms = started.waitForFirstFrame();
            if (!ms) {
                std::fprintf(stderr, "no first frame from %s\n", qPrintable(program.path));
                return 1;
            }
            // The run number pairs the samples of one run, for paired ratios.
            out() << "first_frame_ms " << program.name << ' ' << *ms << ' ' << run << '\n';
            out() << "first_frame_cpu_ms " << program.name << ' ' << cpuMs(started.pid()) << ' ' << run << '\n';
            out() << "peak_rss_kib " << program.name << ' ' << processField(started.pid(), "VmHWM") << ' ' << run
                  << '\n';
            out().flush();
        }
    }
    return 0;
}

// The total of a callgrind dump ("totals: N", or "summary: N" when it has no
// totals line), or nullopt.
std::optional<qint64> callgrindTotal(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    std::optional<qint64> summary;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("totals:")) {
            return line.mid(7).trimmed().split(' ').value(0).toLongLong();
        }
        if (line.startsWith("summary:")) {
            summary = line.mid(8).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return summary;
}

// Each program started once under callgrind. Every program writes its counts out
// when it reaches its first frame (a callgrind request just before the first-frame
// line), so the count is of the start alone, however late the line is read.
int instructions(const std::vector<Program> &programs)
{
    const QString valgrind = QStandardPaths::findExecutable(QStringLiteral("valgrind"));
    if (valgrind.isEmpty()) {
        std::fprintf(stderr, "valgrind is missing\n");
        return 1;
    }
    for (const Program &program : programs) {
        QTemporaryDir home;
        QTemporaryDir dumps;
        const QString file = dumps.filePath(QStringLiteral("callgrind.out"));
        {
            Started started(valgrind, home.path(), true,
                            {QStringLiteral("--tool=callgrind"), QStringLiteral("--callgrind-out-file=") + file,
                             program.path});
            started.setPatience(300000);
            if (!started.waitForFirstFrame()) {
                std::fprintf(stderr, "no first frame from %s under callgrind\n", qPrintable(program.path));
                return 1;
            }
        }
        // The dump the request wrote is the first one of the run.
        const std::optional<qint64> total = callgrindTotal(file + QStringLiteral(".1"));
        if (!total || *total <= 0) {
            std::fprintf(stderr, "no count at the first frame from %s (built without valgrind/callgrind.h?)\n",
                         qPrintable(program.path));
            return 1;
        }
        out() << "first_frame_instructions " << program.name << ' ' << *total << " 0\n";
        out().flush();
    }
    return 0;
}

#ifdef TOVRA_HARNESS_XCB
// Sends WM_DELETE_WINDOW, as a window manager's close button does, to every
// top-level window whose _NET_WM_PID is `pid`. True when one was found.
bool closeWindowsOf(qint64 pid)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    auto atom = [connection](const char *name) {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    };
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    const xcb_atom_t protocols = atom("WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom("WM_DELETE_WINDOW");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    bool found = false;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (tree) {
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_property_reply_t *property = xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            const bool ours = property && xcb_get_property_value_length(property) == 4
                && *static_cast<const uint32_t *>(xcb_get_property_value(property)) == uint32_t(pid);
            free(property);
            if (!ours) {
                continue;
            }
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = children[i];
            message.type = protocols;
            message.data.data32[0] = deleteWindow;
            message.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(connection, 0, children[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&message));
            found = true;
        }
        free(tree);
    }
    xcb_flush(connection);
    xcb_disconnect(connection);
    return found;
}
#else
bool closeWindowsOf(qint64)
{
    return false;
}
#endif

// The processes `program` starts before the line of its first frame: it runs under
// strace, which writes the execs of every child and the writes to standard output
// into one file in the order they happened.
int processes(const QString &program)
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty()) {
        std::fprintf(stderr, "strace is missing\n");
        return 1;
    }
    QTemporaryDir home;
    QTemporaryDir traceFolder;
    const QString trace = traceFolder.filePath(QStringLiteral("trace"));
    {
        Started started(strace, home.path(), false,
                        {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-s"), QStringLiteral("256"),
                         QStringLiteral("-e"), QStringLiteral("trace=execve,write"), QStringLiteral("-e"),
                         QStringLiteral("signal=none"), QStringLiteral("-o"), trace, program});
        if (!started.waitForFirstFrame()) {
            std::fprintf(stderr, "no first frame from %s\n", qPrintable(program));
            return 1;
        }
        // Ended through the traced program: strace's own end would let it run on untraced.
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(started.pid()));
        if (children.open(QIODevice::ReadOnly)) {
            for (const QByteArray &pid : children.readAll().simplified().split(' ')) {
                if (pid.toLongLong() > 0) {
                    ::kill(pid_t(pid.toLongLong()), SIGKILL);
                }
            }
        }
        // strace ends with the last process it traces, its file written out.
        started.waitForEnd(10000);
    }
    QFile file(trace);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "no trace from strace\n");
        return 1;
    }
    QByteArray programPid;
    int started = 0;
    bool framed = false;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QByteArray pid = line.left(line.indexOf(' '));
        if (line.contains("write(1, \"tovra: first frame")) {
            framed = true;
            break;
        }
        if (!line.contains(" execve(")) {
            continue;
        }
        if (programPid.isEmpty()) {
            programPid = pid; // the program's own exec
            continue;
        }
        ++started;
        std::fprintf(stderr, "harness: started before the first frame: %s\n", line.constData());
    }
    if (!framed) {
        std::fprintf(stderr, "the trace holds no first frame\n");
        return 1;
    }
    out() << "processes_before_first_frame " << QFileInfo(program).fileName() << ' ' << started << '\n';
    out().flush();
    return 0;
}

void sleepMs(int ms)
{
    QThread::msleep(ulong(ms));
}

int idle(const QString &tovra, const QString &bare, int seconds)
{
    // Tovra keeps the environment's (prepared) home; the bare window needs none.
    Started tovraStarted(tovra, std::nullopt);
    QTemporaryDir bareHome;
    Started bareStarted(bare, bareHome.path());
    if (!tovraStarted.waitForFirstFrame() || !bareStarted.waitForFirstFrame()) {
        std::fprintf(stderr, "no first frame\n");
        return 1;
    }
    // The splash, the session restore and the first loads of the signed-in shell.
    const int settleMs = qEnvironmentVariableIntValue("TOVRA_HARNESS_SETTLE_MS") > 0
        ? qEnvironmentVariableIntValue("TOVRA_HARNESS_SETTLE_MS")
        : 10000;
    sleepMs(settleMs);
    if (!qEnvironmentVariableIsEmpty("TOVRA_HARNESS_BEFORE_CLOSE")) {
        // The script's hook, e.g. a screenshot that shows the signed-in screen.
        QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), qEnvironmentVariable("TOVRA_HARNESS_BEFORE_CLOSE")});
    }
    for (const Started *started : {&tovraStarted, &bareStarted}) {
        if (!closeWindowsOf(started->pid())) {
            std::fprintf(stderr, "cannot close the window of %lld (no X11 display?)\n", started->pid());
            return 1;
        }
    }
    sleepMs(3000);
    const QHash<QString, qint64> tovraBefore = contextSwitches(tovraStarted.pid());
    const QHash<QString, qint64> bareBefore = contextSwitches(bareStarted.pid());
    const qint64 tovraRssBefore = processField(tovraStarted.pid(), "VmRSS");
    sleepMs(seconds * 1000);
    const qint64 tovraSwitches = switchesBetween(tovraBefore, contextSwitches(tovraStarted.pid()));
    const qint64 bareSwitches = switchesBetween(bareBefore, contextSwitches(bareStarted.pid()));
    out() << "hidden_rss_kib tovra " << processField(tovraStarted.pid(), "VmRSS") << '\n';
    out() << "hidden_rss_kib bare " << processField(bareStarted.pid(), "VmRSS") << '\n';
    out() << "hidden_rss_growth_kib tovra " << processField(tovraStarted.pid(), "VmRSS") - tovraRssBefore << '\n';
    out() << "wakeups_per_s tovra " << double(tovraSwitches) / seconds << '\n';
    out() << "wakeups_per_s bare " << double(bareSwitches) / seconds << '\n';
    // Where Tovra's wake-ups come from, by thread name, on standard error.
    const QHash<QString, qint64> tovraAfter = contextSwitches(tovraStarted.pid());
    QHash<QString, qint64> byName;
    for (auto it = tovraAfter.constBegin(); it != tovraAfter.constEnd(); ++it) {
        QFile comm(QStringLiteral("/proc/%1/task/%2/comm").arg(tovraStarted.pid()).arg(it.key()));
        const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll().trimmed()) : it.key();
        byName[name] += it.value() - tovraBefore.value(it.key(), 0);
    }
    for (auto it = byName.constBegin(); it != byName.constEnd(); ++it) {
        std::fprintf(stderr, "harness: wake-ups of thread %s: %.2f a second\n", qPrintable(it.key()),
                     double(it.value()) / seconds);
    }
    out().flush();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() >= 4 && args.at(1) == QLatin1String("frames")) {
        const std::optional<std::vector<Program>> programs = programsFrom(args.mid(3));
        if (programs && args.at(2).toInt() > 0) {
            return frames(*programs, args.at(2).toInt());
        }
    }
    if (args.size() >= 3 && args.at(1) == QLatin1String("instructions")) {
        const std::optional<std::vector<Program>> programs = programsFrom(args.mid(2));
        if (programs) {
            return instructions(*programs);
        }
    }
    if (args.size() == 3 && args.at(1) == QLatin1String("processes")) {
        return processes(args.at(2));
    }
    if (args.size() == 5 && args.at(1) == QLatin1String("idle")) {
        return idle(args.at(2), args.at(3), args.at(4).toInt());
    }
    std::fprintf(stderr, "usage: %s frames RUNS [NAME=]PROGRAM... | instructions [NAME=]PROGRAM... | processes PROGRAM | idle TOVRA BARE SECONDS\n", argv[0]);
    return 2;
}
