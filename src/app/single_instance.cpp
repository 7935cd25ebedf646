/*
 * Lets no std::exception out to the caller: a handler that throws one, or an empty handler, gives
 * Refused.
 */
#include "single_instance.hpp"

#include <exception>

namespace velnor {

RunMode::OpenOutcome answer_another_start(const AnotherStartHandler& on_another_start) noexcept {
    try {
        if (on_another_start) return on_another_start();
    } catch (const std::exception&) {
    }
    return RunMode::OpenOutcome::Refused;
}

}  // namespace velnor
