#pragma once

#include "platform/desktop_services.h"

#include <QPointer>
#include <QWidget>

namespace tovra {

// The native open-file dialog over `parent` (may be null).
class QtFilePicker final : public FilePicker {
public:
    explicit QtFilePicker(QWidget *parent = nullptr);
    QCoro::Task<std::optional<QString>> pickFile(QString title, QStringList extensions) override;

    // "Files (*.exe *.com)" for {"exe", "com"}; every file when the list is empty.
    static QString filterFor(const QStringList &extensions);

private:
    QPointer<QWidget> _parent;
};

} // namespace tovra
