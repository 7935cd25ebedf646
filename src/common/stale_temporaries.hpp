// Shared by the crash-safe replace on each system.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace velnor::detail {

// A temporary file's suffix: six of these characters ("token.Ab12Cd"), as
// mkstemp names them.
inline constexpr std::size_t TEMPORARY_SUFFIX_LENGTH = 6;
inline constexpr std::string_view TEMPORARY_SUFFIX_CHARS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A replace cut short by a crash or a power cut leaves its temporary file
// beside path; this removes such files (regular files only) and nothing else.
// (The POSIX replace does the same through its directory descriptor.)
void remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace velnor::detail
