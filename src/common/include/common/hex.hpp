// Bytes as hexadecimal text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velnor {

enum class HexCase { Upper, Lower };

// Two digits per byte, in order, with separator between bytes (none when
// separator is '\0'): {0x04, 0xA2} -> "04-A2".
std::string hex_text(std::span<const std::uint8_t> bytes, char separator = '\0',
                     HexCase letter_case = HexCase::Upper);

}  // namespace velnor
