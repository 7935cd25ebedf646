// What to do when the system's PC/SC service is not there, in the words of
// the system (one implementation per platform).
#pragma once

namespace velnor {

const char* no_service_hint();

}  // namespace velnor
