#pragma once

#include <QWidget>

namespace tovra {

// Placeholder sign-in route: the splash screen opens it when nobody is signed in.
// It only shows the logo; the real sign-in form replaces this screen.
class AuthScreen : public QWidget {
    Q_OBJECT
public:
    explicit AuthScreen(QWidget *parent = nullptr);
};

} // namespace tovra
