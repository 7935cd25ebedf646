// The tray icon's drawn image.
#include "tray_icon_qt.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "tray/icon_image.hpp"

namespace velnor {
namespace {

TEST(TrayIcon, IsABlueRingAroundABlueDotOnATransparentGround) {
    const QImage image = tray_icon_image();
    ASSERT_EQ(image.size(), QSize(64, 64));
    ASSERT_TRUE(image.hasAlphaChannel());

    // In hex this is 0x4f8ef7 with full alpha, the colour the end-to-end tests look for in the
    // tray.
    const QRgb blue = qRgba(79, 142, 247, 255);
    struct Point {
        int x, y;
        QRgb expected;
        const char* where;
    };
    // Distances from (32, 32) tell the shapes apart: the dot is hit at 0 and 4 pixels, the hole at
    // 10 and 11, the ring at 20 to 22, the ground from 28 on.
    const Point points[] = {
        {32, 32, blue, "centre of the dot"},
        {28, 32, blue, "inside the dot"},
        {32, 10, blue, "top of the ring"},
        {52, 32, blue, "right of the ring"},
        {14, 44, blue, "ring, lower left"},
        {32, 21, qRgba(0, 0, 0, 0), "hole above the dot"},
        {42, 32, qRgba(0, 0, 0, 0), "hole right of the dot"},
        {0, 0, qRgba(0, 0, 0, 0), "corner"},
        {63, 63, qRgba(0, 0, 0, 0), "corner"},
        {10, 10, qRgba(0, 0, 0, 0), "outside the ring, in its box"},
        {32, 4, qRgba(0, 0, 0, 0), "above the ring"},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.where);
        const QRgb pixel = image.pixel(p.x, p.y);
        EXPECT_EQ(qAlpha(pixel), qAlpha(p.expected)) << p.x << "," << p.y;
        // A fully transparent pixel shows no colour, so only its alpha counts; opaque points must
        // match exactly.
        if (qAlpha(p.expected) == 255) {
            EXPECT_EQ(pixel, p.expected) << p.x << "," << p.y;
        }
    }
}

// The tray shows exactly the plain pixels the installed icons are made of.
TEST(TrayIcon, IsThePlainIconImage) {
    // This format fixes the byte order in memory as R, G, B, A on any platform, which the byte
    // comparison below needs.
    const QImage image = tray_icon_image().convertToFormat(QImage::Format_RGBA8888);
    const RgbaImage pixels = icon_image(ICON_SIZE);
    ASSERT_EQ(image.width(), pixels.width);
    for (int y = 0; y < image.height(); ++y) {
        // Row y starts y * width * 4 bytes into the plain pixels: at width 64, row 2 starts at
        // byte 512.
        ASSERT_EQ(0, std::memcmp(image.constScanLine(y), pixels.rgba.data() + y * pixels.width * 4,
                                 static_cast<size_t>(pixels.width) * 4))
            << "row " << y;
    }
}

}  // namespace
}  // namespace velnor
