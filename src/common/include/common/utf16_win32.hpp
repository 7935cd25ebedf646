// Windows' UTF-16 text and the UTF-8 that everything else holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// Empty for text that cannot be converted.
std::string narrow(std::wstring_view text);
// None for text that is not UTF-8.
std::optional<std::wstring> widen(std::string_view text);

}  // namespace velnor
