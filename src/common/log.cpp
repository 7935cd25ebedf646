#include "common/log.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <span>

#include "common/hex.hpp"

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

std::function<void(std::string_view)>& log_copy() {
    static auto* copy = new std::function<void(std::string_view)>;
    return *copy;
}

bool is_control_character(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The first UTF-8 sequence of text; none for a byte that starts no valid
// one (a stray continuation byte, an overlong form, a surrogate, a value
// past U+10FFFF, a sequence cut short).
std::optional<Decoded> decode_utf8(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return Decoded{value, length};
}

// Characters that end a line for some log readers (C1 controls, the line
// and paragraph separators) or reorder what a person reads (the bidi
// embedding, override and isolate controls).
bool is_escaped_code_point(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

std::string code_point_escape(char32_t c) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(DIGITS[(c >> shift) & 0xF]);
    return out;
}

}  // namespace

void log_line(std::string_view line) {
    std::lock_guard lock(log_mutex());
    if (auto& sink = log_sink()) {
        sink(line);
    } else {
        // Without a standard output the line goes nowhere and nothing fails.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    if (auto& copy = log_copy()) copy(line);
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
    while (!text.empty()) {
        const auto next = decode_utf8(text);
        if (!next) {
            // Not UTF-8: the byte alone, so that a reader decoding the line
            // cannot join it with what follows.
            const auto byte = static_cast<unsigned char>(text.front());
            out += "\\x" + hex_text(std::span(&byte, 1));
            text.remove_prefix(1);
            continue;
        }
        if (next->code_point < 0x80 && is_control_character(text.front())) {
            const auto byte = static_cast<unsigned char>(text.front());
            out += "\\x" + hex_text(std::span(&byte, 1));
        } else if (is_escaped_code_point(next->code_point)) {
            out += code_point_escape(next->code_point);
        } else {
            out.append(text.substr(0, next->length));
        }
        text.remove_prefix(next->length);
    }
    return out;
}

std::string without_userinfo(std::string_view text) {
    constexpr std::string_view separator = "://";
    std::string kept;
    size_t from = 0;
    for (size_t found; (found = text.find(separator, from)) != std::string_view::npos;) {
        const size_t start = found + separator.size();
        // The address ends where a quote, a blank or the text ends; the host
        // comes after its last '@', whatever the password holds.
        size_t end = text.find_first_of(" \t'\"<>", start);
        if (end == std::string_view::npos) end = text.size();
        const size_t at = text.substr(start, end - start).rfind('@');
        kept.append(text.substr(from, start - from));
        from = at == std::string_view::npos ? start : start + at + 1;
    }
    kept.append(text.substr(from));
    return kept;
}

void set_log_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(log_mutex());
    log_sink() = std::move(sink);
}

void set_log_copy(std::function<void(std::string_view)> copy) {
    std::lock_guard lock(log_mutex());
    log_copy() = std::move(copy);
}

}  // namespace velnor
