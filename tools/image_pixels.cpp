// tovra_image_pixels: writes a picture's pixels as a C++ header at build time, so
// that the client draws it without decoding anything at run time.
//
//   tovra_image_pixels INPUT.png OUTPUT.h PREFIX
//
// The header defines PREFIXWidth, PREFIXHeight and PREFIXPixels: the picture as
// QImage::Format_ARGB32_Premultiplied, row after row with no padding, each pixel a
// QRgb value (so the array is that format's memory on any byte order).
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QSaveFile>
#include <QString>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s INPUT.png OUTPUT.h PREFIX\n", argv[0]);
        return 2;
    }
    const QString input = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    const QString prefix = QString::fromLatin1(argv[3]);
    if (!QRegularExpression(QStringLiteral("\\A[A-Za-z_][A-Za-z0-9_]*\\z")).match(prefix).hasMatch()) {
        std::fprintf(stderr, "%s: not a C++ name\n", argv[3]);
        return 2;
    }
    // The reader the client's own PNG loader uses: the same decoded pixels.
    QImageReader reader(input, "png");
    reader.setAutoDetectImageFormat(false);
    const QImage decoded = reader.read();
    if (decoded.isNull()) {
        std::fprintf(stderr, "%s: not a readable PNG (%s)\n", argv[1], qPrintable(reader.errorString()));
        return 1;
    }
    const QImage image = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);

    QByteArray text;
    text += "// Generated at build time by tovra_image_pixels from " + QFileInfo(input).fileName().toUtf8()
        + ": do not edit.\n#pragma once\n\n#include <cstdint>\n\nnamespace tovra {\n\n";
    text += "inline constexpr int " + prefix.toLatin1() + "Width = " + QByteArray::number(image.width()) + ";\n";
    text += "inline constexpr int " + prefix.toLatin1() + "Height = " + QByteArray::number(image.height()) + ";\n";
    text += "inline constexpr std::uint32_t " + prefix.toLatin1() + "Pixels[] = {\n";
    for (int y = 0; y < image.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            text += x % 8 == 0 ? "    " : " ";
            text += "0x" + QByteArray::number(row[x], 16).rightJustified(8, '0') + "u,";
            if (x % 8 == 7 || x + 1 == image.width()) {
                text += '\n';
            }
        }
    }
    text += "};\n\n} // namespace tovra\n";

    // Whole or not at all: a header cut short would still compile into a wrong picture.
    QSaveFile file(output);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.flush() || !file.commit()) {
        std::fprintf(stderr, "%s: cannot be written\n", argv[2]);
        return 1;
    }
    return 0;
}
