// The program's icon as plain pixels: an opaque blue ring around a blue dot
// on a transparent ground. The tray, the installed icons and the Windows
// tray all draw it from here, so they cannot differ.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velnor {

inline constexpr int ICON_SIZE = 64;  // the size the geometry below is given in

struct IconEllipse {
    int left, top, right, bottom;  // bounding box at ICON_SIZE
    std::uint8_t r, g, b, a;
};

// Drawn in order; each sets the pixels it covers to its colour, without
// blending, so the second punches the hole.
inline constexpr IconEllipse ICON_ELLIPSES[] = {
    {8, 8, 56, 56, 79, 142, 247, 255},
    {18, 18, 46, 46, 0, 0, 0, 0},
    {24, 24, 40, 40, 79, 142, 247, 255},
};

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // row-major, 4 bytes per pixel, not premultiplied
};

// The icon at size x size pixels, the geometry scaled from ICON_SIZE. A
// pixel is covered when its centre lies inside the ellipse.
RgbaImage icon_image(int size = ICON_SIZE);

// The same drawing as scalable vector graphics.
std::string icon_svg();

}  // namespace velnor
