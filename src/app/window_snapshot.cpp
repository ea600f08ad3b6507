/*
 * Turns a window that has stopped painting into two files and one line on stdout. An
 * application-wide event filter restarts a short timer at each paint inside the window; when the
 * timer runs out, the window is grabbed, its labels and buttons are listed, and both files are
 * replaced. The counter line is printed only after both writes have succeeded, so whoever reads
 * stdout can wait for it before opening the files.
 */
#include "app/window_snapshot.h"

#include "engine/async/scheduler.h"
#include "platform/durable_file.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <cstdio>

namespace tovra {

namespace {

constexpr Milliseconds kSettleTime{300};

bool writeWhole(const QString &path, const QByteArray &bytes)
{
    try {
        replaceFileDurably(path, bytes);
        return true;
    } catch (const DurableFileError &) {
        return false;
    }
}

QString oneLine(QString text)
{
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

// Watches the window's paint events and writes a snapshot once they stop for a while.
class WindowSnapshotHook final : public QObject {
public:
    WindowSnapshotHook(QWidget *window, QString basePath)
        : QObject(window)
        , _window(window)
        , _basePath(std::move(basePath))
    {
        qApp->installEventFilter(this);
        _schedule();
    }

    // The pending callback holds a bare `this`, so it must not outlive the hook.
    ~WindowSnapshotHook() override { _timer.cancel(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Without the _grabbing test the paints caused by grab() would schedule the next snapshot,
        // and so on without end.
        if (!_grabbing && event->type() == QEvent::Paint && watched->isWidgetType() && _window
            && static_cast<QWidget *>(watched)->window() == _window->window()) {
            _schedule();
        }
        return false;
    }

private:
    void _schedule()
    {
        // Each paint restarts the wait: paints at 0, 200 and 400 ms give one write at about 700
        // ms.
        _timer.cancel();
        _timer = Scheduler::instance().singleShot(kSettleTime, [this] { _write(); });
    }

    void _write()
    {
        if (!_window || !_window->isVisible()) {
            return;
        }
        QWidget *top = _window->window();
        _grabbing = true; // the grab paints the widgets again
        const QPixmap shot = top->grab();
        _grabbing = false;
        QByteArray png;
        QBuffer buffer(&png);
        const bool saved = buffer.open(QIODevice::WriteOnly) && shot.save(&buffer, "PNG")
            && writeWhole(_basePath + QStringLiteral(".png"), png)
            && writeWhole(_basePath + QStringLiteral(".txt"), windowTextDump(top).toUtf8());
        if (saved) {
            std::fprintf(stdout, "tovra: snapshot %d\n", ++_count);
            std::fflush(stdout);
        }
    }

    QPointer<QWidget> _window;
    QString _basePath;
    Timer _timer;
    bool _grabbing = false;
    int _count = 0;
};

} // namespace

QString windowTextDump(const QWidget *window)
{
    QString out;
    // The search is recursive but leaves out the window itself; children of a hidden parent count
    // as not visible too.
    for (const QWidget *widget : window->findChildren<QWidget *>()) {
        if (!widget->isVisible()) {
            continue;
        }
        QString text;
        if (const auto *label = qobject_cast<const QLabel *>(widget)) {
            text = label->text();
        } else if (const auto *button = qobject_cast<const QAbstractButton *>(widget)) {
            text = button->text();
        } else {
            continue;
        }
        out += widget->objectName() + QLatin1Char('\t') + QString::fromLatin1(widget->metaObject()->className())
            + QLatin1Char('\t') + oneLine(text) + QLatin1Char('\n');
    }
    return out;
}

void installWindowSnapshotHook(QWidget *window, const QString &basePath)
{
    if (window && !basePath.isEmpty()) {
        // The window owns the hook as its QObject parent and deletes it.
        new WindowSnapshotHook(window, basePath);
    }
}

} // namespace tovra
