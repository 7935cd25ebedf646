// Every byte stream a server, or anything posing as one, can send as an
// answer, cut into reads where the first byte says.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http_answer_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool status_only = data[0] & 1;
    const std::size_t read_size = 1 + (data[0] >> 1);
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    velnor::HttpAnswerReader reader(status_only);
    using Progress = velnor::HttpAnswerReader::Progress;
    Progress progress = Progress::NeedMore;
    while (!bytes.empty() && (progress == Progress::NeedMore || progress == Progress::Complete)) {
        const std::string_view read = bytes.substr(0, read_size);
        bytes.remove_prefix(read.size());
        progress = reader.take(read);
    }
    if (progress == Progress::NeedMore) progress = reader.end_of_connection();
    // A failure always says what was wrong; a body stays within its cap, and
    // only a complete answer is fit to carry the next one.
    if (progress == Progress::Malformed && reader.fault().empty()) __builtin_trap();
    if (reader.connection_reusable() && progress != Progress::Complete) __builtin_trap();
    if (reader.take_body().size() > velnor::MAX_RESPONSE_BYTES) __builtin_trap();
    return 0;
}
