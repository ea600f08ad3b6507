/*
 * Exercises dialogs drawn as an overlay inside the window of the widget they are shown from.
 * showAppDialog takes that host widget, the content and whether the user may dismiss it, and its
 * result is kept in a Captured. Closing has two stages: the overlay stops being current at once,
 * while the result arrives and the content is deleted by the time settle() returns. Checks placed
 * before and after settle() depend on that order.
 */
#include "engine/ui/dialogs.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/theme_roles.h"
#include "tests/engine/ui_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <stdexcept>

using namespace tovra;
using namespace tovra::testing;

namespace {

// The window holds a child screen that fills it. Tests pass the screen as host, which shows that
// the overlay attaches to the window and not to the widget it was given.
class DialogTest : public UiKitTest {
protected:
    void SetUp() override
    {
        UiKitTest::SetUp();
        window = new QWidget;
        window->resize(390, 860);
        screen = new QWidget(window);
        screen->setGeometry(window->rect());
        window->show();
    }
    void TearDown() override
    {
        // A dialog left open by a test, as after the press that ends on the scrim, goes with the
        // window.
        delete window;
        UiKitTest::TearDown();
    }

    // A confirmation with two answer buttons, as screens build them.
    static QWidget *confirmation(QPushButton **yes = nullptr)
    {
        auto *content = new QWidget;
        auto *layout = new QVBoxLayout(content);
        layout->addWidget(new QLabel(QStringLiteral("Clear selected apps?")));
        auto *no = new QPushButton(QStringLiteral("Cancel"));
        auto *ok = new QPushButton(QStringLiteral("Clear"));
        layout->addWidget(no);
        layout->addWidget(ok);
        // Each button passes itself to closeAppDialog, which finds the dialog around it. The
        // button is also the context object, so the connection ends when it is deleted. Here false
        // is a real answer, unlike a dismissal, which carries no value.
        QObject::connect(no, &QPushButton::clicked, no, [no] { closeAppDialog(no, false); });
        QObject::connect(ok, &QPushButton::clicked, ok, [ok] { closeAppDialog(ok, true); });
        if (yes) {
            *yes = ok;
        }
        return content;
    }

    QWidget *window = nullptr;
    QWidget *screen = nullptr;
};

} // namespace

TEST_F(DialogTest, IsDrawnInsideTheWindowAndGivesTheValueItIsClosedWith)
{
    QPushButton *yes = nullptr;
    QPointer<QWidget> content = confirmation(&yes);
    // The optional keeps "no answer" distinct from an answer of false.
    Captured<std::optional<bool>> answer(showAppDialogFor<bool>(screen, content));

    AppDialogOverlay *dialog = currentAppDialog(screen);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->isWindow()) << "a child of the window, not a window of its own";
    EXPECT_EQ(dialog->parentWidget(), window);
    EXPECT_EQ(dialog->geometry(), window->rect());
    const QRect card = dialog->panel()->geometry();
    EXPECT_TRUE(window->rect().contains(card));
    // Centres are whole pixels, so a card whose width differs in parity from the window's can be
    // off by one.
    EXPECT_NEAR(card.center().x(), window->rect().center().x(), 1);
    // The inset applies on both sides, hence twice.
    EXPECT_LE(card.width(), 390 - 2 * AppDialogOverlay::kHorizontalInset);
    EXPECT_TRUE(dialog->isAncestorOf(content));

    QTest::mouseClick(yes, Qt::LeftButton);
    EXPECT_EQ(currentAppDialog(screen), nullptr) << "hidden at once";
    // The content counts as unmounted from the moment of closing, even though its deletion comes
    // later.
    EXPECT_FALSE(MountedGuard(content).mounted());
    EXPECT_FALSE(answer.done());
    // This call uses a button inside the closed dialog, so it has to come before settle(), which
    // deletes the content.
    EXPECT_FALSE(closeAppDialog(yes, false)) << "the first answer stands";
    settle();
    ASSERT_TRUE(answer.done());
    EXPECT_EQ(answer.value(), std::optional<bool>(true));
    EXPECT_FALSE(content) << "the content is deleted with the dialog";
}

TEST_F(DialogTest, BarrierTapAndEscapeDismissOnlyADismissibleDialog)
{
    struct Case {
        const char *name;
        bool dismissible;
        bool useEscape;
        bool onCard;
        bool closes;
    };
    const Case cases[] = {
        {"tap on scrim", true, false, false, true},
        {"tap on scrim, not dismissible", false, false, false, false},
        {"tap on the card", true, false, true, false},
        {"escape", true, true, false, true},
        {"escape, not dismissible", false, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *content = confirmation();
        Captured<QVariant> result(showAppDialog(screen, content, c.dismissible));
        AppDialogOverlay *dialog = currentAppDialog(screen);
        ASSERT_NE(dialog, nullptr);
        if (c.useEscape) {
            // The key goes to the focused widget when there is one, as real typing would, and has
            // to take effect from there. The dialog is the fallback when nothing has focus.
            QTest::keyClick(window->focusWidget() ? window->focusWidget() : dialog, Qt::Key_Escape);
        } else {
            const QRect card = dialog->panel()->geometry();
            // The panel's geometry is in the overlay's coordinates, the same ones the click uses.
            // Four pixels in from the card's corner is on the card, and (5, 5) is on the scrim
            // near the window's corner.
            const QPoint at = c.onCard ? card.topLeft() + QPoint(4, 4) : QPoint(5, 5);
            QTest::mouseClick(dialog, Qt::LeftButton, Qt::NoModifier, at);
        }
        settle();
        EXPECT_EQ(result.done(), c.closes);
        if (c.closes) {
            // Dismissal completes the result with an invalid QVariant.
            EXPECT_FALSE(result.value().isValid());
        } else {
            EXPECT_EQ(currentAppDialog(screen), dialog);
            // A dialog that ignored the input must still accept an answer from code, even when it
            // is not dismissible. Closing it also clears the screen for the next row.
            closeAppDialog(content, QStringLiteral("done"));
            settle();
            ASSERT_TRUE(result.done());
            EXPECT_EQ(result.value(), QVariant(QStringLiteral("done")));
        }
    }
}

// Both ends of a tap have to be on the scrim. Judging by the release position alone would close
// this dialog.
TEST_F(DialogTest, APressThatStartsOnTheCardAndEndsOnTheScrimIsNoTap)
{
    Captured<QVariant> result(showAppDialog(screen, confirmation(), true));
    AppDialogOverlay *dialog = currentAppDialog(screen);
    const QPoint inside = dialog->panel()->geometry().center();
    QTest::mousePress(dialog, Qt::LeftButton, Qt::NoModifier, inside);
    QTest::mouseRelease(dialog, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    settle();
    EXPECT_FALSE(result.done());
    EXPECT_EQ(currentAppDialog(screen), dialog);
}

TEST_F(DialogTest, KeyboardFocusStaysInsideTheDialog)
{
    auto *behind = new QLineEdit(screen);
    behind->show();
    behind->setFocus();
    // The later check that focus returns means something only if this field had it first.
    // QWidget::focusWidget() reports the window's own focus child, so the test does not depend on
    // the window being active.
    ASSERT_EQ(window->focusWidget(), behind);
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    auto *first = new QLineEdit;
    auto *second = new QLineEdit;
    layout->addWidget(first);
    layout->addWidget(second);
    Captured<QVariant> result(showAppDialog(screen, content, true));

    // Opening the dialog moves focus to the first field without any call from the test.
    EXPECT_EQ(window->focusWidget(), first);
    QTest::keyClick(first, Qt::Key_Tab);
    EXPECT_EQ(window->focusWidget(), second);
    QTest::keyClick(second, Qt::Key_Tab);
    EXPECT_EQ(window->focusWidget(), first) << "Tab wraps around instead of reaching the screen behind";

    // There is no settle() before the next check, so focus has to return as part of closing, not
    // with the later deletion.
    QTest::keyClick(first, Qt::Key_Escape);
    EXPECT_EQ(window->focusWidget(), behind) << "focus returns to where it was";
}

// Even a dialog the user cannot dismiss must complete its result when its window is deleted, so a
// caller is not left waiting. It then carries no value.
TEST_F(DialogTest, FollowsTheWindowSizeAndEndsWithNothingWhenTheWindowGoes)
{
    Captured<QVariant> result(showAppDialog(screen, confirmation(), false));
    AppDialogOverlay *dialog = currentAppDialog(screen);
    window->resize(500, 700);
    EXPECT_EQ(dialog->geometry(), QRect(0, 0, 500, 700));
    EXPECT_TRUE(dialog->rect().contains(dialog->panel()->geometry()));

    delete window;
    // Clearing the pointer keeps TearDown from deleting the window a second time, as deleting null
    // does nothing.
    window = nullptr;
    settle();
    ASSERT_TRUE(result.done());
    EXPECT_FALSE(result.value().isValid());
}

TEST_F(DialogTest, StackedDialogsCloseTopFirst)
{
    auto *lower = confirmation();
    auto *upper = confirmation();
    Captured<QVariant> lowerResult(showAppDialog(screen, lower, true));
    AppDialogOverlay *lowerDialog = currentAppDialog(screen);
    Captured<QVariant> upperResult(showAppDialog(screen, upper, true));
    // The lookup returns the topmost dialog, so it must change once the second one opens.
    EXPECT_NE(currentAppDialog(screen), lowerDialog);

    // Escape follows the window's focus, which the upper dialog took on opening, so just that one
    // closes and the lower becomes current again.
    QTest::keyClick(window->focusWidget(), Qt::Key_Escape);
    settle();
    EXPECT_TRUE(upperResult.done());
    EXPECT_FALSE(lowerResult.done());
    EXPECT_EQ(currentAppDialog(screen), lowerDialog);
}

TEST_F(DialogTest, NeedsAHostAndContent)
{
    // This content lives on the stack, so the call must throw before a dialog takes it over and
    // later deletes it.
    QWidget orphan;
    EXPECT_THROW((void)showAppDialog(nullptr, &orphan, true), std::invalid_argument);
    EXPECT_THROW((void)showAppDialog(screen, nullptr, true), std::invalid_argument);
    // Closing from a widget outside a dialog is reported by the return value, not by an exception.
    EXPECT_FALSE(closeAppDialog(screen, true)) << "not inside a dialog";
}

TEST_F(DialogTest, ThePanelTakesTheCurrentThemeRolesAndFollowsAChange)
{
    // The roles are shared by the whole process, so they are saved here and put back at the end to
    // keep later tests unaffected. The checks between are EXPECT, which lets the restoring line
    // run even after a failure.
    const ThemeRoles before = currentThemeRoles();
    auto *label = new QLabel(QStringLiteral("Only the current mode will be cleared."));
    Captured<QVariant> result(showAppDialog(screen, label, true));
    // The test sets no palette on the label, so this colour has to come from the dialog.
    EXPECT_EQ(label->palette().color(QPalette::WindowText), before.onSurface);

    ThemeRoles other = ThemeRoles::light();
    other.onSurface = QColor(0x10, 0x20, 0x30);
    setCurrentThemeRoles(other);
    // The open dialog must recolour its content during the call that changes the roles, since
    // nothing is settled in between.
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0x10, 0x20, 0x30));
    setCurrentThemeRoles(before);
}
