/*
 * Reads and sets the system clipboard's text through QGuiApplication; both coroutines finish
 * without suspending, and a missing clipboard reaches the caller as an exception when the task is
 * awaited.
 */
#include "platform/qt_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include <stdexcept>

namespace tovra {

namespace {
QClipboard &systemClipboard()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        throw std::runtime_error("no clipboard: the GUI application is not running");
    }
    return *clipboard;
}
} // namespace

QCoro::Task<void> QtClipboard::setText(QString text)
{
    systemClipboard().setText(text);
    co_return;
}

QCoro::Task<QString> QtClipboard::text() { co_return systemClipboard().text(); }

} // namespace tovra
