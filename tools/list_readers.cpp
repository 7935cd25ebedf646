// Prints the PC/SC readers, one per line; exit status 0 when there is one,
// 1 when none is attached, 2 when PC/SC itself fails. The first thing to
// run when the bridge sees no reader; the quick start uses it too. It ends
// with where the bridge keeps its log, on standard error, so that the
// listing stays the readers alone: on Windows it is the one console tool.
#include <iostream>

#include "common/library_search.hpp"
#include "common/log.hpp"
#include "no_service_hint.hpp"
#include "reader/reader.hpp"
#include "service/log_file.hpp"
#include "service/settings.hpp"

namespace {

int list() {
    try {
        const auto readers = velnor::list_readers();
        if (readers.empty()) std::cerr << "No reader attached.\n";
        for (const auto& name : readers) std::cout << name << '\n';
        return readers.empty() ? 1 : 0;
    } catch (const velnor::PcscError& error) {
        std::cerr << error.what() << '\n';
        if (error.kind() == velnor::PcscFailure::service_missing)
            std::cerr << velnor::no_service_hint() << '\n';
        return 2;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 2;
    }
}

void tell_log_file() {
    velnor::Settings settings;
    settings.home = velnor::home_directory();
    if (settings.home.empty()) return;
    const std::u8string path = velnor::log_file_path(settings).u8string();
    std::cout.flush();
    std::cerr << "The bridge's log: " << velnor::log_text(std::string(path.begin(), path.end()))
              << '\n';
}

}  // namespace

int main() {
    velnor::restrict_library_search();
    const int status = list();
    tell_log_file();
    return status;
}
