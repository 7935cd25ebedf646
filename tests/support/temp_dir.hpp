// Files for tests on every platform: a fresh directory removed at the end,
// whole-file reads and writes, a directory's names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velnor::testing {

// A fresh directory under the system's temporary directory, the user's
// alone, removed at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// The names in dir, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace velnor::testing
