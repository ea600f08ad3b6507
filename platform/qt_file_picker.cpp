/*
 * Shows Qt's open-file dialog with a filter built from the extensions and turns a cancelled dialog
 * into nullopt.
 */
#include "platform/qt_file_picker.h"

#include <QFileDialog>

namespace tovra {

QtFilePicker::QtFilePicker(QWidget *parent)
    : _parent(parent)
{
}

QString QtFilePicker::filterFor(const QStringList &extensions)
{
    QStringList patterns;
    for (const QString &extension : extensions) {
        QString clean = extension.trimmed();
        // Accepts extensions with or without dots: " .exe" becomes "*.exe", while "." has nothing
        // left and is skipped.
        while (clean.startsWith(QLatin1Char('.'))) {
            clean.remove(0, 1);
        }
        if (!clean.isEmpty()) {
            patterns.append(QStringLiteral("*.") + clean);
        }
    }
    if (patterns.isEmpty()) {
        return QStringLiteral("Files (*)");
    }
    return QStringLiteral("Files (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

QCoro::Task<std::optional<QString>> QtFilePicker::pickFile(QString title, QStringList extensions)
{
    // Blocks until the dialog closes. The QPointer is null once the parent widget is destroyed,
    // and the dialog then opens without a parent.
    const QString chosen = QFileDialog::getOpenFileName(_parent.data(), title, QString(), filterFor(extensions));
    if (chosen.isEmpty()) {
        co_return std::nullopt;
    }
    co_return chosen;
}

} // namespace tovra
