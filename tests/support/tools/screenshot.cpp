// tovra_screenshot FILE.png: saves the whole X screen ($DISPLAY) as PNG. `scripts/run`
// uses it under Xvfb, so screenshots need no image tools beyond Qt.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTextStream>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication application(argc, argv);
    QTextStream err(stderr);
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() != 2) {
        err << "usage: tovra_screenshot FILE.png" << Qt::endl;
        return 2;
    }
    QScreen *screen = QGuiApplication::primaryScreen();
    const QPixmap shot = screen ? screen->grabWindow(0) : QPixmap();
    if (shot.isNull()) {
        err << "tovra_screenshot: cannot grab the screen" << Qt::endl;
        return 1;
    }
    if (!shot.save(arguments.at(1), "PNG")) {
        err << "tovra_screenshot: cannot write " << arguments.at(1) << Qt::endl;
        return 1;
    }
    return 0;
}
