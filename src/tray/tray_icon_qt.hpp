// The tray icon's image: an opaque blue ring around a blue dot on a
// transparent ground, 64 x 64.
#pragma once

#include <QImage>

namespace velnor {

QImage tray_icon_image();

}  // namespace velnor
