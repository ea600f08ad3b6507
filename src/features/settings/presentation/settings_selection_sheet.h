#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>

namespace tovra {

struct SettingsSelectionOption {
    QVariant value;
    QString title;
    QString subtitle;
    bool enabled = true;
};

// One option card of the sheet ("settingsOption", its value in the property "optionValue").
class SettingsOptionCard : public QWidget {
    Q_OBJECT
public:
    SettingsOptionCard(const SettingsSelectionOption &option, bool selected, QWidget *parent = nullptr);

    bool isSelected() const { return _selected; }
    void setSelected(bool selected);
    void setTitle(const QString &title);
    bool isOptionEnabled() const { return _enabled; }
    // A tap on the card, as a click would give it.
    void tap();

signals:
    void tapped();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool _selected;
    bool _enabled;
    QWidget *_mark = nullptr;
};

// The settings tab's selection sheet: a title, an optional description and one
// card per option, the one equal to `selected` marked. A tap on an enabled option
// runs `onSelected` (one at a time) and closes the sheet once it ended with no text.
// A text it gives is shown in the sheet, with the chosen option marked (the choice
// holds, only its saving failed), and the sheet stays open; a failure leaves the
// sheet open for another tap and passes on. Completes when the sheet has closed, by
// a choice or by being dismissed.
// The texts of a sheet as they read now.
struct SettingsSheetTexts {
    QString title;
    QString description;
    QList<SettingsSelectionOption> options;
};

// `textsNow`, when given, is read again before a text is shown, for a choice that
// changes the texts themselves (the language) and holds although it was not saved.
QCoro::Task<void> showSettingsSelectionSheet(QWidget *host, QString title, QString description,
                                             QList<SettingsSelectionOption> options, QVariant selected,
                                             std::function<QCoro::Task<std::optional<QString>>(QVariant)> onSelected,
                                             std::function<SettingsSheetTexts()> textsNow = {});

} // namespace tovra
