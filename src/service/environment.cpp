#include <cstdlib>

#include "service/service.hpp"

namespace velnor {

std::optional<std::string> computer_name() {
    if (const char* name = std::getenv("COMPUTERNAME")) return std::string(name);
    return std::nullopt;
}

std::string registration_name() {
    return "windows-" + computer_name().value_or("bridge");
}

std::string device_name() {
    return computer_name().value_or("Windows PC");
}

}  // namespace velnor
