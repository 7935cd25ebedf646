// The X display probe for test scripts: where a colour shows on the screen,
// and screenshots of a part of it.
//   velnor-x11-tool locate RRGGBB X Y WIDTH HEIGHT
//       prints "X Y COUNT": the centre of the pixels of exactly that colour
//       in the rectangle and how many there are; status 1 when there are none
//   velnor-x11-tool shot FILE.png X Y WIDTH HEIGHT
// Status 2: wrong arguments, or the display cannot be read.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "x11_probe.hpp"

namespace {

int usage() {
    std::fputs(
        "usage: velnor-x11-tool locate RRGGBB X Y WIDTH HEIGHT\n"
        "       velnor-x11-tool shot FILE.png X Y WIDTH HEIGHT\n",
        stderr);
    return 2;
}

bool parse_int(const char* text, int& value) {
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < -100000 || parsed > 100000) return false;
    value = static_cast<int>(parsed);
    return true;
}

int locate(unsigned long colour, const velnor::testing::XProbe::Capture& shot) {
    long long sum_x = 0, sum_y = 0, count = 0;
    for (int row = 0; row < shot.height; ++row) {
        for (int column = 0; column < shot.width; ++column) {
            const auto* pixel = &shot.rgba[(static_cast<size_t>(row) * shot.width + column) * 4];
            const unsigned long value = (static_cast<unsigned long>(pixel[0]) << 16) |
                                        (static_cast<unsigned long>(pixel[1]) << 8) | pixel[2];
            if (value != colour) continue;
            sum_x += shot.x + column;
            sum_y += shot.y + row;
            ++count;
        }
    }
    if (count == 0) return 1;
    std::printf("%lld %lld %lld\n", sum_x / count, sum_y / count, count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) return usage();
    const std::string_view command = argv[1];
    int x = 0, y = 0, width = 0, height = 0;
    if (!parse_int(argv[3], x) || !parse_int(argv[4], y) || !parse_int(argv[5], width) ||
        !parse_int(argv[6], height)) {
        return usage();
    }
    try {
        velnor::testing::XProbe probe;
        if (command == "shot") return probe.screenshot(argv[2], x, y, width, height) ? 0 : 2;
        if (command != "locate") return usage();
        char* end = nullptr;
        const unsigned long colour = std::strtoul(argv[2], &end, 16);
        if (std::string_view(argv[2]).size() != 6 || *end != '\0') return usage();
        const auto shot = probe.capture(x, y, width, height);
        if (!shot) return 2;
        return locate(colour, *shot);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velnor-x11-tool: %s\n", error.what());
        return 2;
    }
}
