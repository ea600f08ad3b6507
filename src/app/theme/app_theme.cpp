/*
 * Builds the dark and light colour sets and turns one of them into what Qt and the widget kit draw
 * with: a palette, a style sheet and the overlay roles. applyAppTheme() is the way in: it stores
 * the theme in g_active, then pushes the derived forms to the application, and activeAppTheme()
 * hands the stored one to code that paints by itself. The style sheet exists in two sizes, and the
 * whole one contains the splash's part, so going from splash to whole only adds rules. Widgets opt
 * into most rules through their tovraRole property.
 */
#include "app/theme/app_theme.h"

#include <QApplication>
#include <QEvent>

namespace tovra {

namespace {

QColor argb(quint32 value)
{
    // Takes 0xAARRGGBB. fromRgba() keeps the alpha byte, while the QColor constructor for a QRgb
    // ignores it and gives an opaque colour.
    return QColor::fromRgba(value);
}

QColor withOpacity(QColor color, double opacity)
{
    // Scales the alpha the colour already has instead of replacing it, so a colour at half alpha
    // with opacity 0.5 ends at a quarter.
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}

QString css(const QColor &color)
{
    return cssColor(color);
}

// Set during static initialization. darkTheme() works from literals alone, so this does not depend
// on the globals of another source file being ready.
AppTheme g_active = AppTheme::darkTheme();

} // namespace

AppTheme AppTheme::darkTheme()
{
    // Every colour starts as an invalid QColor, which reads as opaque black. A role added to the
    // struct therefore needs a value both here and in lightTheme().
    AppTheme t;
    t.dark = true;
    t.pageBackground = argb(0xFF050B18);
    t.card = argb(0xFF111827);
    t.divider = argb(0xFF2A3448);
    t.primary = argb(0xFFD9A441);
    t.onPrimary = argb(0xFF000000);
    t.secondary = argb(0xFFF0C96A);
    t.onSecondary = argb(0xFF000000);
    t.error = argb(0xFFCF6679);
    t.onError = argb(0xFF000000);
    t.surface = argb(0xFF111827);
    t.onSurface = argb(0xFFFFFFFF);
    t.background = argb(0xFF121212);
    t.onBackground = argb(0xFFFFFFFF);
    t.appBarBackground = argb(0xFF050B18);
    t.appBarForeground = argb(0xFFF8FAFC);
    t.filledButtonBackground = argb(0xFFD9A441);
    t.filledButtonText = argb(0xFF0A0F1C);
    t.outlinedButtonText = argb(0xFFF7E6B5);
    t.outlinedButtonBorder = argb(0xFF2A3448);
    t.textFieldFill = argb(0xFF111827);
    t.textFieldLabel = argb(0xFFB8C0D4);
    t.textFieldBorder = argb(0xFF334155);
    t.textFieldFocusedBorder = argb(0xFFD9A441);
    t.switchThumbOn = argb(0xFF0A0F1C);
    t.switchThumbOff = argb(0xFFF8FAFC);
    t.switchTrackOn = argb(0xFFD9A441);
    t.switchTrackOff = argb(0xFF2A3448);
    t.switchOutlineOn = argb(0xFFD9A441);
    t.switchOutlineOff = argb(0xFF556079);
    t.listIcon = argb(0xFFD9A441);
    t.bottomNavigationBackground = argb(0xFF111827);
    t.bottomNavigationIndicator = argb(0xFFD9A441);
    t.bodyLarge = argb(0xFFF8FAFC);
    t.bodyMedium = argb(0xFFE5E7EB);
    t.sheetBackground = argb(0xFF111827);
    t.unselectedOptionOutline = argb(0xFF8B98B3);
    t.selectedOptionBackground = argb(0xFF172033);
    // Opaque white brought down to 88 % opacity, so the strokes let a little of the title bar
    // through; the light theme uses an opaque colour here.
    t.windowControlIcon = withOpacity(argb(0xFFFFFFFF), 0.88);
    t.windowCloseHoverBackground = argb(0xFFC42B1C);
    t.windowCloseHoverIcon = argb(0xFFFFFFFF);
    t.hourglassSand = argb(0xFFFFCE55);
    t.errorBoxBackground = argb(0xFF2A1620);
    t.errorBoxBorder = argb(0xFF4B2230);
    t.errorBoxText = argb(0xFFFFB4B8);
    t.loadLight = argb(0xFF49B47B);
    t.loadHeavy = argb(0xFFE14D4D);
    // Black at 140 of 255, about 55 %, so the covered screen stays visible; both themes use the
    // same veil.
    t.busyOverlay = QColor(0, 0, 0, 140);
    return t;
}

AppTheme AppTheme::lightTheme()
{
    AppTheme t;
    // Must be set, as the struct defaults to dark; themeRoles() chooses its base set by this flag.
    t.dark = false;
    t.pageBackground = argb(0xFFF3F4F6);
    t.card = argb(0xFFFFFFFF);
    t.divider = argb(0xFFD8DEE8);
    t.primary = argb(0xFFD9A441);
    t.onPrimary = argb(0xFFFFFFFF);
    t.secondary = argb(0xFFF0C96A);
    t.onSecondary = argb(0xFF000000);
    t.error = argb(0xFFB00020);
    t.onError = argb(0xFFFFFFFF);
    t.surface = argb(0xFFFFFFFF);
    t.onSurface = argb(0xFF000000);
    t.background = argb(0xFFFFFFFF);
    t.onBackground = argb(0xFF000000);
    t.appBarBackground = argb(0xFFF3F4F6);
    t.appBarForeground = argb(0xFF0F172A);
    t.filledButtonBackground = argb(0xFFD9A441);
    t.filledButtonText = argb(0xFF0A0F1C);
    t.outlinedButtonText = argb(0xFF0F172A);
    t.outlinedButtonBorder = argb(0xFFD8DEE8);
    t.textFieldFill = argb(0xFFF8FAFC);
    t.textFieldLabel = argb(0xFF64748B);
    t.textFieldBorder = argb(0xFFD8DEE8);
    t.textFieldFocusedBorder = argb(0xFFD9A441);
    t.switchThumbOn = argb(0xFF0A0F1C);
    t.switchThumbOff = argb(0xFFFFFFFF);
    t.switchTrackOn = argb(0xFFD9A441);
    t.switchTrackOff = argb(0xFFE2E8F0);
    t.switchOutlineOn = argb(0xFFD9A441);
    t.switchOutlineOff = argb(0xFFCBD5E1);
    t.listIcon = argb(0xFFD9A441);
    t.bottomNavigationBackground = argb(0xFFFFFFFF);
    t.bottomNavigationIndicator = argb(0xFFD9A441);
    t.bodyLarge = argb(0xFF0F172A);
    t.bodyMedium = argb(0xFF475569);
    t.sheetBackground = argb(0xFFFFFFFF);
    t.unselectedOptionOutline = argb(0xFF8B98B3);
    t.selectedOptionBackground = argb(0xFFFFF7E3);
    t.windowControlIcon = argb(0xFF111827);
    t.windowCloseHoverBackground = argb(0xFFC42B1C);
    t.windowCloseHoverIcon = argb(0xFFFFFFFF);
    t.hourglassSand = argb(0xFFFFCE55);
    t.errorBoxBackground = argb(0xFFFFF1F2);
    t.errorBoxBorder = argb(0xFFF0B7BF);
    t.errorBoxText = argb(0xFFB42318);
    t.loadLight = argb(0xFF49B47B);
    t.loadHeavy = argb(0xFFE14D4D);
    t.busyOverlay = QColor(0, 0, 0, 140);
    return t;
}

QPalette AppTheme::palette() const
{
    // setColor() without a colour group sets the active, inactive and disabled groups alike, so
    // the palette itself does not dim disabled widgets.
    QPalette p;
    p.setColor(QPalette::Window, pageBackground);
    p.setColor(QPalette::WindowText, bodyLarge);
    p.setColor(QPalette::Base, textFieldFill);
    p.setColor(QPalette::AlternateBase, card);
    p.setColor(QPalette::Text, bodyLarge);
    p.setColor(QPalette::PlaceholderText, textFieldLabel);
    p.setColor(QPalette::Button, card);
    p.setColor(QPalette::ButtonText, bodyLarge);
    p.setColor(QPalette::BrightText, onError);
    p.setColor(QPalette::Highlight, primary);
    p.setColor(QPalette::HighlightedText, onPrimary);
    p.setColor(QPalette::Link, primary);
    p.setColor(QPalette::LinkVisited, primary);
    p.setColor(QPalette::Mid, divider);
    p.setColor(QPalette::Dark, divider);
    p.setColor(QPalette::Light, card);
    p.setColor(QPalette::Shadow, QColor(0, 0, 0));
    // Tooltips never show; a transparent role keeps even a stray one invisible.
    p.setColor(QPalette::ToolTipBase, QColor(0, 0, 0, 0));
    p.setColor(QPalette::ToolTipText, QColor(0, 0, 0, 0));
    return p;
}

QString AppTheme::styleSheet() const
{
    // Only widget kinds and the role properties the screens set are styled, so
    // hand-painted widgets keep drawing with the palette.
    QString s;
    // Second guard beside TooltipSuppressor and the palette's transparent tooltip roles: no box,
    // no padding and no visible text.
    s += QStringLiteral("QToolTip { background: transparent; border: none; padding: 0px; margin: 0px;"
                        " font-size: 0px; color: transparent; }\n");
    // The general button rules come before the role rules. An attribute selector and a
    // pseudo-state weigh the same, so the later rule wins: a disabled outlined or text button
    // keeps its role's colours instead of those of the :disabled rule. What a role rule does not
    // name, such as the font weight, still comes from the general rule.
    s += splashStyleSheet();
    // The two-string arg() fills %1 and %2 in one step and leaves %3, which the next arg() then
    // fills as the lowest marker left. The order of the calls must follow the numbers.
    s += QStringLiteral("QPushButton[tovraRole=\"outlined\"] { background-color: transparent; color: %1;"
                        " border: 1px solid %2; border-radius: %3px; }\n")
             .arg(css(outlinedButtonText), css(outlinedButtonBorder))
             .arg(kButtonRadius);
    s += QStringLiteral("QPushButton[tovraRole=\"text\"] { background-color: transparent; color: %1; padding: 6px 8px; }\n")
             .arg(css(primary));
    s += QStringLiteral("QLineEdit, QPlainTextEdit, QTextEdit { background-color: %1; color: %2;"
                        " border: 1px solid %3; border-radius: %4px; padding: 10px 14px; }\n")
             .arg(css(textFieldFill), css(bodyLarge), css(textFieldBorder))
             .arg(kTextFieldRadius);
    // 1.5 px cannot be drawn by the style sheet engine; 2 px is the nearest it rounds to.
    s += QStringLiteral("QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid %1; }\n")
             .arg(css(textFieldFocusedBorder));
    // Rules with tovraRole match a dynamic property. A widget whose role changes after it was
    // styled has to be polished again before the new rule shows.
    s += QStringLiteral("QLabel[tovraRole=\"fieldLabel\"] { color: %1; }\n").arg(css(textFieldLabel));
    s += QStringLiteral("QWidget[tovraRole=\"appBar\"] { background-color: %1; color: %2; }\n")
             .arg(css(appBarBackground), css(appBarForeground));
    s += QStringLiteral("QLabel[tovraRole=\"appBarTitle\"] { color: %1; font-size: 18px; font-weight: 600; }\n")
             .arg(css(appBarForeground));
    s += QStringLiteral("QToolButton[tovraRole=\"appBarBack\"] { color: %1; font-size: 22px; border: none; }\n")
             .arg(css(appBarForeground));
    s += QStringLiteral("QWidget[tovraRole=\"card\"] { background-color: %1; border-radius: 16px; }\n").arg(css(card));
    s += QStringLiteral("QLabel[tovraRole=\"bodyMedium\"] { color: %1; }\n").arg(css(bodyMedium));
    s += QStringLiteral("QWidget[tovraRole=\"bottomNavigation\"] { background-color: %1; }\n")
             .arg(css(bottomNavigationBackground));
    // Reaches only tool buttons inside the navigation bar. The size is in points here, unlike the
    // pixel sizes of the app bar, so it follows the screen's logical DPI.
    s += QStringLiteral("QWidget[tovraRole=\"bottomNavigation\"] QToolButton { font-size: %1pt; font-weight: %2;"
                        " background: transparent; border: none; color: %3; }\n")
             .arg(kBottomNavigationLabelPoints)
             .arg(kBottomNavigationLabelWeight)
             .arg(css(bodyMedium));
    // Overrides only the colour: the extra :checked state makes this selector more specific than
    // the rule above, whose font and border still apply.
    s += QStringLiteral("QWidget[tovraRole=\"bottomNavigation\"] QToolButton:checked { color: %1; }\n")
             .arg(css(bottomNavigationIndicator));
    s += QStringLiteral("QCheckBox[tovraRole=\"switch\"]::indicator:checked { background-color: %1; border: 1px solid %2;"
                        " border-radius: 8px; }\n")
             .arg(css(switchTrackOn), css(switchOutlineOn));
    s += QStringLiteral("QCheckBox[tovraRole=\"switch\"]::indicator:unchecked { background-color: %1; border: 1px solid %2;"
                        " border-radius: 8px; }\n")
             .arg(css(switchTrackOff), css(switchOutlineOff));
    // Zero-height line controls remove the arrow buttons, and the transparent page areas leave
    // only the handle visible. Its minimum height of 24 px keeps it easy to grab in very long
    // content. Horizontal bars are not styled.
    s += QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 0px; }\n"
                        "QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 24px; }\n"
                        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }\n"
                        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }\n")
             .arg(css(divider));
    return s;
}

QString AppTheme::splashStyleSheet() const
{
    QString s;
    // Matches every QPushButton, with or without a role, so a plain button looks filled by
    // default.
    s += QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; border-radius: %3px;"
                        " padding: 12px 20px; font-weight: 600; }\n")
             .arg(css(filledButtonBackground), css(filledButtonText))
             .arg(kButtonRadius);
    s += QStringLiteral("QPushButton:disabled { background-color: %1; color: %2; }\n")
             .arg(css(divider), css(textFieldLabel));
    return s;
}

ThemeRoles AppTheme::themeRoles() const
{
    // Starts from the kit's own set, so that roles not overridden below keep a value that suits a
    // dark or light look.
    ThemeRoles roles = dark ? ThemeRoles::dark() : ThemeRoles::light();
    // The overlays' surface is the sheet colour, not this theme's `surface`. The two are equal in
    // both themes today, so a change to only one of them would show here.
    roles.surface = sheetBackground;
    roles.onSurface = onSurface;
    roles.primary = primary;
    roles.onPrimary = onPrimary;
    roles.outline = divider;
    roles.error = error;
    return roles;
}

// For example 0xFFD9A441 becomes "rgba(217, 164, 65, 255)", and the busy veil becomes "rgba(0, 0,
// 0, 140)".
QString cssColor(const QColor &color)
{
    // rgba() keeps the alpha, which "#aarrggbb" would need the reader to know about.
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

const AppTheme &activeAppTheme()
{
    // A reference to the one stored theme, which applyAppTheme() overwrites in place: a caller
    // that keeps the reference sees the new colours after a switch, and one that needs the old
    // ones must copy them.
    return g_active;
}

void applyAppTheme(const AppTheme &theme, AppStyleSheet sheet)
{
    // Stored before the palette and style sheet are set, because these make widgets restyle at
    // once, and a widget that reads activeAppTheme() while doing so must find the new colours.
    g_active = theme;
    TooltipSuppressor::installOnApplication();
    // Without an application object only the stored theme and the overlay roles change; palette
    // and style sheet have nothing to go to.
    if (qApp) {
        QApplication::setPalette(theme.palette());
        qApp->setStyleSheet(sheet == AppStyleSheet::splash ? theme.splashStyleSheet() : theme.styleSheet());
    }
    setCurrentThemeRoles(theme.themeRoles());
}

void TooltipSuppressor::installOnApplication()
{
    static TooltipSuppressor *installed = nullptr;
    // With no application yet, nothing is recorded, so a later call can still install the filter.
    if (installed || !qApp) {
        return;
    }
    // The application is the parent and so owns the filter, which lives as long as the application
    // does.
    installed = new TooltipSuppressor(qApp);
    qApp->installEventFilter(installed);
}

bool TooltipSuppressor::eventFilter(QObject *watched, QEvent *event)
{
    // A filter on the application sees an event before the receiving widget does, and returning
    // true ends its delivery there. Other events go on to the base class, which lets them through.
    if (event->type() == QEvent::ToolTip) {
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace tovra

// The moc output in this object rather than in the library's shared one, so that
// the first module (what the first frame draws) links this class alone.
#include "moc_app_theme.cpp"
