// A stand-in for the panel window's companion: the link without Qt, so the
// launcher and the link are tested on every platform (under Wine for
// Windows). What it does comes from VELNOR_FAKE_PANEL:
//   fail      reports "no display" and ends with the failure status
//   status7   ends with status 7, reporting nothing
//   said7     reports "half way" and ends with status 7
//   said0     reports "a note" and ends with status 0
//   silent3   ends with the failure status, reporting nothing
//   window    a "window" until the program asks it to close (it writes
//             "closed") or another start raises it (it writes "raised" and
//             closes, so the test sees the end)
//   unshown   as window, but it never says that its window shows
// In VELNOR_FAKE_PANEL_MARKS it writes "watching" once it listens, then what
// happened.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "panel/companion.hpp"

namespace {

void mark(const char* what) {
    if (const char* path = std::getenv("VELNOR_FAKE_PANEL_MARKS")) {
        std::ofstream(path, std::ios::app | std::ios::binary) << what << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    velnor::CompanionLink link(argc, argv);
    if (!link.bind_to_parent()) return 0;
    const std::string mode =
        std::getenv("VELNOR_FAKE_PANEL") ? std::getenv("VELNOR_FAKE_PANEL") : "";
    if (mode == "fail") {
        link.report_failure("no display\n");
        return velnor::COMPANION_FAILED_STATUS;
    }
    if (mode == "status7") return 7;
    if (mode == "said7" || mode == "said0") {
        link.report_failure(mode == "said7" ? "half way" : "a note");
        return mode == "said7" ? 7 : 0;
    }
    if (mode == "silent3") return velnor::COMPANION_FAILED_STATUS;

    std::mutex mutex;
    std::condition_variable changed;
    const char* ending = nullptr;
    const auto end_with = [&](const char* what) {
        std::lock_guard lock(mutex);
        if (!ending) ending = what;
        changed.notify_all();
    };
    link.watch([&] { end_with("closed"); }, [&] { end_with("raised"); });
    if (mode == "window") link.report_shown();
    mark("watching");
    const char* ended = nullptr;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ending != nullptr; });
        ended = ending;
    }
    // Not under the lock: the link holds its own while it calls a handler.
    link.unwatch();
    mark(ended);
    return 0;
}
