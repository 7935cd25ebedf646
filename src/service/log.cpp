/*
 * Hands each line, under one mutex, to the installed sink or, when there is none, to standard
 * output with a line end added. The same mutex guards replacing the sink. Escaping is a separate
 * step: log_line passes on control characters as they come, so text from elsewhere goes through
 * log_text first.
 */
#include <cstdio>
#include <mutex>
#include <span>

#include "common/hex.hpp"
#include "service/service.hpp"

namespace velnor {
namespace {

std::mutex& log_mutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: abandoned threads may log late
    return *mutex;
}

std::function<void(std::string_view)>& log_sink() {
    static auto* sink = new std::function<void(std::string_view)>;
    return *sink;
}

bool is_control_character(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Compared as unsigned, so that UTF-8 bytes from 0x80 up, negative where char is signed, do
    // not count as below 0x20.
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

void log_line(std::string_view line) {
    std::lock_guard lock(log_mutex());
    if (auto& sink = log_sink()) {
        // Runs with the mutex held: a sink that calls log_line or set_log_sink would lock it a
        // second time.
        sink(line);
        return;
    }
    // Without a standard output the line goes nowhere and nothing fails.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool holds_control_character(std::string_view text) {
    for (const char c : text) {
        if (is_control_character(c)) return true;
    }
    return false;
}

std::string log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (is_control_character(c)) {
            const auto byte = static_cast<unsigned char>(c);
            out += "\\x" + hex_text(std::span(&byte, 1));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void set_log_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(log_mutex());
    log_sink() = std::move(sink);
}

}  // namespace velnor
