/*
 * Lets tests run platform-dependent code against in-memory services whose state they can set,
 * break and read back. FakePlatform builds one of each fake, remembers the services installed
 * before it, installs pointers to its own members and puts the old ones back when destroyed, so it
 * must outlive the code that uses them. A call typically notes itself in a list, checks its
 * failure switches, then reads or changes plain public members. The order of those steps differs:
 * settings writes change state before they fail, while window operations fail before they change
 * anything. Coroutine calls finish without suspending, except where a closed FakeGate or a
 * caller's callback makes them wait.
 */
#include "tests/support/fake_platform.h"

#include "tests/support/fake_process_runner.h"

#include <QCoro/QCoroSignal>

#include <QDir>

#include <atomic>

namespace tovra {

// Waits on the opened() signal, so a closed gate suspends the caller without blocking the thread.
QCoro::Task<void> FakeGate::pass()
{
    // The flag is tested again after each wake-up because another receiver of the same signal may
    // have closed the gate meanwhile. With a plain if, a call would slip through a gate that is
    // closed again.
    while (!_open) {
        co_await qCoro(this, &FakeGate::opened);
    }
}

// --- FakeSettingsStore -----------------------------------------------------

namespace {
// The JSON object is keyed by UTF-8 std::string, so every lookup and store converts through here.
std::string keyOf(const QString &key) { return key.toStdString(); }

// Items are joined without quoting: {"a", "b"} gives "[a,b]", and so does the single item "a,b".
// An empty list gives "[]".
QString listText(const QStringList &list) { return QLatin1Char('[') + list.join(QLatin1Char(',')) + QLatin1Char(']'); }
} // namespace

// Public operations call this before they touch values or writes, so a broken file leaves no trace
// of the attempted change.
void FakeSettingsStore::checkUsable() const
{
    if (brokenFile) {
        throw SettingsStoreError(brokenFile->toStdString());
    }
}

// Setters call this last, after changing values. The entry is logged before the throw, so a failed
// write shows up both in values and in writes.
void FakeSettingsStore::record(const QString &key, const QString &entry)
{
    writes.append(entry);
    writtenKeys.append(key);
    if (failWrites || failWriteKeys.contains(key)) {
        throw SettingsStoreError("cannot write the settings file (simulated)");
    }
}

// A missing key and a value of another type both give nullopt, so a stored number is not turned
// into text. The other typed getters follow the same rule.
std::optional<QString> FakeSettingsStore::getString(const QString &key)
{
    checkUsable();
    const auto it = values.find(keyOf(key));
    if (it == values.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
}

std::optional<bool> FakeSettingsStore::getBool(const QString &key)
{
    checkUsable();
    const auto it = values.find(keyOf(key));
    if (it == values.end() || !it->is_boolean()) {
        return std::nullopt;
    }
    return it->get<bool>();
}

// Only JSON integers count: 3 is returned, while 3.0 is a floating-point value and gives nullopt.
std::optional<qint64> FakeSettingsStore::getInt(const QString &key)
{
    checkUsable();
    const auto it = values.find(keyOf(key));
    if (it == values.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    return it->get<qint64>();
}

// An empty array gives an empty list, which differs from the nullopt of a missing key.
std::optional<QStringList> FakeSettingsStore::getStringList(const QString &key)
{
    checkUsable();
    const auto it = values.find(keyOf(key));
    if (it == values.end() || !it->is_array()) {
        return std::nullopt;
    }
    QStringList out;
    for (const auto &item : *it) {
        // One item that is not a string rejects the whole list: ["a", 1] gives nullopt, not {"a"}.
        if (!item.is_string()) {
            return std::nullopt;
        }
        out.append(QString::fromStdString(item.get<std::string>()));
    }
    return out;
}

bool FakeSettingsStore::contains(const QString &key)
{
    checkUsable();
    return values.contains(keyOf(key));
}

// ordered_json iterates in insertion order, so the keys come back in the order they were first
// stored.
QStringList FakeSettingsStore::keys()
{
    checkUsable();
    QStringList out;
    for (auto it = values.begin(); it != values.end(); ++it) {
        out.append(QString::fromStdString(it.key()));
    }
    return out;
}

void FakeSettingsStore::setString(const QString &key, const QString &value)
{
    checkUsable();
    // Overwriting an existing key keeps its place in the insertion order; only a new key goes to
    // the end.
    values[keyOf(key)] = value.toStdString();
    record(key, key + QLatin1Char('=') + value);
}

void FakeSettingsStore::setBool(const QString &key, bool value)
{
    checkUsable();
    values[keyOf(key)] = value;
    record(key, key + QLatin1Char('=') + (value ? QStringLiteral("true") : QStringLiteral("false")));
}

void FakeSettingsStore::setInt(const QString &key, qint64 value)
{
    checkUsable();
    values[keyOf(key)] = value;
    record(key, key + QLatin1Char('=') + QString::number(value));
}

void FakeSettingsStore::setStringList(const QString &key, const QStringList &value)
{
    checkUsable();
    // Starts as an explicit array because a default JSON value is null: an empty list must be
    // stored as [] for getStringList to read it back.
    auto array = nlohmann::ordered_json::array();
    for (const QString &item : value) {
        array.push_back(item.toStdString());
    }
    values[keyOf(key)] = std::move(array);
    record(key, key + QLatin1Char('=') + listText(value));
}

// Removing a key that is not stored is no error and is still logged as "-key".
void FakeSettingsStore::remove(const QString &key)
{
    checkUsable();
    values.erase(keyOf(key));
    record(key, QLatin1Char('-') + key);
}

// Does its own logging instead of calling record(), which would throw at the first failing key and
// leave the later changes unapplied. With "a" in failWriteKeys, the batch a=1, remove b changes
// both, logs "a=1" and "-b", and then throws once.
void FakeSettingsStore::applyChanges(const QList<SettingsChange> &changes)
{
    checkUsable();
    ++batchCount;
    // Starting from failWrites means that even an empty batch throws while all writes are told to
    // fail.
    bool failed = failWrites;
    for (const SettingsChange &change : changes) {
        const QString &key = change.key;
        QString entry;
        if (std::holds_alternative<std::monostate>(change.value)) {
            values.erase(keyOf(key));
            entry = QLatin1Char('-') + key;
        } else if (const auto *text = std::get_if<QString>(&change.value)) {
            values[keyOf(key)] = text->toStdString();
            entry = key + QLatin1Char('=') + *text;
        } else if (const auto *flag = std::get_if<bool>(&change.value)) {
            values[keyOf(key)] = *flag;
            entry = key + QLatin1Char('=') + (*flag ? QStringLiteral("true") : QStringLiteral("false"));
        } else if (const auto *number = std::get_if<qint64>(&change.value)) {
            values[keyOf(key)] = *number;
            entry = key + QLatin1Char('=') + QString::number(*number);
        } else if (const auto *list = std::get_if<QStringList>(&change.value)) {
            auto array = nlohmann::ordered_json::array();
            for (const QString &item : *list) {
                array.push_back(item.toStdString());
            }
            values[keyOf(key)] = std::move(array);
            entry = key + QLatin1Char('=') + listText(*list);
        }
        writes.append(entry);
        writtenKeys.append(key);
        // The failure is only remembered here, so the loop goes on to the remaining changes.
        failed = failed || failWriteKeys.contains(key);
    }
    if (failed) {
        throw SettingsStoreError("cannot write the settings file (simulated)");
    }
}

// Nothing is reread, since values is the only copy. The attempt is counted before the check, so a
// reload of a broken file counts too.
void FakeSettingsStore::reload()
{
    ++reloadCount;
    checkUsable();
}

// --- FakeProtectedStorage --------------------------------------------------

namespace {
[[noreturn]] void noService()
{
    throw ProtectedStorageError("The name org.freedesktop.secrets was not provided by any .service files (simulated)");
}
} // namespace

QCoro::Task<std::optional<QString>> FakeProtectedStorage::read(const QString &key)
{
    // The parameter is a reference, and the caller's string may be gone by the time a closed gate
    // opens. The copy lives in the coroutine frame across the suspension.
    const QString name = key;
    // Logged before the gate, so a test can see that a held call has begun.
    calls.append(QStringLiteral("read ") + name);
    co_await gate.pass();
    // Failure switches and entries are looked at only after the gate, so what a test changes while
    // the call is held decides its outcome. A missing service takes precedence over a per-key
    // failure.
    if (noSecretService) {
        noService();
    }
    if (failReads.contains(name)) {
        throw ProtectedStorageError("cannot read " + name.toStdString() + " (simulated)");
    }
    const auto it = entries.constFind(name);
    if (it == entries.constEnd()) {
        co_return std::nullopt;
    }
    co_return *it;
}

QCoro::Task<void> FakeProtectedStorage::write(const QString &key, const QString &value)
{
    const QString name = key;
    // Copied for the same reason as the key, because the value is stored only after the possible
    // wait. It stays out of the call log.
    const QString secret = value;
    calls.append(QStringLiteral("write ") + name);
    co_await gate.pass();
    if (noSecretService) {
        noService();
    }
    if (failWrites.contains(name)) {
        throw ProtectedStorageError("cannot write " + name.toStdString() + " (simulated)");
    }
    entries.insert(name, secret);
}

QCoro::Task<void> FakeProtectedStorage::remove(const QString &key)
{
    const QString name = key;
    calls.append(QStringLiteral("remove ") + name);
    co_await gate.pass();
    if (noSecretService) {
        noService();
    }
    if (failRemoves.contains(name)) {
        throw ProtectedStorageError("cannot delete " + name.toStdString() + " (simulated)");
    }
    // Removing an absent key does nothing and succeeds.
    entries.remove(name);
}

// --- FakeWindowControl -----------------------------------------------------

namespace {
// Uses Qt's default of six significant digits: 390.0 becomes "390", 765.5 stays "765.5", and
// 1234567 would become "1.23457e+06".
QString num(double value) { return QString::number(value); }
QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
} // namespace

// Operations call this before changing their state, so one listed in failing is logged but has no
// other effect. The lookup uses the bare name: "setSize" fails whatever its arguments are.
void FakeWindowControl::enter(const QString &operation, const QString &arguments)
{
    // Null and empty arguments differ here: null logs the name alone, as in "show", while an empty
    // string logs a pair of brackets.
    calls.append(arguments.isNull() ? operation : operation + QLatin1Char('(') + arguments + QLatin1Char(')'));
    if (failing.contains(operation)) {
        throw std::runtime_error("window control failed: " + operation.toStdString() + " (simulated)");
    }
}

// Plays the outside world rather than the application, so it is neither logged in calls nor
// subject to failing. With prevention on, the window state stays as it is and the receiver of the
// signal decides what follows.
bool FakeWindowControl::requestClose()
{
    if (preventClose) {
        emit closeRequested();
        return true;
    }
    closed = true;
    visible = false;
    return false;
}

QCoro::Task<void> FakeWindowControl::ensureInitialized()
{
    enter(QStringLiteral("ensureInitialized"));
    initialized = true;
    co_return;
}

QCoro::Task<void> FakeWindowControl::waitUntilReadyToShow(std::function<QCoro::Task<void>()> options)
{
    enter(QStringLiteral("waitUntilReadyToShow"));
    // The callable is kept in this frame until its task has finished, because the captures of a
    // coroutine lambda live in the lambda object and not in its own frame.
    const auto run = std::move(options);
    // An empty std::function is allowed and skipped; calling it would throw
    // std::bad_function_call.
    if (run) {
        co_await run();
    }
}

QCoro::Task<void> FakeWindowControl::setTitleBarHidden(bool hidden, bool buttonsVisible)
{
    enter(QStringLiteral("setTitleBarHidden"), flag(hidden) + QLatin1Char(',') + flag(buttonsVisible));
    titleBarHidden = hidden;
    windowButtonsVisible = buttonsVisible;
    co_return;
}

QCoro::Task<bool> FakeWindowControl::isFullScreen()
{
    enter(QStringLiteral("isFullScreen"));
    co_return fullScreen;
}

QCoro::Task<bool> FakeWindowControl::isMaximized()
{
    enter(QStringLiteral("isMaximized"));
    co_return maximized;
}

QCoro::Task<bool> FakeWindowControl::isMinimized()
{
    enter(QStringLiteral("isMinimized"));
    co_return minimized;
}

QCoro::Task<bool> FakeWindowControl::isVisible()
{
    enter(QStringLiteral("isVisible"));
    co_return visible;
}

QCoro::Task<void> FakeWindowControl::setFullScreen(bool on)
{
    enter(QStringLiteral("setFullScreen"), flag(on));
    fullScreen = on;
    co_return;
}

QCoro::Task<void> FakeWindowControl::unmaximize()
{
    enter(QStringLiteral("unmaximize"));
    maximized = false;
    co_return;
}

// Clears the minimized and maximized states together; full screen, visibility and focus stay as
// they were.
QCoro::Task<void> FakeWindowControl::restore()
{
    enter(QStringLiteral("restore"));
    minimized = false;
    maximized = false;
    co_return;
}

// The window loses focus but stays visible, so isVisible() still answers true for a minimized
// window.
QCoro::Task<void> FakeWindowControl::minimize()
{
    enter(QStringLiteral("minimize"));
    minimized = true;
    focused = false;
    co_return;
}

QCoro::Task<void> FakeWindowControl::setSize(QSizeF size)
{
    enter(QStringLiteral("setSize"), num(size.width()) + QLatin1Char(',') + num(size.height()));
    // Keeps the top-left corner. The size is taken as given, without applying minimumSize or
    // maximumSize.
    geometry.setSize(size);
    co_return;
}

QCoro::Task<void> FakeWindowControl::setPosition(QPointF position)
{
    enter(QStringLiteral("setPosition"), num(position.x()) + QLatin1Char(',') + num(position.y()));
    // Moves the whole rectangle and keeps its size; setTopLeft() would hold the bottom-right
    // corner and resize the window instead.
    geometry.moveTopLeft(position);
    co_return;
}

QCoro::Task<QRectF> FakeWindowControl::bounds()
{
    enter(QStringLiteral("bounds"));
    co_return geometry;
}

QCoro::Task<void> FakeWindowControl::setMinimumSize(QSizeF size)
{
    enter(QStringLiteral("setMinimumSize"), num(size.width()) + QLatin1Char(',') + num(size.height()));
    minimumSize = size;
    co_return;
}

QCoro::Task<void> FakeWindowControl::setMaximumSize(QSizeF size)
{
    enter(QStringLiteral("setMaximumSize"), num(size.width()) + QLatin1Char(',') + num(size.height()));
    maximumSize = size;
    co_return;
}

QCoro::Task<void> FakeWindowControl::setBackgroundColor(QColor color)
{
    // HexArgb puts alpha first, so an opaque colour is logged with a leading "ff", as in
    // "#ff050b18".
    enter(QStringLiteral("setBackgroundColor"), color.name(QColor::HexArgb));
    backgroundColor = color;
    co_return;
}

QCoro::Task<void> FakeWindowControl::setBrightnessDark(bool dark)
{
    enter(QStringLiteral("setBrightnessDark"), flag(dark));
    brightnessDark = dark;
    co_return;
}

QCoro::Task<void> FakeWindowControl::setTitle(QString text)
{
    // A null title would be logged as a bare "setTitle", as if it had no argument. Replacing it
    // with an empty, non-null string gives "setTitle()".
    enter(QStringLiteral("setTitle"), text.isNull() ? QStringLiteral("") : text);
    title = text;
    co_return;
}

QCoro::Task<void> FakeWindowControl::setResizable(bool on)
{
    enter(QStringLiteral("setResizable"), flag(on));
    resizable = on;
    co_return;
}

QCoro::Task<void> FakeWindowControl::setMinimizable(bool on)
{
    enter(QStringLiteral("setMinimizable"), flag(on));
    minimizable = on;
    co_return;
}

QCoro::Task<void> FakeWindowControl::setMaximizable(bool on)
{
    enter(QStringLiteral("setMaximizable"), flag(on));
    maximizable = on;
    co_return;
}

QCoro::Task<void> FakeWindowControl::setClosable(bool on)
{
    enter(QStringLiteral("setClosable"), flag(on));
    closable = on;
    co_return;
}

QCoro::Task<void> FakeWindowControl::setPreventClose(bool on)
{
    enter(QStringLiteral("setPreventClose"), flag(on));
    preventClose = on;
    co_return;
}

QCoro::Task<bool> FakeWindowControl::isPreventClose()
{
    enter(QStringLiteral("isPreventClose"));
    co_return preventClose;
}

// Also ends a minimized state, but leaves maximized alone, so a maximized window reappears
// maximized.
QCoro::Task<void> FakeWindowControl::show()
{
    enter(QStringLiteral("show"));
    minimized = false;
    visible = true;
    focused = true;
    co_return;
}

QCoro::Task<void> FakeWindowControl::hide()
{
    enter(QStringLiteral("hide"));
    visible = false;
    focused = false;
    co_return;
}

// Sets only the flag: a hidden or minimized window does not become visible through it.
QCoro::Task<void> FakeWindowControl::focus()
{
    enter(QStringLiteral("focus"));
    focused = true;
    co_return;
}

QCoro::Task<void> FakeWindowControl::destroy()
{
    enter(QStringLiteral("destroy"));
    destroyed = true;
    visible = false;
    // With prevention cleared, a later requestClose() no longer emits closeRequested(). The closed
    // flag stays untouched here, so tests can tell the two ways of ending apart.
    preventClose = false;
    co_return;
}

QCoro::Task<void> FakeWindowControl::startDragging()
{
    enter(QStringLiteral("startDragging"));
    ++dragCount;
    co_return;
}

// --- FakeScreenInfo --------------------------------------------------------

DisplayInfo FakeScreenInfo::display(QSizeF size, std::optional<QSizeF> visibleSize,
                                    std::optional<QPointF> visiblePosition, double scale)
{
    DisplayInfo info;
    info.size = size;
    info.visibleSize = visibleSize;
    info.visiblePosition = visiblePosition;
    info.scaleFactor = scale;
    return info;
}

// The display list is filled from primary, which works because primary is declared before it. It
// holds a copy, so a test that changes primary later must change displays as well. The usable
// height of 1040 out of 1080 leaves the 40 units for the task bar.
FakeScreenInfo::FakeScreenInfo()
    : primary(display(QSizeF(1920, 1080), QSizeF(1920, 1040), QPointF(0, 0)))
    , displays{primary}
    , cursor(100, 100)
{
}

QCoro::Task<DisplayInfo> FakeScreenInfo::primaryDisplay()
{
    // Logged before the failure check, so failed queries appear in calls too.
    calls.append(QStringLiteral("primaryDisplay"));
    if (fail) {
        throw std::runtime_error("screen information failed (simulated)");
    }
    co_return primary;
}

QCoro::Task<QList<DisplayInfo>> FakeScreenInfo::allDisplays()
{
    calls.append(QStringLiteral("allDisplays"));
    if (fail) {
        throw std::runtime_error("screen information failed (simulated)");
    }
    co_return displays;
}

QCoro::Task<QPointF> FakeScreenInfo::cursorPosition()
{
    calls.append(QStringLiteral("cursorPosition"));
    if (fail) {
        throw std::runtime_error("screen information failed (simulated)");
    }
    co_return cursor;
}

// --- small fakes -----------------------------------------------------------

QCoro::Task<bool> FakeUrlLauncher::launch(QUrl url)
{
    const QUrl address = url;
    requested.append(address);
    if (address.scheme() != QLatin1String("https") || address.host().isEmpty()) {
        co_return false;
    }
    // With opens off, a valid address is answered with false and left out of launched.
    if (opens) {
        launched.append(address);
    }
    co_return opens;
}

QCoro::Task<std::optional<QString>> FakeFilePicker::pickFile(QString title, QStringList extensions)
{
    requests.append(Request{title, extensions});
    if (answers.isEmpty()) {
        co_return std::nullopt;
    }
    // A scripted nullopt also means cancelled, which lets a test place a cancellation between two
    // picked files.
    co_return answers.takeFirst();
}

QCoro::Task<void> FakeClipboard::setText(QString text)
{
    // A failed call leaves contents and writes unchanged, so writes lists only the texts that were
    // really set.
    if (fail) {
        throw std::runtime_error("clipboard failed (simulated)");
    }
    writes.append(text);
    contents = text;
    co_return;
}

QCoro::Task<QString> FakeClipboard::text()
{
    if (fail) {
        throw std::runtime_error("clipboard failed (simulated)");
    }
    co_return contents;
}

QCoro::Task<bool> FakeToastNotifier::initialize(QString appName, QString appUserModelId, QString activatorId)
{
    initializeCalls.append(Init{appName, appUserModelId, activatorId});
    co_return initializeAnswer;
}

QCoro::Task<void> FakeToastNotifier::show(QString title, QString body, QString imagePath, QString payload)
{
    // Thrown before the toast is added, so shown never contains a failed one.
    if (failShow) {
        throw std::runtime_error("toast failed (simulated)");
    }
    shown.append(Toast{title, body, imagePath, payload});
    co_return;
}

QByteArray FakeSecureRandom::bytes(int count)
{
    // Every request is counted, even one that fails. The failure check comes next and leaves the
    // scripted answers for later calls.
    requestedCounts.append(count);
    if (fail) {
        throw SecureRandomError("random source failed (simulated)");
    }
    if (!scripted.isEmpty()) {
        QByteArray next = scripted.takeFirst();
        // The answer has already been taken from the list at this point. A wrong length is
        // reported as std::logic_error, which separates a mistake in the test's script from the
        // simulated SecureRandomError.
        if (next.size() != count) {
            throw std::logic_error("FakeSecureRandom: scripted answer has " + std::to_string(next.size())
                                   + " bytes, " + std::to_string(count) + " asked");
        }
        return next;
    }
    // One byte of a SplitMix64 output per position of a process-wide counter.
    static std::atomic<quint64> position{0};
    QByteArray out(count, Qt::Uninitialized);
    for (int i = 0; i < count; ++i) {
        // The atomic increment gives each byte its own position, also across threads and
        // instances: two draws of 4 bytes in a row use positions 0 to 3 and 4 to 7. Adding 1
        // avoids starting from zero, which the mixing steps below would leave at zero.
        quint64 z = (position++ + 1) * 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        // The cast keeps the lowest 8 bits of the mixed value.
        out[i] = static_cast<char>(z ^ (z >> 31));
    }
    return out;
}

// --- FakeEnvironment -------------------------------------------------------

FakeEnvironment::FakeEnvironment(const QString &root)
    : applicationSupport(root + QStringLiteral("/appdata"))
    , temporary(root + QStringLiteral("/tmp"))
    , executable(root + QStringLiteral("/app/Tovra.exe"))
{
    // Creates missing parent folders too, so the root itself need not exist beforehand.
    QDir().mkpath(temporary);
}

// Looks only in the variables map, never in the real process environment. A variable set to an
// empty string is returned as such and differs from an unset one.
std::optional<QString> FakeEnvironment::variable(const QString &name) const
{
    const auto it = variables.constFind(name);
    if (it == variables.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

// --- FakePlatform ----------------------------------------------------------

FakePlatform::FakePlatform()
    : _ownedRoot(std::make_unique<TempDir>())
    , _root(_ownedRoot->path())
    , environment(_root)
    , _nothingStarts(std::make_unique<FakeProcessRunner>())
{
    // Must be read before install(), or this object would later restore its own services instead
    // of the earlier ones.
    _previous = platformServices();
    install();
}

FakePlatform::FakePlatform(const QString &root)
    : _root(root)
    , environment(root)
    , _nothingStarts(std::make_unique<FakeProcessRunner>())
{
    // Same order as in the other constructor. Here _ownedRoot stays null, so the folder belongs to
    // the caller.
    _previous = platformServices();
    install();
}

// Runs before the members are destroyed, so the installed pointers are replaced while they are
// still valid. Nested instances must end in reverse order: if B was created after A, B brings back
// A's services and then A brings back the original ones.
FakePlatform::~FakePlatform() { installPlatformServices(_previous); }

// The runner must stay alive while installed. Passing null goes back to the runner in which
// nothing starts.
void FakePlatform::setProcessRunner(ProcessRunner *runner)
{
    _processes = runner;
    install();
}

// While another store is set, the settings member receives no calls, so its values and writes say
// nothing about the code under test. Null switches back to it.
void FakePlatform::setSettingsStore(SettingsStore *store)
{
    _settingsOverride = store;
    install();
}

// Builds a fresh set of pointers into this object, so a changed override takes effect only through
// another install(). The casts are needed because a const method sees its members as const while
// the services are handed out for modification.
PlatformServices FakePlatform::services() const
{
    PlatformServices out;
    out.settings = _settingsOverride ? _settingsOverride : const_cast<FakeSettingsStore *>(&settings);
    out.protectedStorage = const_cast<FakeProtectedStorage *>(&protectedStorage);
    // No cast is needed for the fallback, since a const unique_ptr still gives a pointer to a
    // non-const object.
    out.processes = _processes ? _processes : _nothingStarts.get();
    out.windowControl = const_cast<FakeWindowControl *>(&windowControl);
    out.screenInfo = const_cast<FakeScreenInfo *>(&screenInfo);
    out.urlLauncher = const_cast<FakeUrlLauncher *>(&urlLauncher);
    out.filePicker = const_cast<FakeFilePicker *>(&filePicker);
    out.clipboard = const_cast<FakeClipboard *>(&clipboard);
    out.toasts = const_cast<FakeToastNotifier *>(&toasts);
    out.random = const_cast<FakeSecureRandom *>(&random);
    out.environment = const_cast<FakeEnvironment *>(&environment);
    return out;
}

// May be called again at any time, for example after other code installed its own services;
// _previous is not updated by it.
void FakePlatform::install() { installPlatformServices(services()); }

} // namespace tovra
