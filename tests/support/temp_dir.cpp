/*
 * Gives tests scratch directories and small helpers that read, write and list files. A TempDir
 * claims its path by creating it, and its destructor gives the owner full rights across the tree
 * before deleting it, passing error codes so that a failed step does not throw.
 */
#include "temp_dir.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace velnor::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate =
            fs::temp_directory_path() /
            ("velnor-test-" + std::to_string(random()) + std::to_string(random()));
        // false when it exists: each test gets a directory nobody else made.
        if (!fs::create_directory(candidate)) continue;
        // Replacing the mode drops whatever the umask left to group and others.
        fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace);
        path_ = candidate;
        return;
    }
    throw std::runtime_error("no fresh temporary directory");
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Make read-only test directories removable again.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // The walk visits only what lies below path_, so the directory itself is handled here.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string, without an exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace velnor::testing
