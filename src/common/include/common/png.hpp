// Writing an RGBA image as a PNG file: the installed icons and the GUI
// tests' screenshots.
#pragma once

#include <cstdint>
#include <filesystem>

namespace velnor {

// rgba: height rows of width pixels, 4 bytes each, not premultiplied.
// False when the file cannot be written.
bool write_png(const std::filesystem::path& path, int width, int height, const std::uint8_t* rgba);

}  // namespace velnor
