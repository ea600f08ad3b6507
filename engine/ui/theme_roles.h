#pragma once

#include "engine/change_notifier.h"

#include <QColor>

namespace tovra {

// The colours the widget kit draws its dialogs, sheets and snack bars with.
// The application's themes fill them; the defaults match the dark theme.
struct ThemeRoles {
    QColor surface{0x11, 0x18, 0x27};
    QColor onSurface{0xFF, 0xFF, 0xFF};
    QColor scrim{0x00, 0x00, 0x00, 0x8A}; // black at 54 %
    QColor primary{0xD9, 0xA4, 0x41};
    QColor onPrimary{0x00, 0x00, 0x00};
    QColor outline{0x2A, 0x34, 0x48};
    QColor error{0xCF, 0x66, 0x79};
    QColor snackBackground{0xE5, 0xE7, 0xEB};
    QColor snackText{0x0F, 0x17, 0x2A};

    static ThemeRoles dark();
    static ThemeRoles light();

    bool operator==(const ThemeRoles &) const = default;
};

// Holds the process-wide roles and tells open overlays to repaint when they change.
class ThemeRolesState : public ChangeNotifier {
    Q_OBJECT
public:
    static ThemeRolesState &instance();

    const ThemeRoles &roles() const { return _roles; }
    void setRoles(const ThemeRoles &roles);

private:
    ThemeRolesState();
    ThemeRoles _roles;
};

inline const ThemeRoles &currentThemeRoles() { return ThemeRolesState::instance().roles(); }
inline void setCurrentThemeRoles(const ThemeRoles &roles) { ThemeRolesState::instance().setRoles(roles); }

} // namespace tovra
