/*
 * Shows content on a centred card over the scrim and hands back the value the dialog is closed
 * with. showAppDialog() creates the overlay, which wraps the content in a card and opens itself in
 * its constructor; the result then arrives through the task kept by the base class. layoutPanel()
 * sizes the card from its size hint within the host's margins. closeAppDialog() finds the dialog
 * from a widget inside it, currentAppDialog() from the host.
 */
#include "engine/ui/dialogs.h"

#include "engine/ui/theme_roles.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace tovra {

namespace {

// The card behind the content; it keeps clicks on itself from reaching the scrim.
class DialogCard final : public QWidget {
public:
    explicit DialogCard(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 20, 20);
        painter.fillPath(path, currentThemeRoles().surface);
    }
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override { event->accept(); }
};

} // namespace

AppDialogOverlay::AppDialogOverlay(QWidget *host, QWidget *content, bool barrierDismissible)
    : ModalOverlay(host, content, barrierDismissible)
{
    setObjectName(QStringLiteral("tovra-app-dialog"));
    _panel = new DialogCard(this);
    _panel->setObjectName(QStringLiteral("tovra-app-dialog-card"));
    auto *layout = new QVBoxLayout(_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    content->show();
    // Needs _panel and its layout in place, because it runs this class's layoutPanel() straight
    // away.
    open();
}

void AppDialogOverlay::layoutPanel()
{
    if (!_panel) {
        return;
    }
    // The floor of 0 keeps the limits valid in a window smaller than the two insets together.
    const int maxWidth = std::max(0, width() - 2 * kHorizontalInset);
    const int maxHeight = std::max(0, height() - 2 * kVerticalInset);
    const QSize hint = _panel->sizeHint();
    // The lower bound shrinks with the window, since std::clamp needs low <= high. A host 300 wide
    // leaves 300 - 80 = 220, so the card is 220 wide, not 280.
    const int w = std::clamp(hint.width(), std::min(kMinimumWidth, maxWidth), maxWidth);
    // Height is asked for only once the width is settled, because wrapped text grows taller as the
    // card gets narrower.
    int h = _panel->hasHeightForWidth() ? _panel->heightForWidth(w) : hint.height();
    h = std::clamp(h, 0, maxHeight);
    _panel->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

// Runs as a plain function: invalid arguments throw immediately, and the dialog is already showing
// when the task is returned.
QCoro::Task<QVariant> showAppDialog(QWidget *host, QWidget *content, bool barrierDismissible)
{
    QWidget *overlayHost = overlayHostFor(host);
    if (!overlayHost || !content) {
        throw std::invalid_argument("showAppDialog needs a host widget and content");
    }
    auto *overlay = new AppDialogOverlay(overlayHost, content, barrierDismissible);
    return overlay->result();
}

// Passes over enclosing overlays of other kinds until it meets a dialog. That dialog's finish()
// gives the answer, so one that has already finished yields false and no outer dialog is tried.
bool closeAppDialog(QWidget *content, QVariant result)
{
    for (ModalOverlay *o = ModalOverlay::overlayOf(content); o;
         o = ModalOverlay::overlayOf(o->parentWidget())) {
        if (auto *dialog = qobject_cast<AppDialogOverlay *>(o)) {
            return dialog->finish(std::move(result));
        }
    }
    return false;
}

AppDialogOverlay *currentAppDialog(QWidget *host)
{
    QWidget *overlayHost = overlayHostFor(host);
    if (!overlayHost) {
        return nullptr;
    }
    const auto dialogs = overlayHost->findChildren<AppDialogOverlay *>(Qt::FindDirectChildrenOnly);
    // Later children are stacked higher, so the first one not closing is the topmost.
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
        if (!(*it)->isClosing()) {
            return *it;
        }
    }
    return nullptr;
}

} // namespace tovra
