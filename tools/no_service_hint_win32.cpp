#include "no_service_hint.hpp"

namespace velnor {

// Windows starts its Smart Card service when the first reader is attached.
const char* no_service_hint() {
    return "The Smart Card service is not running. Plug in the reader (Windows starts the service "
           "for it) and check that the reader's driver is installed in Device Manager.";
}

}  // namespace velnor
