// The PC/SC layer's reader lists and the card's answers to GET DATA.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "reader/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto names =
        velnor::parse_reader_list(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& name : names) {
        if (name.empty() || name.find('\0') != std::string::npos) __builtin_trap();
    }
    try {
        const auto response = velnor::parse_response(std::span(data, size));
        const std::string uid = velnor::uid_text(response.data);
        // Two hex digits a byte with a dash between: 4 bytes give 4 * 3 - 1 = 11 characters. Empty
        // data is excepted because 0 * 3 - 1 wraps round in size_t.
        if (!response.data.empty() && uid.size() != response.data.size() * 3 - 1) __builtin_trap();
        if (uid.find_first_not_of("0123456789ABCDEF-") != std::string::npos) __builtin_trap();
    } catch (const velnor::PcscError&) {
        // Refusal is allowed only for 0 or 1 bytes, too short for a status word.
        if (size >= 2) __builtin_trap();
    }
    return 0;
}
