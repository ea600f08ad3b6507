#pragma once

// In-memory stand-ins for the operating-system services, and FakePlatform, which
// installs one of each for a test. Every fake completes its calls at once (no event
// loop turn) unless told to hold them with a FakeGate.

#include "platform/platform_services.h"
#include "platform/window_control.h"
#include "tests/support/temp_dir.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>

namespace tovra {

// Holds the fake's calls while closed; open() lets every waiting call go on.
class FakeGate : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool isOpen() const { return _open; }
    void close() { _open = false; }
    void open()
    {
        _open = true;
        emit opened();
    }
    // Completes at once while open, else when open() is called.
    QCoro::Task<void> pass();

signals:
    void opened();

private:
    bool _open = true;
};

// ---------------------------------------------------------------------------

class FakeSettingsStore : public SettingsStore {
public:
    // The stored values in insertion order, as the real file would hold them.
    nlohmann::ordered_json values = nlohmann::ordered_json::object();

    // Setters change `values` first and then throw SettingsStoreError, like the
    // real store when its file could not be written.
    bool failWrites = false;
    QSet<QString> failWriteKeys;
    // When set, every call throws SettingsStoreError with this message (a broken file).
    std::optional<QString> brokenFile;

    // One entry per change, in order: "key=value" ("true"/"false", numbers,
    // lists as "[a,b]") and "-key" for a removal. Failed writes are recorded too.
    QStringList writes;
    // Just the keys of `writes`, in order.
    QStringList writtenKeys;
    // How many applyChanges calls there were (their changes are in `writes` too).
    int batchCount = 0;
    int reloadCount = 0;

    std::optional<QString> getString(const QString &key) override;
    std::optional<bool> getBool(const QString &key) override;
    std::optional<qint64> getInt(const QString &key) override;
    std::optional<QStringList> getStringList(const QString &key) override;
    bool contains(const QString &key) override;
    QStringList keys() override;

    void setString(const QString &key, const QString &value) override;
    void setBool(const QString &key, bool value) override;
    void setInt(const QString &key, qint64 value) override;
    void setStringList(const QString &key, const QStringList &value) override;
    void remove(const QString &key) override;
    // Applies every change, then fails as a whole when any of their keys is told to fail.
    void applyChanges(const QList<SettingsChange> &changes) override;
    void reload() override;

private:
    void checkUsable() const;
    void record(const QString &key, const QString &entry);
};

// ---------------------------------------------------------------------------

class FakeProtectedStorage : public ProtectedStorage {
public:
    QMap<QString, QString> entries;

    // Per-key failures (ProtectedStorageError).
    QSet<QString> failReads;
    QSet<QString> failWrites;
    QSet<QString> failRemoves;
    // Every call fails as when no secret service is reachable.
    bool noSecretService = false;

    // "read key", "write key", "remove key" in call order (values are never recorded).
    QStringList calls;
    // Close it to hold every call until it is opened again.
    FakeGate gate;

    QCoro::Task<std::optional<QString>> read(const QString &key) override;
    QCoro::Task<void> write(const QString &key, const QString &value) override;
    QCoro::Task<void> remove(const QString &key) override;
};

// ---------------------------------------------------------------------------

class FakeWindowControl : public WindowControl {
    Q_OBJECT
public:
    using WindowControl::WindowControl;

    // Calls in order, e.g. "ensureInitialized", "setTitleBarHidden(true,false)",
    // "isMaximized", "setSize(390,860)", "setPosition(765,110)",
    // "setBackgroundColor(#ff050b18)", "setTitle(Tovra)", "show".
    QStringList calls;
    // Operation names ("show", "setSize", ...) that throw std::runtime_error.
    QSet<QString> failing;

    bool initialized = false;
    bool fullScreen = false;
    bool maximized = false;
    bool minimized = false;
    bool visible = false;
    bool focused = false;
    bool preventClose = false;
    bool destroyed = false;
    bool closed = false; // closed for real by requestClose() without prevention
    bool titleBarHidden = false;
    bool windowButtonsVisible = true;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
    bool brightnessDark = false;
    int dragCount = 0;
    QRectF geometry{0, 0, 800, 600};
    std::optional<QSizeF> minimumSize;
    std::optional<QSizeF> maximumSize;
    QColor backgroundColor;
    QString title;

    // The user (or the system) asks the window to close: with prevention on it
    // emits closeRequested() and answers true; otherwise the window closes.
    bool requestClose();

    QCoro::Task<void> ensureInitialized() override;
    QCoro::Task<void> waitUntilReadyToShow(std::function<QCoro::Task<void>()> options) override;
    QCoro::Task<void> setTitleBarHidden(bool hidden, bool windowButtonsVisible) override;
    QCoro::Task<bool> isFullScreen() override;
    QCoro::Task<bool> isMaximized() override;
    QCoro::Task<bool> isMinimized() override;
    QCoro::Task<bool> isVisible() override;
    QCoro::Task<void> setFullScreen(bool on) override;
    QCoro::Task<void> unmaximize() override;
    QCoro::Task<void> restore() override;
    QCoro::Task<void> minimize() override;
    QCoro::Task<void> setSize(QSizeF size) override;
    QCoro::Task<void> setPosition(QPointF position) override;
    QCoro::Task<QRectF> bounds() override;
    QCoro::Task<void> setMinimumSize(QSizeF size) override;
    QCoro::Task<void> setMaximumSize(QSizeF size) override;
    QCoro::Task<void> setBackgroundColor(QColor color) override;
    QCoro::Task<void> setBrightnessDark(bool dark) override;
    QCoro::Task<void> setTitle(QString title) override;
    QCoro::Task<void> setResizable(bool on) override;
    QCoro::Task<void> setMinimizable(bool on) override;
    QCoro::Task<void> setMaximizable(bool on) override;
    QCoro::Task<void> setClosable(bool on) override;
    QCoro::Task<void> setPreventClose(bool on) override;
    QCoro::Task<bool> isPreventClose() override;
    QCoro::Task<void> show() override;
    QCoro::Task<void> hide() override;
    QCoro::Task<void> focus() override;
    QCoro::Task<void> destroy() override;
    QCoro::Task<void> startDragging() override;

private:
    // Records the call and throws when the operation was told to fail.
    void enter(const QString &operation, const QString &arguments = {});
};

// ---------------------------------------------------------------------------

class FakeScreenInfo : public ScreenInfo {
public:
    // One 1920 × 1080 display with a 40-unit task bar at the bottom, cursor on it.
    FakeScreenInfo();

    DisplayInfo primary;
    QList<DisplayInfo> displays;
    QPointF cursor;
    bool fail = false; // every call throws std::runtime_error

    // "primaryDisplay", "allDisplays", "cursorPosition" in call order.
    QStringList calls;

    QCoro::Task<DisplayInfo> primaryDisplay() override;
    QCoro::Task<QList<DisplayInfo>> allDisplays() override;
    QCoro::Task<QPointF> cursorPosition() override;

    static DisplayInfo display(QSizeF size, std::optional<QSizeF> visibleSize = std::nullopt,
                               std::optional<QPointF> visiblePosition = std::nullopt, double scale = 1.0);
};

// ---------------------------------------------------------------------------

// Keeps the real launcher's rule: only https addresses are opened.
class FakeUrlLauncher : public UrlLauncher {
public:
    QList<QUrl> requested; // every call
    QList<QUrl> launched;  // the ones that were opened
    bool opens = true;     // answer for an https address

    QCoro::Task<bool> launch(QUrl url) override;
};

// ---------------------------------------------------------------------------

class FakeFilePicker : public FilePicker {
public:
    struct Request {
        QString title;
        QStringList extensions;
    };
    // Scripted answers, taken in order; none left = the user cancelled.
    QList<std::optional<QString>> answers;
    QList<Request> requests;

    QCoro::Task<std::optional<QString>> pickFile(QString title, QStringList extensions) override;
};

// ---------------------------------------------------------------------------

class FakeClipboard : public Clipboard {
public:
    QString contents;
    QStringList writes;
    bool fail = false; // every call throws std::runtime_error

    QCoro::Task<void> setText(QString text) override;
    QCoro::Task<QString> text() override;
};

// ---------------------------------------------------------------------------

class FakeToastNotifier : public ToastNotifier {
    Q_OBJECT
public:
    using ToastNotifier::ToastNotifier;

    struct Init {
        QString appName;
        QString appUserModelId;
        QString activatorId;
    };
    struct Toast {
        QString title;
        QString body;
        QString imagePath;
        QString payload;
    };

    bool initializeAnswer = true;
    bool failShow = false; // show() throws std::runtime_error
    QList<Init> initializeCalls;
    QList<Toast> shown;

    QCoro::Task<bool> initialize(QString appName, QString appUserModelId, QString activatorId) override;
    QCoro::Task<void> show(QString title, QString body, QString imagePath, QString payload) override;

    void simulateTap(const QString &payload) { emit tapped(payload); }
    void simulateLaunchFromToast(const QString &payload) { emit launchedFromToast(payload); }
    // The process counts as started by activating a toast with `payload`.
    void setLaunchedByToast(const QString &payload) { recordLaunchPayload(payload); }
};

// ---------------------------------------------------------------------------

// Deterministic bytes: scripted answers first (each must have the asked length),
// then one stream for the whole process that never repeats itself, not in another
// instance either: what is drawn from it must stay as unique as from a real source
// (the backend client's idempotency keys, which a backend that honours them must
// never meet twice).
class FakeSecureRandom : public SecureRandom {
public:
    QList<QByteArray> scripted;
    bool fail = false; // throws SecureRandomError
    QList<int> requestedCounts;

    QByteArray bytes(int count) override;
};

// ---------------------------------------------------------------------------

class FakeEnvironment : public Environment {
public:
    FakeEnvironment() = default;
    // Folders below `root`: "<root>/appdata" (application support, not created),
    // "<root>/tmp" (created) and the executable "<root>/app/Tovra.exe" (not created).
    explicit FakeEnvironment(const QString &root);

    QMap<QString, QString> variables;
    QString applicationSupport;
    QString temporary;
    QString executable;

    std::optional<QString> variable(const QString &name) const override;
    QString applicationSupportDirectory() const override { return applicationSupport; }
    QString temporaryDirectory() const override { return temporary; }
    QString executablePath() const override { return executable; }
};

// ---------------------------------------------------------------------------

// One of each fake, installed for the test's lifetime; the services that were
// installed before come back on destruction. Folders live below `root` (a test's
// TempDir) or, without one, below a temporary folder owned by this object.
class FakeProcessRunner;

class FakePlatform {
    // Declared first: the environment's folders are built from it.
    std::unique_ptr<TempDir> _ownedRoot;
    QString _root;

public:
    FakePlatform();
    explicit FakePlatform(const QString &root);
    ~FakePlatform();
    FakePlatform(const FakePlatform &) = delete;
    FakePlatform &operator=(const FakePlatform &) = delete;

    FakeSettingsStore settings;
    FakeProtectedStorage protectedStorage;
    FakeWindowControl windowControl;
    FakeScreenInfo screenInfo;
    FakeUrlLauncher urlLauncher;
    FakeFilePicker filePicker;
    FakeClipboard clipboard;
    FakeToastNotifier toasts;
    FakeSecureRandom random;
    FakeEnvironment environment;

    // The folder the environment's folders live in.
    QString root() const { return _root; }

    // Not owned (FakeProcessRunner lives in fake_process_runner.h); installs it at once.
    // Until one is set, a runner in which no program starts stands in, so code that
    // reaches for a Windows tool fails the way it does on a machine without it.
    void setProcessRunner(ProcessRunner *runner);
    // Replaces the settings store, e.g. with a real file-backed one; installs it at once.
    void setSettingsStore(SettingsStore *store);

    PlatformServices services() const;
    void install();

private:
    PlatformServices _previous;
    ProcessRunner *_processes = nullptr;
    std::unique_ptr<FakeProcessRunner> _nothingStarts;
    SettingsStore *_settingsOverride = nullptr;
};

} // namespace tovra
