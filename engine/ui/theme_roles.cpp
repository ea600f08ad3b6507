/*
 * Supplies the dark and light colour sets and keeps the one in force for the whole process,
 * starting with the dark one; putting another in its place notifies the listeners.
 */
#include "engine/ui/theme_roles.h"

namespace tovra {

ThemeRoles ThemeRoles::dark()
{
    return ThemeRoles{};
}

ThemeRoles ThemeRoles::light()
{
    ThemeRoles r;
    r.surface = QColor(0xFF, 0xFF, 0xFF);
    r.onSurface = QColor(0x00, 0x00, 0x00);
    r.scrim = QColor(0x00, 0x00, 0x00, 0x8A);
    r.primary = QColor(0xD9, 0xA4, 0x41);
    r.onPrimary = QColor(0xFF, 0xFF, 0xFF);
    r.outline = QColor(0xD8, 0xDE, 0xE8);
    r.error = QColor(0xB0, 0x00, 0x20);
    r.snackBackground = QColor(0x32, 0x32, 0x32);
    r.snackText = QColor(0xFF, 0xFF, 0xFF);
    return r;
}

ThemeRolesState::ThemeRolesState()
    : _roles(ThemeRoles::dark())
{
}

ThemeRolesState &ThemeRolesState::instance()
{
    static ThemeRolesState state;
    return state;
}

void ThemeRolesState::setRoles(const ThemeRoles &roles)
{
    // An equal set returns early, so applying the same theme twice makes no listener repaint.
    if (roles == _roles) {
        return;
    }
    _roles = roles;
    notifyListeners();
}

} // namespace tovra
