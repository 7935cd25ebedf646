#include "service/platform.hpp"
#include "service/service.hpp"

namespace velnor {

std::optional<std::string> computer_name() {
    return environment_text("COMPUTERNAME");
}

std::string registration_name() {
    return "windows-" + computer_name().value_or("bridge");
}

std::string device_name() {
    return computer_name().value_or("Windows PC");
}

}  // namespace velnor
