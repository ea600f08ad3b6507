/*
 * Replaces the accessible interface of chosen widgets, so that screen readers are told a role
 * which the widget's own class would not report. setAccessibleRole leaves the role on the widget
 * as a dynamic property; when Qt needs the widget's interface, roleFactory finds that property and
 * builds a RoleAccessible from it. The role is copied at that moment, so a later change of the
 * property does not reach an interface already built.
 */
#include "shared/widgets/accessible_role.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QTextDocumentFragment>
#include <QVariant>
#include <QWidget>

namespace tovra {

namespace {

const char *const kRoleProperty = "tovraAccessibleRole";

class RoleAccessible : public QAccessibleWidget {
public:
    RoleAccessible(QWidget *widget, AccessibleRole role)
        : QAccessibleWidget(widget, qtRole(role))
        , _role(role)
    {
    }

    // A name set on the widget wins; only without one is a label's text used, with its markup
    // stripped so that tags are not read aloud.
    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            if (const auto *label = qobject_cast<const QLabel *>(widget())) {
                const bool rich = label->textFormat() == Qt::RichText
                                  || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
                return rich ? QTextDocumentFragment::fromHtml(label->text()).toPlainText() : label->text();
            }
        }
        return QAccessibleWidget::text(kind);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        if (_role == AccessibleRole::hidden) {
            state.invisible = true;
        }
        return state;
    }

private:
    static QAccessible::Role qtRole(AccessibleRole role)
    {
        switch (role) {
        case AccessibleRole::heading: return QAccessible::Heading;
        case AccessibleRole::image: return QAccessible::Graphic;
        case AccessibleRole::hidden: return QAccessible::NoRole;
        }
        return QAccessible::NoRole;
    }

    AccessibleRole _role;
};

// Returning null, for an object that is no widget or lacks the property, makes Qt go on to the
// next factory.
QAccessibleInterface *roleFactory(const QString &, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget) {
        return nullptr;
    }
    const QVariant role = widget->property(kRoleProperty);
    if (!role.isValid()) {
        return nullptr;
    }
    return new RoleAccessible(widget, AccessibleRole(role.toInt()));
}

} // namespace

void setAccessibleRole(QWidget *widget, AccessibleRole role)
{
    // Factories installed later are asked first, so this one wins over the
    // toolkit's own for the widgets that carry the property, and only for them.
    static const bool installed = [] {
        QAccessible::installFactory(roleFactory);
        return true;
    }();
    Q_UNUSED(installed);
    widget->setProperty(kRoleProperty, int(role));
}

} // namespace tovra
