// Writes the program's icon as hicolor theme files: PNGs at the usual sizes
// and an SVG, all drawn by the same code as the tray icon.
// Usage: velnor-make-icons <output-dir>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/png.hpp"
#include "tray/icon_image.hpp"

namespace {

constexpr int SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velnor-make-icons <output-dir>\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    for (const int size : SIZES) {
        const auto dir = out / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        std::filesystem::create_directories(dir);
        const velnor::RgbaImage image = velnor::icon_image(size);
        if (!velnor::write_png(dir / "velnor.png", image.width, image.height, image.rgba.data())) {
            std::fprintf(stderr, "velnor-make-icons: cannot write %s\n", dir.c_str());
            return 1;
        }
    }
    const auto scalable = out / "scalable" / "apps";
    std::filesystem::create_directories(scalable);
    std::ofstream svg(scalable / "velnor.svg", std::ios::binary);
    svg << velnor::icon_svg();
    if (!svg.flush()) {
        std::fprintf(stderr, "velnor-make-icons: cannot write the SVG\n");
        return 1;
    }
    return 0;
}
