/*
 * Builds the parts that the account screens are assembled from: the page, text fields, buttons,
 * error box and progress circle. A screen calls AuthPage::fill() on itself and then adds its own
 * widgets to the page's body layout. The widgets keep only what they display: the screen pushes
 * labels, busy state, errors and visibility in through setters, and a press on the eye is merely
 * reported by a signal. Nothing changes on such a press until the screen calls setShown().
 */
#include "features/auth/presentation/auth_form_widgets.h"

#include "app/app_strings.h"
#include "app/theme/app_theme.h"
#include "shared/widgets/app_logo_header.h"
#include "shared/widgets/app_phone_frame.h"
#include "shared/widgets/themed_style.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tovra {

namespace {

// The eye of a password field; `crossed` is the "hide" eye.
QIcon eyeIcon(bool crossed, const QColor &color)
{
    // The lids are two curves from x 5 to x 43. Their control points at y 4 and y 44 pull them
    // only halfway, so the eye reaches from y 14 to y 34 on the 48 x 48 canvas.
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    QPainterPath outline;
    outline.moveTo(5, 24);
    outline.quadTo(24, 4, 43, 24);
    outline.quadTo(24, 44, 5, 24);
    painter.drawPath(outline);
    painter.setBrush(color);
    painter.drawEllipse(QPointF(24, 24), 5.5, 5.5);
    if (crossed) {
        painter.drawLine(QPointF(9, 39), QPointF(39, 9));
    }
    // Painting has to end before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

} // namespace

void clearFocusWithin(QWidget *screen)
{
    // The window remembers its focus widget even while it is inactive, so this also works when
    // another window is in front.
    QWidget *focused = screen->window() ? screen->window()->focusWidget() : nullptr;
    // Focus held elsewhere in the same window is left alone.
    if (focused && (focused == screen || screen->isAncestorOf(focused))) {
        focused->clearFocus();
    }
}

// ---------------------------------------------------------------------------

AuthPage *AuthPage::fill(QWidget *screen)
{
    // Gives `screen` a layout of its own, so call it once, on a widget that has no layout yet.
    auto *page = new AuthPage(screen);
    auto *outer = new QVBoxLayout(screen);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    return page;
}

AuthPage::AuthPage(QWidget *parent)
    : QWidget(parent)
{
    setAutoFillBackground(true);
    // Created without a parent; the phone frame receives it at the end, when its content is
    // complete.
    auto *column = new QWidget;
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(20, 16, 20, 0);
    columnLayout->setSpacing(16);
    auto *logo = new AppLogoHeader(column);
    logo->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    columnLayout->addWidget(logo);

    _scroll = new QScrollArea(column);
    _scroll->setObjectName(QStringLiteral("authScroll"));
    _scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so long labels wrap instead of running past the
    // edge, where no horizontal scroll bar would reach them.
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    // Installed on `content`, which makes body()->parentWidget() the right parent for whatever a
    // screen adds.
    _body = new QVBoxLayout(content);
    _body->setContentsMargins(0, 0, 0, 16);
    _body->setSpacing(12);
    // The layout must already be set here: a scroll area does not show a widget whose layout is
    // added later.
    _scroll->setWidget(content);
    // The stretch gives the scroll area all the height left below the logo, whose vertical size is
    // fixed.
    columnLayout->addWidget(_scroll, 1);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new AppPhoneFrame(column, this));
}

QLabel *AuthPage::makeTitle(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QStringLiteral("authTitle"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    setThemedStyleSheet(label, [] {
        return QStringLiteral("font-size: 26px; font-weight: 700; color: %1;").arg(cssColor(activeAppTheme().bodyLarge));
    });
    return label;
}

QLabel *AuthPage::makeSubtitle(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QStringLiteral("authSubtitle"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setProperty("tovraRole", QStringLiteral("bodyMedium"));
    return label;
}

// ---------------------------------------------------------------------------

AuthProgressCircle::AuthProgressCircle(int size, QWidget *parent)
    : QWidget(parent)
    , _size(size)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// The ticker runs only between show and hide, so a hidden circle causes no repaints. Each 50 ms
// tick adds 18 degrees: 20 ticks, or one second, make a full turn.
void AuthProgressCircle::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!_ticker.isActive()) {
        // The callback holds a guarded pointer, so a tick that arrives after the circle is deleted
        // does nothing.
        QPointer<AuthProgressCircle> self(this);
        _ticker = Scheduler::instance().periodic(Milliseconds(50), [self] {
            if (self) {
                self->_angle = (self->_angle + 18) % 360;
                self->update();
            }
        });
    }
}

void AuthProgressCircle::hideEvent(QHideEvent *event)
{
    _ticker.cancel();
    QWidget::hideEvent(event);
}

void AuthProgressCircle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A ninth of the size, but at least 2 pixels: size 20 gives about 2.2, and anything up to 18
    // gives 2.
    const qreal stroke = std::max<qreal>(2.0, _size / 9.0);
    QPen pen(activeAppTheme().primary, stroke, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // A pen is centred on its path, so the box is inset by half the stroke to keep the arc's outer
    // edge inside the widget.
    const QRectF box(stroke / 2, stroke / 2, _size - stroke, _size - stroke);
    // Qt counts arcs in sixteenths of a degree, counter-clockwise. The minus sign makes the arc
    // turn clockwise, and 270 degrees leaves a quarter open.
    painter.drawArc(box, -_angle * 16, 270 * 16);
}

// ---------------------------------------------------------------------------

AuthBusyButton::AuthBusyButton(QWidget *parent)
    : QPushButton(parent)
    , _progress(new AuthProgressCircle(20, this))
{
    setMinimumHeight(48);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QFont bold = font();
    bold.setBold(true);
    setFont(bold);
    _progress->hide();
}

void AuthBusyButton::setLabel(const QString &label)
{
    // Kept even while busy, when the button shows no text; setBusy(false) then brings the latest
    // label back.
    _label = label;
    if (!_busy) {
        setText(label);
    }
}

// Can be repeated with the same value, which screens do whenever they render.
void AuthBusyButton::setBusy(bool busy)
{
    _busy = busy;
    setEnabled(!busy);
    setText(busy ? QString() : _label);
    _progress->setVisible(busy);
    // The circle is in no layout, so it is centred by hand. On a 300 x 48 button the 20-pixel
    // circle lands at (140, 14).
    _progress->move((width() - _progress->width()) / 2, (height() - _progress->height()) / 2);
}

void AuthBusyButton::resizeEvent(QResizeEvent *event)
{
    QPushButton::resizeEvent(event);
    _progress->move((width() - _progress->width()) / 2, (height() - _progress->height()) / 2);
}

// ---------------------------------------------------------------------------

AuthTextField::AuthTextField(const QString &key, bool masked, QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    _caption = new QLabel(this);
    _caption->setTextFormat(Qt::PlainText);
    _caption->setProperty("tovraRole", QStringLiteral("fieldLabel"));
    _edit = new QLineEdit(this);
    _edit->setObjectName(key);
    _edit->setMinimumHeight(44);
    _caption->setBuddy(_edit);
    column->addWidget(_caption);
    column->addWidget(_edit);
    if (masked) {
        // The platform's own password character differs between styles; the field masks with "•".
        _edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
        // The icon is empty only until setShown() below draws the real one.
        _eye = _edit->addAction(QIcon(), QLineEdit::TrailingPosition);
        _eye->setObjectName(key + QStringLiteral("-eye"));
        connect(_eye, &QAction::triggered, this, &AuthTextField::eyeToggled);
        // Must follow the creation of `_eye`, because setShown() returns early without it and the
        // text would stay readable.
        setShown(false);
    }
}

void AuthTextField::setLabel(const QString &label)
{
    _caption->setText(label);
    _edit->setAccessibleName(label);
}

void AuthTextField::setShown(bool shown)
{
    if (!_eye) {
        return;
    }
    _edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    // Drawn anew on each call in the current theme's colour, so calling this again with the same
    // value also recolours the eye.
    _eye->setIcon(eyeIcon(shown, activeAppTheme().textFieldLabel));
    _eye->setProperty("tovra_eyeIcon", shown ? QStringLiteral("hide") : QStringLiteral("show"));
}

void AuthTextField::setBusy(bool busy)
{
    _edit->setEnabled(!busy);
    if (_eye) {
        _eye->setEnabled(!busy);
    }
}

// ---------------------------------------------------------------------------

AuthErrorBox::AuthErrorBox(QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("authErrorBox"));
    setAttribute(Qt::WA_StyledBackground);
    setThemedStyleSheet(this, [] {
        const AppTheme &theme = activeAppTheme();
        // A QLabel is itself a QFrame, so the first rule would give the inner label a border and
        // background too; the second rule takes them off again.
        return QStringLiteral("QFrame { background-color: %1; border: 1px solid %2; border-radius: 16px; }"
                              " QLabel { border: none; background: transparent; color: %3; }")
            .arg(cssColor(theme.errorBoxBackground), cssColor(theme.errorBoxBorder), cssColor(theme.errorBoxText));
    });
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    _label = new QLabel(this);
    _label->setTextFormat(Qt::PlainText);
    _label->setWordWrap(true);
    _label->setAlignment(Qt::AlignCenter);
    layout->addWidget(_label);
    hide();
}

void AuthErrorBox::setError(const std::optional<QString> &text)
{
    _label->setText(text.value_or(QString()));
    // Visibility depends on whether there is a value, not on its length: an empty string still
    // shows the box, and only std::nullopt hides it.
    setVisible(text.has_value());
}

QString AuthErrorBox::text() const
{
    // isHidden() tells whether the box itself was hidden, so the text is reported even while the
    // surrounding screen is not on display.
    return isHidden() ? QString() : _label->text();
}

QPushButton *makeAuthTextButton(QWidget *parent, const QString &key)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(key);
    button->setProperty("tovraRole", QStringLiteral("text"));
    button->setCursor(Qt::PointingHandCursor);
    // The theme's text buttons look the same when disabled; a waiting resend must not look pressable.
    setThemedStyleSheet(button, [] {
        // Covers the disabled state only; the enabled look is not touched by this rule.
        return QStringLiteral("QPushButton:disabled { color: %1; }").arg(cssColor(activeAppTheme().textFieldLabel));
    });
    return button;
}

QPushButton *makeAuthOutlinedButton(QWidget *parent, const QString &key)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(key);
    button->setProperty("tovraRole", QStringLiteral("outlined"));
    button->setMinimumHeight(48);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return button;
}

} // namespace tovra
