/*
 * Builds the trial question as an app dialog and turns the pressed button into a
 * TrialActivationChoice. The frame supplies the content widget and its body layout; the text and
 * three stacked buttons go into them, and each button closes the dialog with its own outcome. The
 * coroutine then waits for that outcome and hands it back without starting a trial or a purchase
 * itself. The signals are wired before the wait, since the code after it runs only once the dialog
 * has ended.
 */
#include "features/subscription/presentation/trial_activation_dialog.h"

#include "engine/ui/dialogs.h"
#include "features/subscription/presentation/plan_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tovra {

QCoro::Task<std::optional<TrialActivationChoice>> showTrialActivationDialog(QWidget *context,
                                                                            bool hasActiveSubscription, bool ru)
{
    // hasActiveSubscription changes only the title and the question; the buttons and their results
    // are the same in both cases.
    DialogFrame frame = makeDialogFrame(
        QStringLiteral("trial-dialog"), hasActiveSubscription ? screenText(ru, "Добавить пробные дни?", "Add trial days?")
                                                              : screenText(ru, "Активировать пробный период?", "Activate trial?"));
    QWidget *content = frame.content;
    frame.body->addWidget(plainLabel(hasActiveSubscription
                                         ? screenText(ru, "Добавить 7 пробных дней к подписке Premium?",
                                                     "Add 7 trial days to your Premium subscription?")
                                         : screenText(ru, "Попробуйте Premium бесплатно в течение 7 дней.",
                                                     "Try Premium free for 7 days."),
                                     content, QStringLiteral("trial-dialog-text")));
    // Three buttons do not fit one row of the narrow dialog: the choices stack, cancel last.
    auto *column = new QVBoxLayout;
    column->setSpacing(8);
    auto *activate = filledButton(screenText(ru, "Активировать", "Activate"), QStringLiteral("trial-dialog-activate"), content);
    auto *buy = outlinedButton(screenText(ru, "Купить подписку", "Buy subscription"), QStringLiteral("trial-dialog-buy"),
                               content);
    auto *cancel = textButton(screenText(ru, "Отмена", "Cancel"), QStringLiteral("trial-dialog-cancel"), content);
    column->addWidget(activate);
    column->addWidget(buy);
    column->addWidget(cancel);
    frame.body->addLayout(column);
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { closeAppDialog(content); });
    // The choice travels as an int, activate as 0 and buy as 1, and is cast back at the end.
    QObject::connect(buy, &QPushButton::clicked, content,
                     [content] { closeAppDialog(content, int(TrialActivationChoice::buy)); });
    QObject::connect(activate, &QPushButton::clicked, content,
                     [content] { closeAppDialog(content, int(TrialActivationChoice::activate)); });
    const std::optional<int> answer = co_await showAppDialogFor<int>(context, content);
    // Tests whether there is a value, not whether it is non-zero: Activate yields 0, which must
    // not count as a cancel.
    if (!answer) {
        co_return std::nullopt;
    }
    co_return static_cast<TrialActivationChoice>(*answer);
}

} // namespace tovra
