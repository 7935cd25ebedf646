/*
 * Reads a file's bytes into a string and prepares the directory for the service's state.
 */
#include "devservice/files.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velnor::dev {

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return text.str();
}

void prepare_state_dir(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    // create_directories leaves an existing directory's mode alone, so the mode is set in a
    // separate step.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
}

}  // namespace velnor::dev
