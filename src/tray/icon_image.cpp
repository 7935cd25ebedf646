/*
 * Draws the ellipses of ICON_ELLIPSES either as an RGBA pixel buffer of a chosen size or as SVG
 * text. Both walk the table in order, so a later ellipse wins where it overlaps an earlier one.
 * Neither keeps state between calls.
 */
#include "tray/icon_image.hpp"

#include <cstdio>

namespace velnor {

RgbaImage icon_image(int size) {
    RgbaImage image{size, size, std::vector<std::uint8_t>(static_cast<size_t>(size) * size * 4, 0)};
    const double scale = static_cast<double>(size) / ICON_SIZE;
    for (const auto& e : ICON_ELLIPSES) {
        const double cx = (e.left + e.right) / 2.0 * scale;
        const double cy = (e.top + e.bottom) / 2.0 * scale;
        const double rx = (e.right - e.left) / 2.0 * scale;
        const double ry = (e.bottom - e.top) / 2.0 * scale;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                // Adding 0.5 samples the pixel's centre: at size 64 the first ellipse has cx 32
                // and rx 24, so on the middle rows x = 8 gives about -0.98 and is covered, while x
                // = 7 gives -1.02 and is not.
                const double dx = (x + 0.5 - cx) / rx;
                const double dy = (y + 0.5 - cy) / ry;
                if (dx * dx + dy * dy > 1.0) continue;
                auto* pixel = &image.rgba[(static_cast<size_t>(y) * size + x) * 4];
                pixel[0] = e.r;
                pixel[1] = e.g;
                pixel[2] = e.b;
                pixel[3] = e.a;
            }
        }
    }
    return image;
}

std::string icon_svg() {
    // SVG cannot punch a hole by painting transparency: each transparent
    // ellipse is cut out of the earlier ones with an even-odd path instead
    // (exact for ellipses that lie inside the ones before them, as here).
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" "
        "viewBox=\"0 0 64 64\">\n";
    const auto ellipse_path = [](const IconEllipse& e) {
        const double cx = (e.left + e.right) / 2.0, cy = (e.top + e.bottom) / 2.0;
        const double rx = (e.right - e.left) / 2.0, ry = (e.bottom - e.top) / 2.0;
        char text[160];
        // Two arcs, left to right and back, since an SVG arc whose ends coincide draws nothing.
        // The first ellipse starts at M8 32, reaches 56 32 and returns.
        std::snprintf(text, sizeof text, "M%g %gA%g %g 0 1 0 %g %gA%g %g 0 1 0 %g %gZ", cx - rx, cy,
                      rx, ry, cx + rx, cy, rx, ry, cx - rx, cy);
        return std::string(text);
    };
    const size_t count = std::size(ICON_ELLIPSES);
    for (size_t i = 0; i < count; ++i) {
        const auto& e = ICON_ELLIPSES[i];
        if (e.a == 0) continue;
        std::string path = ellipse_path(e);
        // Only later holes cut this ellipse: the outer one gets the hole's path, while the dot,
        // drawn after the hole, stays whole.
        for (size_t j = i + 1; j < count; ++j) {
            if (ICON_ELLIPSES[j].a == 0) path += ellipse_path(ICON_ELLIPSES[j]);
        }
        char fill[64];
        std::snprintf(fill, sizeof fill, "#%02x%02x%02x", e.r, e.g, e.b);
        svg +=
            "  <path fill=\"" + std::string(fill) + "\" fill-rule=\"evenodd\" d=\"" + path + "\"";
        // Left out when opaque, which is SVG's default.
        if (e.a != 255) {
            char opacity[32];
            std::snprintf(opacity, sizeof opacity, " fill-opacity=\"%.3f\"", e.a / 255.0);
            svg += opacity;
        }
        svg += "/>\n";
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace velnor
