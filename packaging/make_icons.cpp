// Writes the program's icon as hicolor theme files: PNGs at the usual sizes
// and an SVG, all drawn by the same code as the tray icon.
// Usage: velnor-make-icons <output-dir>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tray/icon_image.hpp"

namespace {

constexpr int SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool write_png(const std::filesystem::path& path, const velnor::RgbaImage& image) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) {
        png_write_row(png, image.rgba.data() + static_cast<size_t>(y) * image.width * 4);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fflush(file.get()) == 0;
}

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
        if (!write_png(dir / "velnor.png", velnor::icon_image(size))) {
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
