// The icon's plain pixels, at the tray's size and at the installed sizes.
#include "tray/icon_image.hpp"

#include <gtest/gtest.h>

#include <array>

namespace velnor {
namespace {

using Rgba = std::array<std::uint8_t, 4>;

// Does no range check, so x and y must lie inside the image.
Rgba pixel(const RgbaImage& image, int x, int y) {
    const auto* p = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

constexpr Rgba BLUE{79, 142, 247, 255};
// The comparison covers all four channels, so a clear pixel must have zero colour as well as zero
// alpha.
constexpr Rgba CLEAR{0, 0, 0, 0};

TEST(IconImage, IsABlueRingAroundABlueDotOnATransparentGround) {
    const RgbaImage image = icon_image();
    // These are ASSERTs because pixel() indexes the buffer by the width; a wrong size must stop
    // the test before any pixel is read.
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 64);
    ASSERT_EQ(image.rgba.size(), 64u * 64u * 4u);
    struct Point {
        int x, y;
        Rgba expected;
        const char* where;
    };
    // The shape is a ring between radius 14 and 24 and a dot of radius 8, all around 32,32. So
    // 32,10 lies 22 above the centre, on the ring, and 32,21 lies 11 above it, in the hole. At the
    // left edge, column 8 has its middle 23.5 from the centre and is blue, while column 7 at 24.5
    // is clear.
    const Point points[] = {
        {32, 32, BLUE, "centre of the dot"},
        {28, 32, BLUE, "inside the dot"},
        {32, 10, BLUE, "top of the ring"},
        {52, 32, BLUE, "right of the ring"},
        {14, 44, BLUE, "ring, lower left"},
        {32, 21, CLEAR, "hole above the dot"},
        {42, 32, CLEAR, "hole right of the dot"},
        {0, 0, CLEAR, "corner"},
        {63, 63, CLEAR, "corner"},
        {10, 10, CLEAR, "outside the ring, in its box"},
        {32, 4, CLEAR, "above the ring"},
        {8, 32, BLUE, "left edge of the ring's box"},
        {7, 32, CLEAR, "just left of the ring's box"},
    };
    for (const auto& p : points) {
        EXPECT_EQ(pixel(image, p.x, p.y), p.expected) << p.where << " at " << p.x << "," << p.y;
    }
}

TEST(IconImage, ScalesWithTheSameShapeAndIsSymmetric) {
    for (const int size : {16, 32, 128, 256}) {
        SCOPED_TRACE(size);
        const RgbaImage image = icon_image(size);
        const int c = size / 2;
        EXPECT_EQ(pixel(image, c, c), BLUE);                // dot
        // Points on the 64 grid are scaled with integer division: at size 16, 21 becomes 5 and 10
        // becomes 2.
        EXPECT_EQ(pixel(image, c, size * 21 / 64), CLEAR);  // hole
        EXPECT_EQ(pixel(image, c, size * 10 / 64), BLUE);   // ring
        EXPECT_EQ(pixel(image, 0, 0), CLEAR);               // ground
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                // The mirror of column x is size - 1 - x, so 0 pairs with 15 at size 16. ASSERT
                // stops at the first mismatch instead of reporting thousands.
                ASSERT_EQ(pixel(image, x, y), pixel(image, size - 1 - x, y)) << x << "," << y;
                ASSERT_EQ(pixel(image, x, y), pixel(image, x, size - 1 - y)) << x << "," << y;
            }
        }
    }
}

TEST(IconImage, VectorFormHasTheRingAndTheDot) {
    const std::string svg = icon_svg();
    // Searching backwards from position 0 can match only at the very start.
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.find("viewBox=\"0 0 64 64\""), std::string::npos);
    // The ring is the outer ellipse with the hole cut out, then the dot.
    EXPECT_NE(svg.find("d=\"M8 32A24 24 0 1 0 56 32A24 24 0 1 0 8 32ZM18 32A14 14"),
              std::string::npos)
        << svg;
    EXPECT_NE(svg.find("d=\"M24 32A8 8 0 1 0 40 32A8 8 0 1 0 24 32Z\""), std::string::npos) << svg;
    EXPECT_EQ(svg.find("fill-opacity"), std::string::npos);  // both are opaque
}

}  // namespace
}  // namespace velnor
