/*
 * Tests the host side of the engine: how Engine owns and publishes its parts, the plugin registry,
 * the view with its frame callbacks, and the loader that finds an application library and calls
 * its entry point. The view tests work on real widgets and pump events until a condition holds,
 * because paints and callbacks arrive through the event loop; a widget that counts its paints
 * tells which came first. The loader tests put files into a temporary directory, or hand the
 * loader an entry function that records its arguments in globals.
 */
#include "engine/application_loader.h"
#include "engine/binary_messenger.h"
#include "engine/engine.h"
#include "engine/engine_view.h"
#include "engine/plugin_registrar.h"
#include "tests/support/event_pump.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QStringList>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace tovra;

namespace {

// Counts its own paints.
class PaintCounter : public QWidget {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent *) override { ++paints; }
};

// A top-level window holding a view with a counting root, hidden as the host's is
// until its first frame.
struct HiddenHostWindow {
    // Owns the other two: the constructor puts the view into this window and the root into the
    // view, so destroying the window deletes both.
    QWidget window;
    EngineView *view = new EngineView;
    PaintCounter *root = new PaintCounter;

    HiddenHostWindow()
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        window.resize(390, 860);
        view->setRootWidget(root);
    }
};

} // namespace

TEST(Engine, OwnsItsPartsAndIsReachableProcessWide)
{
    // Lives outside the engine's scope and turns null when the view is deleted, so it can be asked
    // after the engine is gone.
    QPointer<EngineView> view;
    {
        Engine engine;
        EXPECT_EQ(Engine::current(), &engine);
        ASSERT_NE(engine.messenger(), nullptr);
        ASSERT_NE(engine.pluginRegistrar(), nullptr);
        ASSERT_NE(engine.view(), nullptr);
        view = engine.view();
        // The host embeds the view into its window; the window-control layer reaches it from there.
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(engine.view());
        EXPECT_EQ(Engine::current()->view()->window(), &window);
        // The window was declared after the engine and is destroyed first, taking its children
        // along. The view is taken out so that it is left for the engine to delete.
        layout->removeWidget(engine.view());
        engine.view()->setParent(nullptr);
    }
    EXPECT_EQ(Engine::current(), nullptr);
    EXPECT_TRUE(view.isNull()) << "the engine deletes its view";

    // A view already deleted with the host window is not deleted twice.
    {
        Engine engine;
        auto *window = new QWidget;
        engine.view()->setParent(window);
        delete window;
        // The window deleted the view as its child. The engine has to notice this and return null,
        // not a dangling pointer.
        EXPECT_EQ(engine.view(), nullptr);
    }
}

TEST(PluginRegistrar, KeepsRegistrationOrderAndObjects)
{
    QObject owner; // outlives the engine's registrar
    Engine engine;
    PluginRegistrar &registrar = *engine.pluginRegistrar();
    auto *screens = new QObject;
    // Has a parent already, unlike screens, so the two show both outcomes of the ownership rule
    // checked below.
    auto *windowControl = new QObject(&owner);
    // A plugin may be registered by name alone, without an object.
    registrar.registerPlugin(QStringLiteral("firebase_core"));
    registrar.registerPlugin(QStringLiteral("protected_storage"), new QObject);
    registrar.registerPlugin(QStringLiteral("vless_tunnel"));
    registrar.registerPlugin(QStringLiteral("screen_info"), screens);
    registrar.registerPlugin(QStringLiteral("url_launcher"));
    registrar.registerPlugin(QStringLiteral("window_control"), windowControl);
    const QStringList expected = {QStringLiteral("firebase_core"), QStringLiteral("protected_storage"),
                                  QStringLiteral("vless_tunnel"),  QStringLiteral("screen_info"),
                                  QStringLiteral("url_launcher"),  QStringLiteral("window_control")};
    EXPECT_EQ(registrar.registeredPlugins(), expected);
    EXPECT_EQ(registrar.plugin(QStringLiteral("screen_info")), screens);
    EXPECT_EQ(screens->parent(), &registrar) << "a parentless plugin is owned by the registrar";
    EXPECT_EQ(windowControl->parent(), &owner) << "an owned plugin keeps its owner";
    // Null has two meanings here: a plugin without an object, or a name that is not known. Only
    // hasPlugin tells them apart.
    EXPECT_EQ(registrar.plugin(QStringLiteral("firebase_core")), nullptr);
    EXPECT_TRUE(registrar.hasPlugin(QStringLiteral("firebase_core")));
    EXPECT_EQ(registrar.plugin(QStringLiteral("missing")), nullptr);
    EXPECT_FALSE(registrar.hasPlugin(QStringLiteral("missing")));

    auto *replacement = new QObject;
    // Registering a known name again swaps the object but keeps its place in the list and adds no
    // second entry.
    registrar.registerPlugin(QStringLiteral("vless_tunnel"), replacement);
    EXPECT_EQ(registrar.registeredPlugins(), expected);
    EXPECT_EQ(registrar.plugin(QStringLiteral("vless_tunnel")), replacement);
}

TEST(EngineView, RootWidgetFillsTheViewAndIsReplaced)
{
    EngineView view;
    view.resize(390, 860);
    // A QPointer, so that the deletion of the old root can be seen after it has been replaced.
    QPointer<QWidget> first = new QWidget;
    view.setRootWidget(first);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(first->parentWidget(), &view);
    EXPECT_EQ(first->geometry(), view.rect());
    view.resize(400, 500);
    // Lets the events that follow the resize be handled before the geometry is read.
    pumpEventTurns(20, /*flushDeletes=*/false);
    EXPECT_EQ(first->geometry(), view.rect());

    auto *second = new QWidget;
    view.setRootWidget(second);
    pumpEventTurns(20, /*flushDeletes=*/false);
    EXPECT_TRUE(first.isNull()) << "the previous root is deleted";
    EXPECT_EQ(view.rootWidget(), second);
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(second->geometry(), view.rect());
}

TEST(EngineView, NextFrameCallbackRunsOnceAfterThePaint)
{
    EngineView view;
    view.resize(200, 200);
    auto *root = new PaintCounter;
    root->setAutoFillBackground(true); // opaque: the view itself gets no paint event
    view.setRootWidget(root);
    int calls = 0;
    // The callback stores the paint count at the moment it runs. Reading root->paints after the
    // wait would not tell whether the paint came before the callback.
    int paintsSeenByCallback = -1;
    view.addNextFrameCallback([&] {
        ++calls;
        paintsSeenByCallback = root->paints;
    });
    EXPECT_EQ(calls, 0) << "never inside addNextFrameCallback";
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(pumpEventsUntil([&] { return calls > 0; }, /*flushDeletes=*/false));
    EXPECT_GE(paintsSeenByCallback, 1) << "the callback comes after the frame was painted";

    // Later frames do not call it again.
    root->update();
    // Paints at once, while update above only queues a paint, so both ways to a new frame are
    // tried.
    view.repaint();
    pumpEventTurns(20, /*flushDeletes=*/false);
    EXPECT_EQ(calls, 1);

    // A callback added inside a callback waits for a frame of its own.
    int inner = 0;
    int outer = 0;
    // Registers another callback while the callbacks are being run. The inner one must not join
    // the current round, which the check on inner right after it shows.
    view.addNextFrameCallback([&] {
        ++outer;
        view.addNextFrameCallback([&] { ++inner; });
        EXPECT_EQ(inner, 0);
    });
    ASSERT_TRUE(pumpEventsUntil([&] { return inner > 0; }, /*flushDeletes=*/false));
    // Further turns give either callback the chance to run a second time before the counts are
    // checked.
    pumpEventTurns(20, /*flushDeletes=*/false);
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(inner, 1);
}

TEST(EngineView, HiddenWindowGetsItsFirstFrameAndIsShownFromTheCallback)
{
    // The host keeps its window hidden and shows it only from the first-frame callback.
    HiddenHostWindow host;
    QWidget &window = host.window;
    EngineView *view = host.view;
    PaintCounter *root = host.root;
    int calls = 0;
    // Nothing else shows the window, so once it is visible the callback must have run, and run
    // while the window was still hidden.
    view->addNextFrameCallback([&] {
        ++calls;
        window.show();
    });
    ASSERT_TRUE(pumpEventsUntil([&] { return window.isVisible(); }, /*flushDeletes=*/false));
    EXPECT_GE(root->paints, 1) << "the application's root was drawn before the window appeared";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    pumpEventTurns(20, /*flushDeletes=*/false);
    // Showing the window brings more paints, and those must not bring the callback back.
    EXPECT_EQ(calls, 1);

    // An empty view (no root yet) still makes its frame.
    EngineView empty;
    bool called = false;
    empty.addNextFrameCallback([&] { called = true; });
    EXPECT_TRUE(pumpEventsUntil([&] { return called; }, /*flushDeletes=*/false));

    // A view destroyed before its frame never calls back.
    bool late = false;
    {
        // Goes out of scope with its callback still waiting. The flag lives outside the block, so
        // it could still be written by a callback that came too late.
        EngineView doomed;
        doomed.addNextFrameCallback([&] { late = true; });
    }
    pumpEventTurns(20, /*flushDeletes=*/false);
    EXPECT_FALSE(late);
}

// What waits for the first frame on screen neither runs after the off-screen frame of
// the hidden window nor asks for frames of its own while the window stays hidden.
TEST(EngineView, ShownFrameCallbackWaitsForTheWindowToBeShownAndPainted)
{
    HiddenHostWindow host;
    QWidget &window = host.window;
    EngineView *view = host.view;
    PaintCounter *root = host.root;
    root->setAutoFillBackground(true);
    // Collects the names in the order the callbacks run, so a single comparison covers both which
    // ran and when.
    QStringList order;
    view->addNextShownFrameCallback([&] { order << QStringLiteral("shown frame"); });
    pumpEventTurns(20, /*flushDeletes=*/false);
    EXPECT_EQ(root->paints, 0) << "no frame is asked for while the window is hidden";
    // An ordinary frame request does make the hidden view paint. The callback that waits for the
    // shown frame has to sit this one out.
    view->addNextFrameCallback([&] { order << QStringLiteral("hidden frame"); });
    ASSERT_TRUE(pumpEventsUntil([&] { return !order.isEmpty(); }, /*flushDeletes=*/false));
    pumpEventTurns(20, /*flushDeletes=*/false);
    EXPECT_EQ(order, QStringList{QStringLiteral("hidden frame")});
    // The count before showing, against which the paint on screen is told from the hidden one.
    const int hiddenPaints = root->paints;
    EXPECT_GE(hiddenPaints, 1);

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(pumpEventsUntil([&] { return order.size() == 2; }, /*flushDeletes=*/false));
    EXPECT_EQ(order.last(), QStringLiteral("shown frame"));
    EXPECT_GT(root->paints, hiddenPaints) << "after the paint on screen";

    // Once shown, the next frame is one on screen, and one is asked for.
    bool again = false;
    view->addNextShownFrameCallback([&] { again = true; });
    EXPECT_TRUE(pumpEventsUntil([&] { return again; }, /*flushDeletes=*/false));
    pumpEventTurns(20, /*flushDeletes=*/false);
    EXPECT_EQ(order.size(), 2) << "each callback runs once";
}

// ---- application loader

namespace {

// Returns an empty string if the file cannot be opened, which the caller asserts on. The file is
// closed when the function returns, so the content is on disk before anybody loads it.
QString writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return {};
    }
    file.write(content);
    return path;
}

// Gives the text of the load error, or "loaded" on success, so that an unexpected success fails
// the text comparison and shows up in its message. Exceptions of other types pass through.
std::string loadError(ApplicationLoader &loader)
{
    try {
        loader.load();
    } catch (const ApplicationLoadError &error) {
        return error.what();
    }
    return "loaded";
}

// The entry point is a plain function pointer and cannot capture anything, so what it received is
// passed to the test through these globals.
std::vector<std::string> g_receivedArguments;
Engine *g_receivedEngine = nullptr;
int g_receivedArgc = -1;
bool g_argvNullTerminated = false;

int recordingEntry(Engine *engine, int argc, const char *const *argv)
{
    g_receivedEngine = engine;
    g_receivedArgc = argc;
    g_receivedArguments.clear();
    for (int i = 0; i < argc; ++i) {
        // Copies the text, so the test does not depend on how long the loader keeps argv alive
        // after the call.
        g_receivedArguments.emplace_back(argv[i]);
    }
    // As with main, the element after the last argument must be a null pointer, so code that walks
    // argv up to null works too.
    g_argvNullTerminated = argv[argc] == nullptr;
    // A value of its own, to show that call passes the entry point's result back.
    return 42;
}

} // namespace

TEST(ApplicationLoader, ReportsMissingUnloadableAndEntrylessLibraries)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ApplicationLoader loader(dir.path());
    // The path is put together from the directory alone; at this point nothing exists there.
    EXPECT_EQ(loader.libraryPath(), dir.filePath(QStringLiteral("data/app.so")));

    std::string error = loadError(loader);
    EXPECT_NE(error.find("Application library not found"), std::string::npos) << error;
    EXPECT_NE(error.find(dir.path().toStdString()), std::string::npos) << error;
    Engine engine;
    // run has to fail in the same way as load, before any application code is called.
    EXPECT_THROW(loader.run(&engine, {}), ApplicationLoadError);
    EXPECT_FALSE(loader.isLoaded());

    // A folder by that name is not a library either.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("data/app.so")));
    // The same loader is asked again after each change on disk, so a failed load must leave it
    // ready for another try.
    error = loadError(loader);
    EXPECT_NE(error.find("Application library not found"), std::string::npos) << error;
    // Frees the name for the plain file written next. rmdir removes only the last folder, so the
    // data folder that mkpath made stays, and writeFile needs it.
    ASSERT_TRUE(QDir(dir.path()).rmdir(QStringLiteral("data/app.so")));

    ASSERT_FALSE(writeFile(loader.libraryPath(), "not a shared library").isEmpty());
    error = loadError(loader);
    EXPECT_NE(error.find("Cannot load the application library"), std::string::npos) << error;
    EXPECT_FALSE(loader.isLoaded());

    // A real library without the entry point: the engine's own, linked into this test already.
    const QString engineLibrary = QCoreApplication::applicationDirPath() + QStringLiteral("/libtovra_engine.so");
    ASSERT_TRUE(QFile::exists(engineLibrary)) << engineLibrary.toStdString();
    ASSERT_TRUE(QFile::remove(loader.libraryPath()));
    // A link under the expected name lets the system load a valid library, so the attempt gets as
    // far as the search for the entry point.
    ASSERT_TRUE(QFile::link(engineLibrary, loader.libraryPath()));
    ApplicationLoader entryless(dir.path());
    error = loadError(entryless);
    EXPECT_NE(error.find("does not export tovra_app_main"), std::string::npos) << error;
    // A library that loads but lacks the entry point does not count as loaded.
    EXPECT_FALSE(entryless.isLoaded());
}

TEST(ApplicationLoader, PassesTheWordsAfterTheProgramNameAsUtf8)
{
    Engine engine;
    // The directory need not exist, because call is given the entry function directly and does not
    // touch the library path.
    ApplicationLoader loader(QStringLiteral("/nonexistent"));
    // Covers an option, text beyond ASCII, an empty word that must not be dropped, and a path
    // whose space must not split it in two.
    const QStringList words = {QStringLiteral("--debug"), QStringLiteral("Привет мир"), QString(),
                               QStringLiteral("C:\\Program Files\\Tovra")};
    EXPECT_EQ(loader.call(&recordingEntry, &engine, words), 42);
    EXPECT_EQ(g_receivedEngine, &engine);
    EXPECT_EQ(g_receivedArgc, 4);
    EXPECT_TRUE(g_argvNullTerminated);
    // The Cyrillic text is written out as its UTF-8 bytes, two for each letter, so the comparison
    // does not rest on the conversion being tested.
    const std::vector<std::string> expected = {"--debug", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 "
                                                          "\xd0\xbc\xd0\xb8\xd1\x80",
                                               "", "C:\\Program Files\\Tovra"};
    EXPECT_EQ(g_receivedArguments, expected);

    // Without words argc is 0, but argv must still point to an array that holds the closing null.
    EXPECT_EQ(loader.call(&recordingEntry, &engine, {}), 42);
    EXPECT_EQ(g_receivedArgc, 0);
    EXPECT_TRUE(g_argvNullTerminated);
}
