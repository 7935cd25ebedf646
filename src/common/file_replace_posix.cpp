#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "common/file_replace.hpp"
#include "common/unique_fd.hpp"
#include "stale_temporaries.hpp"

namespace velnor {
namespace {

[[noreturn]] void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::string name) : name_(std::move(name)) {}
    ~TemporaryFile() {
        if (!kept_) ::unlink(name_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void keep() { kept_ = true; }

  private:
    std::string name_;
    bool kept_ = false;
};

}  // namespace

void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    // One replace at a time in this process, so that clearing leftovers
    // never takes the temporary file of a replace under way on another thread.
    static std::mutex* replacing = new std::mutex;  // never destroyed: threads may write late
    std::lock_guard lock(*replacing);
    detail::remove_stale_temporaries(path);
    std::string temporary = path.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) fail_errno("cannot create a temporary file for " + path.string());
    TemporaryFile guard(temporary);
    if (::fchmod(fd.get(), mode) != 0) fail_errno("cannot set the mode of " + temporary);
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_errno("cannot write " + temporary);
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) fail_errno("cannot sync " + temporary);
    if (::close(fd.release()) != 0) fail_errno("cannot close " + temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        fail_errno("cannot rename " + temporary + " to " + path.string());
    guard.keep();

    const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) fail_errno("cannot sync " + parent.string());
}

}  // namespace velnor
