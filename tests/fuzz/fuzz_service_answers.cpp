// Every answer the service can send to registration and to the pending poll.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/exchanges.hpp"
#include "service/registration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    velnor::is_pending_answer(body);
    const auto answer = velnor::parse_registration_answer(body);
    // A failure always comes with its description, a token never with one.
    if (answer.failure && (answer.token || answer.failure->empty())) __builtin_trap();
    return 0;
}
