// Windows' UTF-16 text as the UTF-8 that everything else holds.
#pragma once

#include <string>
#include <string_view>

namespace velnor {

// Empty for text that cannot be converted.
std::string narrow(std::wstring_view text);

}  // namespace velnor
