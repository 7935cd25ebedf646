/*
 * Supplies the pcscd install-and-start advice as a string literal, which callers must not free.
 */
#include "no_service_hint.hpp"

namespace velnor {

const char* no_service_hint() {
    return "pcscd, the PC/SC daemon, is not running. Install it (apt install pcscd libccid) and "
           "start it: sudo systemctl enable --now pcscd.socket";
}

}  // namespace velnor
