#include "common/library_search.hpp"

namespace velnor {

void restrict_library_search() {}

}  // namespace velnor
