#pragma once

// The small pieces the plans screen, its dialogs and the family screen are built
// from: colours taken from the active theme, plain-text labels, framed cards, the
// stepper row, the duration choice group, the family device-mode selector, the
// frame of an in-window dialog and the number input.

#include "features/subscription/data/local_custom_plan_config.h"
#include "shared/widgets/plain_label.h"
#include "shared/widgets/screen_text.h"

#include <QColor>
#include <QFrame>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace tovra {

class MotionMemory;
struct AppTheme;


void setLabelFont(QLabel *label, int pixelSize, bool bold);
void setLabelColor(QWidget *label, const QColor &color);
// Keeps a wrapped label at least as tall as its lines at its current width, so a
// layout short of room (a scroll page sized before its scroll bar appeared)
// cannot squeeze it and cut its lines at the top and bottom.
void keepWholeLines(QLabel *label);

// A segment of a choice row in the accent fill (t = 1) or transparent (t = 0),
// with its label's colour between the two.
QString choiceSegmentStyle(const AppTheme &theme, double t, int fontPixelSize = 0);
// The style of sectionCard with the given edge.
QString sectionCardStyle(const QString &objectName, const AppTheme &theme, const QColor &border, double borderWidth);

// A full-width framed card (radius 20, padding 16) whose labels draw in the
// card's text colour. Its layout is a QVBoxLayout.
QFrame *sectionCard(const QString &objectName, const AppTheme &theme, const QColor &border = {},
                    double borderWidth = 1.0);

// Push buttons in the kit's roles: filled (accent), outlined, text.
QPushButton *filledButton(const QString &text, const QString &objectName, QWidget *parent = nullptr);
QPushButton *outlinedButton(const QString &text, const QString &objectName, QWidget *parent = nullptr);
QPushButton *textButton(const QString &text, const QString &objectName, QWidget *parent = nullptr);

// A 38 × 38 step button: accent when enabled, faint and inert when not.
class StepperButton : public QPushButton {
    Q_OBJECT
public:
    StepperButton(const QString &glyph, bool enabled, std::function<void()> onTap, QWidget *parent = nullptr);
};

// "label" over a framed row: minus, the value (tappable with a pencil when
// `onValueTap` is given), plus. Controls are named `key` + "-minus", "-value", "-plus".
class StepperRow : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString key;
        QString label;
        QString value;
        bool canDecrement = false;
        bool canIncrement = false;
        std::function<void()> onDecrement;
        std::function<void()> onIncrement;
        std::function<void()> onValueTap;
    };
    explicit StepperRow(Options options, QWidget *parent = nullptr);
};

// "title" over a row of equal tiles, one per option; the tile of `value` is filled.
// Tiles are named `key` + "-" + the option.
class DialogChoiceGroup : public QWidget {
    Q_OBJECT
public:
    DialogChoiceGroup(const QString &key, const QString &title, int value, const QList<int> &options,
                      const std::function<QString(int)> &labelBuilder, std::function<void(int)> onSelected,
                      MotionMemory *motion = nullptr, QWidget *parent = nullptr);
};

// One of the two device-mode cards; the whole card is the tap target.
class FamilyModeOptionCard : public QFrame {
    Q_OBJECT
public:
    FamilyModeOptionCard(const QString &objectName, const QString &glyph, const QString &title,
                         const QString &subtitle, bool selected, std::function<void()> onTap,
                         MotionMemory *motion = nullptr, QWidget *parent = nullptr);
    bool isSelected() const { return _selected; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool _selected;
    std::function<void()> _onTap;
};

// "Device mode" with the per-user and the shared-total cards
// ("device-mode-per-user", "device-mode-shared-total").
class FamilyDeviceModeSelector : public QWidget {
    Q_OBJECT
public:
    FamilyDeviceModeSelector(LocalFamilyDeviceMode value, std::function<void(LocalFamilyDeviceMode)> onChanged,
                             bool isRu, MotionMemory *motion = nullptr, QWidget *parent = nullptr);
};

// The frame of an in-window dialog: a bold title, a body and a row of actions.
struct DialogFrame {
    QWidget *content = nullptr;
    QLabel *title = nullptr;
    QVBoxLayout *body = nullptr;
    QHBoxLayout *actions = nullptr;
};
DialogFrame makeDialogFrame(const QString &objectName, const QString &title);

// Asks for a whole number from `min` to `max` (both included). Nothing when cancelled.
QCoro::Task<std::optional<int>> showNumberInputDialog(QWidget *context, int current, bool isRu, QString label,
                                                      int max, int min, QString title);

} // namespace tovra
