// Reading the log file back: its lines' texts, each line checked for its
// local-time stamp and for being whole.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace velnor::testing {

// 2026-12-17T18:04:05.123+01:00
inline const std::string LOG_STAMP = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";

struct StampedLine {
    std::string stamp;
    std::string text;
};

// Every line of the file at path (none when it is missing); a line without
// its stamp, or a last line without its end, fails the test.
inline std::vector<StampedLine> stamped_lines(const std::filesystem::path& path) {
    std::vector<StampedLine> lines;
    if (!std::filesystem::exists(path)) return lines;
    const std::string content = read_file(path);
    EXPECT_TRUE(content.empty() || content.back() == '\n') << "a line was cut: " << path;
    const std::regex stamped("^(" + LOG_STAMP + ") (.*)$");
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string line = content.substr(start, end - start);
        std::smatch match;
        if (std::regex_match(line, match, stamped)) {
            lines.push_back({match[1], match[2]});
        } else {
            ADD_FAILURE() << "not a whole stamped line: " << line;
        }
        start = end + 1;
    }
    return lines;
}

inline std::vector<std::string> stamped_texts(const std::filesystem::path& path) {
    std::vector<std::string> texts;
    for (auto& line : stamped_lines(path)) texts.push_back(std::move(line.text));
    return texts;
}

}  // namespace velnor::testing
