#pragma once

#include <string_view>

namespace velnor::dev {

// The self-contained HTML of GET /management.
std::string_view management_page_html();

}  // namespace velnor::dev
