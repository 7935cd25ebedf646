/*
 * Recognises leftover temporary files by entry type and name, with one template for narrow and
 * wide names.
 */
#include "stale_temporaries.hpp"

#include <type_traits>

namespace velnor::detail {
namespace {

template <typename Char>
bool is_temporary_name(std::basic_string_view<Char> name, std::basic_string_view<Char> target) {
    // For "token", only names of 5 + 1 + 6 = 12 characters pass; checking the length first keeps
    // the index in range.
    if (name.size() != target.size() + 1 + TEMPORARY_SUFFIX_LENGTH ||
        name.substr(0, target.size()) != target || name[target.size()] != Char('.'))
        return false;
    for (const Char c : name.substr(target.size() + 1)) {
        // Without the range check, wide 0x0141 would narrow to 'A' and match.
        if (static_cast<std::make_unsigned_t<Char>>(c) > 0x7F ||
            TEMPORARY_SUFFIX_CHARS.find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

bool is_stale_temporary(std::string_view name, EntryType type, std::string_view target) {
    return type == EntryType::RegularFile && is_temporary_name(name, target);
}

bool is_stale_temporary(std::wstring_view name, EntryType type, std::wstring_view target) {
    return type == EntryType::RegularFile && is_temporary_name(name, target);
}

}  // namespace velnor::detail
