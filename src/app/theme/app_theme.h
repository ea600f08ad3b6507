#pragma once

#include "engine/ui/theme_roles.h"

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QString>

class QApplication;

namespace tovra {

// One visual theme of the client: the colours of every role the screens draw with,
// plus the shapes they share. Built fresh on each read; colours are ARGB.
struct AppTheme {
    bool dark = true;

    QColor pageBackground;
    QColor card;
    QColor divider;
    QColor primary;
    QColor onPrimary;
    QColor secondary;
    QColor onSecondary;
    QColor error;
    QColor onError;
    QColor surface;
    QColor onSurface;
    QColor background;
    QColor onBackground;
    QColor appBarBackground;
    QColor appBarForeground;
    QColor filledButtonBackground;
    QColor filledButtonText;
    QColor outlinedButtonText;
    QColor outlinedButtonBorder;
    QColor textFieldFill;
    QColor textFieldLabel;
    QColor textFieldBorder;
    QColor textFieldFocusedBorder;
    QColor switchThumbOn;
    QColor switchThumbOff;
    QColor switchTrackOn;
    QColor switchTrackOff;
    QColor switchOutlineOn;
    QColor switchOutlineOff;
    QColor listIcon;
    QColor bottomNavigationBackground;
    QColor bottomNavigationIndicator;
    QColor bodyLarge;
    QColor bodyMedium;
    QColor sheetBackground;
    // The outline and mark of an option that is not the selected one.
    QColor unselectedOptionOutline;
    // The card of the selected option in a selection sheet.
    QColor selectedOptionBackground;
    // The frame's own window buttons: their strokes, and the close button under the pointer.
    QColor windowControlIcon;
    QColor windowCloseHoverBackground;
    QColor windowCloseHoverIcon;
    // The sand of the connecting hourglass (its outline is `primary`).
    QColor hourglassSand;
    // The box that shows a sign-in failure.
    QColor errorBoxBackground;
    QColor errorBoxBorder;
    QColor errorBoxText;
    // A server's load figure when it is light or heavy (a middle one is `primary`).
    QColor loadLight;
    QColor loadHeavy;
    // The veil over a screen while a long scan runs.
    QColor busyOverlay;

    static constexpr int kButtonRadius = 18;
    static constexpr int kTextFieldRadius = 16;
    static constexpr double kTextFieldBorderWidth = 1.0;
    static constexpr double kTextFieldFocusedBorderWidth = 1.5;
    static constexpr double kSwitchOutlineWidth = 1.2;
    static constexpr int kBottomNavigationLabelPoints = 12;
    static constexpr int kBottomNavigationLabelWeight = 500;

    static AppTheme darkTheme();
    static AppTheme lightTheme();

    // The widget palette of this theme.
    QPalette palette() const;
    // The application-wide style sheet: buttons, fields, switches, app bar, tooltips.
    QString styleSheet() const;
    // What the splash screen shows of it (its button): all the window's first frame
    // needs, so that the rest is parsed and matched only after that frame.
    QString splashStyleSheet() const;
    // The colours the widget kit's overlays are drawn with.
    ThemeRoles themeRoles() const;

    bool operator==(const AppTheme &) const = default;
};

// A colour as a style sheet reads it, alpha kept: "rgba(r, g, b, a)" with a from 0 to 255.
QString cssColor(const QColor &color);

// The theme the running application shows; dark until one is applied.
const AppTheme &activeAppTheme();
enum class AppStyleSheet { whole, splash };

// Makes `theme` the active one: palette, style sheet (the whole one, or the
// splash's part of it), overlay roles, and the application-wide tooltip
// suppression (installed once).
void applyAppTheme(const AppTheme &theme, AppStyleSheet sheet = AppStyleSheet::whole);

// Eats every tooltip event, so that no tooltip ever appears anywhere in the
// application, whatever a widget declares.
class TooltipSuppressor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Installed on the application once; later calls do nothing.
    static void installOnApplication();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

} // namespace tovra
