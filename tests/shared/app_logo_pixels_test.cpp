// The client draws the logo from pixels compiled in at build time, the start-up
// harness's reference window from the PNG they were made from: both must give the
// same picture, pixel for pixel.
#include "shared/widgets/app_logo_pixels.h"

#include "app/theme/app_theme.h"
#include "shared/widgets/app_logo_header.h"
#include "shared/widgets/app_logo_image.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QString>

#include <gtest/gtest.h>

#include <cmath>

namespace tovra {
namespace {

QImage decodedPng()
{
    return QImage(QString::fromLatin1(kAppLogoResource), "png").convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The first pixel where two pictures of one size differ, for the failure message.
std::string firstDifference(const QImage &actual, const QImage &expected)
{
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            if (actual.pixel(x, y) != expected.pixel(x, y)) {
                return QStringLiteral("at (%1, %2): %3 instead of %4")
                    .arg(x)
                    .arg(y)
                    .arg(actual.pixel(x, y), 8, 16, QLatin1Char('0'))
                    .arg(expected.pixel(x, y), 8, 16, QLatin1Char('0'))
                    .toStdString();
            }
        }
    }
    return "none";
}

class AppLogoPixelsTest : public ::testing::Test {
protected:
    void TearDown() override { applyAppTheme(AppTheme::darkTheme()); }
};

TEST_F(AppLogoPixelsTest, CompiledInPixelsAreThePngsPremultiplied)
{
    const QImage png = decodedPng();
    ASSERT_FALSE(png.isNull()) << "the PNG is compiled into its own loader";
    const QImage pixels = appLogoPixels();
    ASSERT_EQ(pixels.size(), png.size());
    EXPECT_EQ(pixels.format(), QImage::Format_ARGB32_Premultiplied);
    // Opaque and partly covered pixels both, so that premultiplying is what is compared.
    int opaque = 0;
    int partial = 0;
    for (int y = 0; y < png.height(); ++y) {
        for (int x = 0; x < png.width(); ++x) {
            const int alpha = qAlpha(png.pixel(x, y));
            opaque += alpha == 255;
            partial += alpha > 0 && alpha < 255;
        }
    }
    EXPECT_GT(opaque, 0);
    EXPECT_GT(partial, 0);
    EXPECT_TRUE(pixels == png) << "first difference " << firstDifference(pixels, png);
}

TEST_F(AppLogoPixelsTest, ScaledLogoIsTheScaledPngAtEveryUse)
{
    struct Case {
        QSizeF logical;
        qreal ratio;
    };
    // The splash's card (358 wide) and the widest card, at the display scalings the
    // client meets, and the reference window's size.
    const Case cases[] = {
        {{250.6, 83.53}, 1.0}, {{250.6, 83.53}, 1.25}, {{250.6, 83.53}, 1.5},
        {{282, 94}, 1.0},      {{282, 94}, 2.0},       {{239.4, 79.8}, 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.logical.width() << " x " << c.logical.height() << " at " << c.ratio);
        const QPixmap fromPixels = scaledAppLogoPixels(c.logical, c.ratio);
        const QPixmap fromPng = scaledAppLogo(c.logical, c.ratio);
        ASSERT_FALSE(fromPixels.isNull());
        ASSERT_EQ(fromPixels.size(), fromPng.size());
        EXPECT_EQ(fromPixels.devicePixelRatio(), c.ratio);
        const QImage actual = fromPixels.toImage();
        const QImage expected = fromPng.toImage();
        EXPECT_TRUE(actual == expected) << "first difference " << firstDifference(actual, expected);
    }
    EXPECT_TRUE(scaledAppLogoPixels(QSizeF(0, 20), 1.0).isNull());
}

// The card as drawn on screen: where the logo stands it shows the PNG's logo over
// the card's colour, in either theme.
TEST_F(AppLogoPixelsTest, LogoCardShowsThePngsLogoInBothThemes)
{
    for (const bool dark : {true, false}) {
        for (const int width : {358, 420}) {
            SCOPED_TRACE(testing::Message() << (dark ? "dark" : "light") << " theme, " << width << " wide");
            applyAppTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            AppLogoHeader header;
            header.resize(width, header.heightForWidth(width));
            const QImage card = header.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            ASSERT_EQ(card.devicePixelRatio(), 1.0);
            const QRectF logo = header.logoRect();
            const QPixmap png = scaledAppLogo(logo.size(), 1.0);
            QImage expected(png.size(), QImage::Format_ARGB32_Premultiplied);
            expected.fill(activeAppTheme().card);
            {
                QPainter painter(&expected);
                painter.drawPixmap(0, 0, png);
            }
            const QImage actual =
                card.copy(QRect(QPoint(int(std::round(logo.x())), int(std::round(logo.y()))), png.size()));
            EXPECT_TRUE(actual == expected) << "first difference " << firstDifference(actual, expected);
        }
    }
}

} // namespace
} // namespace tovra
