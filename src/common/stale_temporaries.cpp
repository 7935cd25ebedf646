#include "stale_temporaries.hpp"

#include <system_error>

namespace velnor::detail {
namespace {

using Name = std::filesystem::path::string_type;  // wide on Windows

bool is_temporary_of(const Name& candidate, const Name& target) {
    if (candidate.size() != target.size() + 1 + TEMPORARY_SUFFIX_LENGTH ||
        candidate.compare(0, target.size(), target) != 0)
        return false;
    if (candidate[target.size()] != '.') return false;
    for (size_t i = target.size() + 1; i < candidate.size(); ++i) {
        const auto c = candidate[i];
        if (c > 0x7F || TEMPORARY_SUFFIX_CHARS.find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& path) {
    std::error_code error;
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const Name target = path.filename().native();
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (is_temporary_of(entry.path().filename().native(), target) &&
            entry.is_regular_file(error) && !entry.is_symlink(error)) {
            std::filesystem::remove(entry.path(), error);
        }
    }
}

}  // namespace velnor::detail
