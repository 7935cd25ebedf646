// Shared by the crash-safe replace on each system.
#pragma once

#include <filesystem>
#include <string_view>

namespace velnor::detail {

// The characters of a temporary file's six-character suffix ("token.Ab12Cd").
inline constexpr std::string_view TEMPORARY_SUFFIX_CHARS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A replace cut short by a crash or a power cut leaves its temporary file
// beside path; this removes such files (regular files only) and nothing else.
void remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace velnor::detail
