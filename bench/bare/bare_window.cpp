// The reference windows the start-up harness measures beside Tovra: frameless
// 390 x 860 Qt Widgets windows that report their first frame the way Tovra does
// with TOVRA_REPORT_FIRST_FRAME=1, so all are measured the same way.
//   bench_bare_window  the page colour alone;
//   bench_text_window  (TOVRA_BENCH_TEXT_WINDOW) also the logo and one line of text
//                      in the client's font, where the splash shows them, so that
//                      drawing text (fontconfig, FreeType) is inside it; the logo
//                      from the same compiled-in pixels the client draws it from,
//                      so that the reference does no work the client does not.
#include <QApplication>
#include <QPaintEvent>
#include <QTimer>
#include <QWidget>

#ifdef TOVRA_BENCH_TEXT_WINDOW
#include "shared/widgets/app_logo_pixels.h"

#include <QPainter>
#endif

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif

#include <cstdio>

namespace {

class ReferenceWindow : public QWidget {
protected:
    void paintEvent(QPaintEvent *event) override
    {
        QWidget::paintEvent(event);
#ifdef TOVRA_BENCH_TEXT_WINDOW
        QPainter painter(this);
        const QSizeF logo(239.4, 79.8);
        painter.drawPixmap(QPointF(75, 294), tovra::scaledAppLogoPixels(logo, devicePixelRatioF()));
        painter.setPen(QColor::fromRgba(0xFFE5E7EB));
        painter.drawText(QRect(24, 443, width() - 48, 20), Qt::AlignCenter, QStringLiteral("Checking secure session"));
#endif
        if (!_reported) {
            _reported = true;
            // After the frame, on a later turn, as the engine's next-frame callback does.
            QTimer::singleShot(0, [] {
#ifdef CALLGRIND_DUMP_STATS_AT
                CALLGRIND_DUMP_STATS_AT("first frame");
#endif
                std::fputs("tovra: first frame\n", stdout);
                std::fflush(stdout);
            });
        }
    }

private:
    bool _reported = false;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    // Closing hides it, as Tovra hides to the tray, so both are measured hidden.
    QApplication::setQuitOnLastWindowClosed(false);
    ReferenceWindow window;
    window.setWindowFlag(Qt::FramelessWindowHint);
    window.setWindowTitle(QStringLiteral("Tovra"));
    window.setFixedSize(390, 860);
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(0xFF050B18));
    window.setPalette(palette);
    window.show();
    return application.exec();
}
