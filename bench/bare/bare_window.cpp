// A bare 390 x 860 Qt Widgets window that reports its first frame the way Tovra
// does with TOVRA_REPORT_FIRST_FRAME=1, so both are measured the same way.
#include <QApplication>
#include <QPaintEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

class BareWindow : public QWidget {
protected:
    void paintEvent(QPaintEvent *event) override
    {
        QWidget::paintEvent(event);
        if (!_reported) {
            _reported = true;
            // After the frame, on a later turn, as the engine's next-frame callback does.
            QTimer::singleShot(0, [] {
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
    BareWindow window;
    window.setWindowTitle(QStringLiteral("Tovra"));
    window.setFixedSize(390, 860);
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(0xFF050B18));
    window.setPalette(palette);
    window.show();
    return application.exec();
}
