// tovra_render_svg: renders an SVG to a PNG of a given width at build time, so
// that the client draws its images without Qt SVG (and the fonts an SVG text
// asks for) at run time.
//
//   tovra_render_svg INPUT.svg OUTPUT.png WIDTH
//
// The height keeps the SVG's own aspect ratio; the background is transparent.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>
#include <cstdio>

int main(int argc, char **argv)
{
    // No display at build time; text in the SVG still finds its fonts.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int width = args.size() == 4 ? args.at(3).toInt() : 0;
    if (width <= 0) {
        std::fprintf(stderr, "usage: %s INPUT.svg OUTPUT.png WIDTH\n", argv[0]);
        return 2;
    }
    QSvgRenderer renderer(args.at(1));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "%s: not a readable SVG\n", qPrintable(args.at(1)));
        return 1;
    }
    const QSizeF natural = renderer.viewBoxF().size();
    const int height = int(std::lround(width * natural.height() / natural.width()));
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        renderer.render(&painter, QRectF(0, 0, width, height));
    }
    if (!image.save(args.at(2), "PNG")) {
        std::fprintf(stderr, "%s: cannot be written\n", qPrintable(args.at(2)));
        return 1;
    }
    return 0;
}
