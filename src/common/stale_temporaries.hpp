// What the crash-safe replace leaves behind when it is cut short, the same
// on every system. Each replace lists the target's directory its own way
// and removes what this names.
#pragma once

#include <cstddef>
#include <string_view>

namespace velnor::detail {

// A temporary file's suffix: six of these characters ("token.Ab12Cd"), as
// mkstemp names them.
inline constexpr std::size_t TEMPORARY_SUFFIX_LENGTH = 6;
inline constexpr std::string_view TEMPORARY_SUFFIX_CHARS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

enum class EntryType {
    RegularFile,
    Other,  // a directory, a symbolic link (not followed), a FIFO, a device, a socket
};

// Whether the directory entry `name` (of type `type`, its link not
// followed) is a temporary file that a replace of `target` in the same
// directory left: a regular file named target, a dot and a suffix. Anything
// else so named was put there by someone else and stays.
bool is_stale_temporary(std::string_view name, EntryType type, std::string_view target);
bool is_stale_temporary(std::wstring_view name, EntryType type, std::wstring_view target);

}  // namespace velnor::detail
