/*
 * Writes 8-bit RGBA pixels to a PNG file through libpng, row by row, and returns false if any step
 * fails. A failed write can leave a partial file at the path.
 */
#include "common/png.hpp"

#include <png.h>

#include <cstdio>
#include <memory>

namespace velnor {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

bool write_png(const std::filesystem::path& path, int width, int height, const std::uint8_t* rgba) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        // Reached with png null or only info missing; libpng accepts a null png here.
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // libpng reports its failures by longjmp; nothing here owns more than
    // the file, which the unique_ptr closes.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        // Rows are packed without padding: at width 100, row 2 starts at byte 800.
        png_write_row(png, rgba + static_cast<size_t>(y) * width * 4);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may fail to reach the file only now, and the deleter ignores what fclose
    // returns.
    return std::fflush(file.get()) == 0;
}

}  // namespace velnor
