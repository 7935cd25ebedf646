#include "tray_icon_qt.hpp"

#include "tray/icon_image.hpp"

namespace velnor {

QImage tray_icon_image() {
    const RgbaImage pixels = icon_image(ICON_SIZE);
    QImage image(pixels.rgba.data(), pixels.width, pixels.height, pixels.width * 4,
                 QImage::Format_RGBA8888);
    return image.copy();  // own the pixels beyond this function
}

}  // namespace velnor
