// Whole-file reads of the service's state; writes use velnor::replace_file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velnor::dev {

// Throws std::runtime_error when the file cannot be read.
std::string read_whole_file(const std::filesystem::path& path);

// Creates the state directory if needed and makes it the owner's alone
// (0700), also when it was already there: it holds the bridges' tokens and
// the CA's key. Throws std::filesystem::filesystem_error when it cannot.
void prepare_state_dir(const std::filesystem::path& dir);

}  // namespace velnor::dev
