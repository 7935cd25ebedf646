#include "common/hex.hpp"

namespace velnor {

std::string hex_text(std::span<const std::uint8_t> bytes, char separator, HexCase letter_case) {
    const char* digits = letter_case == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && separator != '\0') text.push_back(separator);
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace velnor
