#pragma once

#include "engine/async/scheduler.h"

#include <QFrame>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace tovra {

// Takes the keyboard focus away from whatever inside `screen` holds it.
void clearFocusWithin(QWidget *screen);

// The page every account screen stands on: the logo card, below it a scrolling
// column, both inside the phone-width frame.
class AuthPage : public QWidget {
    Q_OBJECT
public:
    explicit AuthPage(QWidget *parent = nullptr);
    // A page that fills `screen` edge to edge.
    static AuthPage *fill(QWidget *screen);
    // Where the screen puts its content, top to bottom.
    QVBoxLayout *body() const { return _body; }
    QScrollArea *scrollArea() const { return _scroll; }

    // The bold title (26) and the secondary subtitle.
    static QLabel *makeTitle(QWidget *parent);
    static QLabel *makeSubtitle(QWidget *parent);

private:
    QScrollArea *_scroll;
    QVBoxLayout *_body;
};

// A spinning progress circle.
class AuthProgressCircle : public QWidget {
    Q_OBJECT
public:
    explicit AuthProgressCircle(int size, QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(_size, _size); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int _size;
    int _angle = 0;
    Timer _ticker;
};

// A full-width filled button whose label gives way to a 20 x 20 progress circle
// while busy (it is disabled then).
class AuthBusyButton : public QPushButton {
    Q_OBJECT
public:
    explicit AuthBusyButton(QWidget *parent = nullptr);
    void setLabel(const QString &label);
    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    AuthProgressCircle *progress() const { return _progress; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QString _label;
    bool _busy = false;
    AuthProgressCircle *_progress;
};

// An outlined text field with its label above it; a masked field gets an eye
// button at its end that shows or hides the text.
class AuthTextField : public QWidget {
    Q_OBJECT
public:
    // `key` becomes the line edit's objectName.
    AuthTextField(const QString &key, bool masked, QWidget *parent = nullptr);

    QLineEdit *edit() const { return _edit; }
    QLabel *caption() const { return _caption; }
    // The eye button (nullptr for a field that is not masked).
    QAction *eye() const { return _eye; }

    void setLabel(const QString &label);
    // Masked with "•" unless shown; the eye shows "hide" while shown and "show" while masked.
    void setShown(bool shown);
    // Busy disables the field and its eye.
    void setBusy(bool busy);

signals:
    void eyeToggled();

private:
    QLabel *_caption;
    QLineEdit *_edit;
    QAction *_eye = nullptr;
};

// The full-width rounded error box with the text centred in red; hidden while
// there is no text. The text is always shown as plain text.
class AuthErrorBox : public QFrame {
    Q_OBJECT
public:
    explicit AuthErrorBox(QWidget *parent = nullptr);
    void setError(const std::optional<QString> &text);
    QString text() const;
    QLabel *label() const { return _label; }

private:
    QLabel *_label;
};

// A plain button with the theme's text-button look.
QPushButton *makeAuthTextButton(QWidget *parent, const QString &key);
// A full-width outlined button.
QPushButton *makeAuthOutlinedButton(QWidget *parent, const QString &key);

} // namespace tovra
