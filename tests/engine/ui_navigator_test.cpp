/*
 * Drives a Navigator through its route stack: push, pop, replacement, blocked back, wrapped
 * routes, dialogs, focus and teardown. The fixture pushes one root route before each test body, so
 * depths start at 1 and the root's own awaiter waits in rootResult. Results are awaited through
 * Captured objects, which fill on a later turn of the virtual clock. So the tests act on the
 * stack, check what must change at once, call settle() to run the due turns and the deferred
 * deletions, and only then look at results and deleted widgets.
 */
#include "engine/ui/dialogs.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "tests/engine/ui_test_support.h"

#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <functional>
#include <stdexcept>

using namespace tovra;
using namespace tovra::testing;

namespace {

// A route whose answer to the back question is switched by the test through a plain flag. It is
// the widget and the NavigatorRoute in one object, so the navigator can ask the very widget it was
// given.
class BusyRoute : public QWidget, public NavigatorRoute {
public:
    bool busy = false;
    bool canGoBack() const override { return !busy; }
};

class NavigatorTest : public UiKitTest {
protected:
    void SetUp() override
    {
        // The base installs the virtual clock as the process scheduler, so it runs before the
        // navigator exists and takes its first route.
        UiKitTest::SetUp();
        nav = new Navigator;
        root = new QWidget;
        rootResult = std::make_unique<Captured<QVariant>>(nav->push(root));
    }
    void TearDown() override
    {
        // Awaiters of a destroyed navigator complete on a later turn. The base teardown runs that
        // turn and then puts the old scheduler back, so the navigator has to go first.
        delete nav;
        UiKitTest::TearDown();
    }

    Navigator *nav = nullptr;
    QWidget *root = nullptr;
    std::unique_ptr<Captured<QVariant>> rootResult;
};

} // namespace

TEST_F(NavigatorTest, PopHandsTheResultOverOnALaterTurnThenDeletesTheRoute)
{
    QPointer<QWidget> route = new QWidget;
    Captured<QVariant> result(nav->push(route));
    EXPECT_EQ(nav->depth(), 2);
    EXPECT_EQ(nav->top(), route.data());
    // The fixture does not call show() on nav, so visibility is asked relative to nav instead of
    // with isVisible().
    EXPECT_TRUE(route->isVisibleTo(nav));
    EXPECT_FALSE(root->isVisibleTo(nav));

    ASSERT_TRUE(nav->pop(QVariant(42)));
    EXPECT_EQ(nav->top(), root);
    EXPECT_TRUE(root->isVisibleTo(nav));
    EXPECT_FALSE(result.done()) << "the awaiter resumes on a later turn, not inside pop";
    EXPECT_FALSE(MountedGuard(route).mounted()) << "a popped route counts as gone at once";
    // The route is off the stack but the object still exists: its deletion is deferred until
    // settle(). The QPointer turns null once that has happened.
    ASSERT_TRUE(route);

    settle();
    ASSERT_TRUE(result.done());
    EXPECT_EQ(result.value(), QVariant(42));
    EXPECT_FALSE(route) << "the popped route is deleted after its awaiter ran";
    EXPECT_FALSE(rootResult->done());
}

TEST_F(NavigatorTest, TypedPushGivesTheValueOnlyWhenItHasTheAskedType)
{
    struct Case {
        const char *name;
        QVariant popped;
        std::optional<bool> expected;
    };
    // QVariant can convert the string "true" to a bool, yet the last case expects nullopt: the
    // typed push goes by the stored type and does not convert.
    const Case cases[] = {
        {"true", QVariant(true), true},
        {"false", QVariant(false), false},
        {"no value", QVariant(), std::nullopt},
        {"another type", QVariant(QStringLiteral("true")), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Captured<std::optional<bool>> result(nav->push<bool>(new QWidget));
        nav->pop(c.popped);
        settle();
        ASSERT_TRUE(result.done());
        EXPECT_EQ(result.value(), c.expected);
    }
}

// Three ways back are tried with only the root on the stack: pop(), maybePop() and Escape. A
// refusal leaves no trace, so the depth stays 1 and the root's awaiter is still open after
// settle(); the QVariant(1) reached nobody.
TEST_F(NavigatorTest, TheLastRouteIsNeverPopped)
{
    EXPECT_FALSE(nav->canPop());
    EXPECT_FALSE(nav->pop(QVariant(1)));
    EXPECT_FALSE(nav->maybePop());
    QTest::keyClick(root, Qt::Key_Escape);
    EXPECT_EQ(nav->depth(), 1);
    EXPECT_EQ(nav->top(), root);
    settle();
    EXPECT_FALSE(rootResult->done());
}

TEST_F(NavigatorTest, PushReplacementGivesTheReplacedRouteItsResult)
{
    QPointer<QWidget> first = new QWidget;
    Captured<QVariant> firstResult(nav->push(first));
    auto *second = new QWidget;
    // The second argument is the result for first, the route being replaced, while the returned
    // task waits on second. The stack goes from root, first to root, second, so the depth stays 2.
    Captured<QVariant> secondResult(nav->pushReplacement(second, QStringLiteral("token")));

    EXPECT_EQ(nav->routes(), (QList<QWidget *>{root, second}));
    settle();
    ASSERT_TRUE(firstResult.done());
    EXPECT_EQ(firstResult.value(), QVariant(QStringLiteral("token")));
    EXPECT_FALSE(first);
    EXPECT_FALSE(secondResult.done());

    // Going back from the replacement lands on the route below the replaced one.
    EXPECT_TRUE(nav->maybePop());
    EXPECT_EQ(nav->top(), root);
}

TEST_F(NavigatorTest, PushAndRemoveAllCompletesEveryRemovedAwaiterWithNothing)
{
    QPointer<QWidget> a = new QWidget;
    QPointer<QWidget> b = new QWidget;
    Captured<QVariant> aResult(nav->push(a));
    Captured<QVariant> bResult(nav->push(b));
    auto *only = new QWidget;
    // The stack goes from root, a, b to only. The fixture's root is removed as well, which is why
    // rootResult is among the awaiters checked below.
    Captured<QVariant> onlyResult(nav->pushAndRemoveAll(only));

    EXPECT_EQ(nav->routes(), (QList<QWidget *>{only}));
    EXPECT_FALSE(nav->canPop());
    settle();
    for (const Captured<QVariant> *r : {rootResult.get(), &aResult, &bResult}) {
        ASSERT_TRUE(r->done());
        // Completing with nothing still counts as done: Captured then holds an invalid QVariant,
        // which differs from an awaiter that never resumed.
        EXPECT_FALSE(r->value().isValid());
    }
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
    EXPECT_FALSE(onlyResult.done());
    EXPECT_FALSE(nav->maybePop()) << "nothing to go back to after the stack was replaced";
}

TEST_F(NavigatorTest, BackIsRefusedWhileTheTopRouteBlocksIt)
{
    struct Case {
        const char *name;
        std::function<QWidget *()> make;
        std::function<void(QWidget *, bool)> setBlocked;
    };
    // A route can block the back action by overriding canGoBack() or, as a plain widget, by
    // carrying a property. Each case has a factory because its route is popped at the end of the
    // pass.
    const Case cases[] = {
        {"mixin", [] { return new BusyRoute; },
         [](QWidget *w, bool blocked) { static_cast<BusyRoute *>(w)->busy = blocked; }},
        {"property", [] { return new QWidget; },
         [](QWidget *w, bool blocked) { w->setProperty(kBlockBackProperty, blocked); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget *route = c.make();
        auto *field = new QLineEdit(route);
        Captured<QVariant> result(nav->push(route));

        // Both maybePop() and Escape are refused while the block is on. The same key in the same
        // field then pops the route once the block is off, which shows that the block stopped it
        // and not a lost key event.
        c.setBlocked(route, true);
        EXPECT_FALSE(nav->isBackAllowed());
        EXPECT_FALSE(nav->maybePop());
        QTest::keyClick(field, Qt::Key_Escape);
        EXPECT_EQ(nav->top(), route);

        c.setBlocked(route, false);
        // Escape typed into a field of the route reaches the navigator.
        QTest::keyClick(field, Qt::Key_Escape);
        EXPECT_EQ(nav->top(), root);
        settle();
        ASSERT_TRUE(result.done());
        EXPECT_FALSE(result.value().isValid());
    }
}

TEST_F(NavigatorTest, RouteWrapperFramesEveryRouteAndLookupsSeeThroughIt)
{
    // Adding the route to the layout makes the frame its parent, so the chain upwards is inner,
    // route, frame, nav. The calls below still take and return the route itself, never the frame.
    nav->setRouteWrapper([](QWidget *route) {
        auto *frame = new QWidget;
        frame->setObjectName(QStringLiteral("frame"));
        auto *layout = new QVBoxLayout(frame);
        layout->addWidget(route);
        return frame;
    });
    auto *route = new QWidget;
    auto *inner = new QLineEdit(route);
    Captured<QVariant> result(nav->push(route));

    QPointer<QWidget> frame = route->parentWidget();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->objectName(), QStringLiteral("frame"));
    EXPECT_EQ(frame->parentWidget(), nav);
    EXPECT_EQ(nav->top(), route);
    EXPECT_EQ(Navigator::of(inner), nav);
    EXPECT_EQ(nav->routeContaining(inner), route);
    EXPECT_TRUE(nav->popRoute(route, QVariant(3)));
    settle();
    ASSERT_TRUE(result.done());
    EXPECT_EQ(result.value(), QVariant(3));
    EXPECT_FALSE(frame) << "the frame goes together with its route";
}

TEST_F(NavigatorTest, ARouteCanCloseItselfUnderAnotherRoute)
{
    auto *middle = new QWidget;
    auto *topRoute = new QWidget;
    Captured<QVariant> middleResult(nav->push(middle));
    Captured<QVariant> topResult(nav->push(topRoute));

    // The route is taken out from under the top one: root, middle, topRoute becomes root,
    // topRoute. Results stay tied to their routes, so 7 goes to middle's awaiter while topRoute's
    // stays open.
    EXPECT_TRUE(nav->popRoute(middle, QVariant(7)));
    EXPECT_EQ(nav->routes(), (QList<QWidget *>{root, topRoute}));
    EXPECT_EQ(nav->top(), topRoute);
    settle();
    ASSERT_TRUE(middleResult.done());
    EXPECT_EQ(middleResult.value(), QVariant(7));
    EXPECT_FALSE(topResult.done());
    EXPECT_FALSE(nav->popRoute(middle)) << "already gone";
}

TEST_F(NavigatorTest, ARouteDeletedFromOutsideLeavesTheStackWithNothing)
{
    auto *route = new QWidget;
    Captured<QVariant> result(nav->push(route));
    // A plain delete goes round the pop calls. The stack must drop the dead pointer at once,
    // before any turn runs, and the awaiter must still be completed instead of waiting forever.
    delete route;
    EXPECT_EQ(nav->routes(), (QList<QWidget *>{root}));
    settle();
    ASSERT_TRUE(result.done());
    EXPECT_FALSE(result.value().isValid());
}

TEST_F(NavigatorTest, PushingANullOrStackedRouteIsRefused)
{
    // Nothing awaits the returned task, so the exception has to leave push() itself. Thrown inside
    // a QCoro coroutine it would be stored in the task and not seen here.
    EXPECT_THROW((void)nav->push(nullptr), std::invalid_argument);
    EXPECT_THROW((void)nav->push(root), std::invalid_argument);
    EXPECT_EQ(nav->depth(), 1);
}

TEST_F(NavigatorTest, TheBackActionClosesAnOpenDialogBeforeAnyRoute)
{
    auto *second = new QWidget;
    Captured<QVariant> pushed(nav->push(second));

    Captured<QVariant> fixedDialog(showAppDialog(second, new QWidget, /*barrierDismissible=*/false));
    EXPECT_FALSE(nav->maybePop()) << "a dialog that cannot be dismissed keeps the back action";
    EXPECT_EQ(nav->depth(), 2);

    Captured<QVariant> dismissible(showAppDialog(second, new QWidget, true));
    // True with the depth still at 2 means that the newest dialog was closed and no route. The
    // fixed dialog below it and the pushed route keep waiting.
    EXPECT_TRUE(nav->maybePop());
    EXPECT_EQ(nav->depth(), 2);
    settle();
    ASSERT_TRUE(dismissible.done());
    EXPECT_FALSE(dismissible.value().isValid());
    EXPECT_FALSE(fixedDialog.done());
    EXPECT_FALSE(pushed.done());
}

TEST_F(NavigatorTest, AScreenWaitingOnAChildDropsTheResultWhenItWasRemovedMeanwhile)
{
    struct Log {
        bool resumed = false;
        bool touched = false;
    };
    auto log = std::make_shared<Log>();
    // The screen pattern: after the wait, check the guard before touching anything.
    auto screenFlow = [](Navigator *navigator, QWidget *screen, std::shared_ptr<Log> out) -> QCoro::Task<void> {
        // The guard is made before the wait, while the screen is still on the stack; afterwards
        // the raw pointer alone could not tell whether the screen is gone.
        MountedGuard guard(screen);
        co_await navigator->push(new QWidget);
        out->resumed = true;
        if (!guard.mounted()) {
            co_return;
        }
        out->touched = true;
    };
    auto *screen = new QWidget;
    Captured<QVariant> pushed(nav->push(screen));
    // A QCoro task starts running when it is called, so the child is already pushed on return:
    // root, screen and child make depth 3.
    auto flow = screenFlow(nav, screen, log);
    ASSERT_EQ(nav->depth(), 3);

    // Removing the child completes the wait inside screenFlow. The coroutine therefore resumes,
    // finds its screen unmounted and returns before it sets touched.
    Captured<QVariant> replaced(nav->pushAndRemoveAll(new QWidget));
    settle();
    EXPECT_TRUE(log->resumed);
    EXPECT_FALSE(log->touched);
}

TEST_F(NavigatorTest, DestroyingTheNavigatorCompletesEveryAwaiterWithNothing)
{
    auto *inner = new Navigator;
    Captured<QVariant> a(inner->push(new QWidget));
    Captured<QVariant> b(inner->push(new QWidget));
    delete inner;
    // Even the destructor does not resume awaiters directly; they need a turn of the scheduler,
    // which must therefore outlive the navigator.
    EXPECT_FALSE(a.done());
    settle();
    ASSERT_TRUE(a.done() && b.done());
    EXPECT_FALSE(a.value().isValid());
    EXPECT_FALSE(b.value().isValid());
}

TEST_F(NavigatorTest, OfFindsTheNearestAndRootOfTheOutermostNavigator)
{
    auto *nested = new Navigator;
    Captured<QVariant> nestedPush(nav->push(nested));
    auto *leaf = new QWidget;
    // The nested navigator is itself a route of nav, so leaf has two navigators above it: of()
    // stops at the first, rootOf() goes on to the last.
    Captured<QVariant> leafPush(nested->push(leaf));
    EXPECT_EQ(Navigator::of(leaf), nested);
    EXPECT_EQ(Navigator::rootOf(leaf), nav);
    QWidget outside;
    EXPECT_EQ(Navigator::of(&outside), nullptr);
}

TEST_F(NavigatorTest, AScreenClosesItsOwnRouteFromAControlInsideIt)
{
    auto *screen = new QWidget;
    auto *backButton = new QWidget(screen);
    auto *cover = new QWidget;
    Captured<QVariant> screenResult(nav->push(screen));
    Captured<QVariant> coverResult(nav->push(cover));

    // The button is no route itself; the call finds the route that contains it. That is screen,
    // although cover lies on top.
    EXPECT_TRUE(Navigator::closeRouteOf(backButton, QVariant(true)));
    EXPECT_EQ(nav->routes(), (QList<QWidget *>{root, cover})) << "the route above stays";
    settle();
    ASSERT_TRUE(screenResult.done());
    EXPECT_EQ(screenResult.value(), QVariant(true));

    QWidget outside;
    EXPECT_FALSE(Navigator::closeRouteOf(&outside));
}

TEST_F(NavigatorTest, KeyboardFocusFollowsTheTopRoute)
{
    auto *route = new QWidget;
    Captured<QVariant> result(nav->push(route));
    // The window's own focusWidget() is used because it is kept even while the window is not
    // active, unlike the application-wide focus.
    EXPECT_EQ(nav->window()->focusWidget(), route);
    // So Escape reaches the navigator even when no field of the route was focused.
    QTest::keyClick(nav->window()->focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(nav->top(), root);
    EXPECT_EQ(nav->window()->focusWidget(), root);
}

TEST_F(NavigatorTest, ANavigatorInAHiddenPartOfTheWindowLeavesTheFocusAlone)
{
    QWidget window;
    auto *field = new QLineEdit(&window);
    auto *hiddenTab = new Navigator(&window);
    // The navigator in the test above is not shown either and still moves the focus. Here it is an
    // explicitly hidden child of a larger window, and neither its first push nor the one covering
    // it may take the focus from field.
    hiddenTab->hide();
    field->setFocus();
    ASSERT_EQ(window.focusWidget(), field);
    Captured<QVariant> first(hiddenTab->push(new QWidget));
    Captured<QVariant> second(hiddenTab->push(new QWidget));
    EXPECT_EQ(window.focusWidget(), field);
}
