// The default browser on a POSIX desktop: xdg-open.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/display_platform.hpp"
#include "common/spawn_posix.hpp"
#include "panel_internal.hpp"

extern char** environ;

namespace velnor {

Outcome open_in_browser(const std::string& url) {
    if (!display_named_in_process()) {
        // Without a desktop, xdg-open would fall back to a text browser on
        // our own terminal.
        return Outcome::failed("no desktop display");
    }
    SpawnSetup spawn;
    posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(spawn.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(spawn.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The browser gets none of this program's connections.
    spawn.close_from(STDERR_FILENO + 1);
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, "xdg-open", spawn.actions(), spawn.attributes(), argv, environ);
    if (spawned != 0)
        return Outcome::failed(std::string("cannot run xdg-open: ") + std::strerror(spawned));

    // xdg-open normally hands the address to the browser and ends at once;
    // some desktops keep it until the browser ends, which counts as opened.
    for (int waited_ms = 0; waited_ms < 5000; waited_ms += 50) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Outcome::done();
            return Outcome::failed("xdg-open found no browser");
        }
        if (done < 0) return Outcome::done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return Outcome::done();
}

}  // namespace velnor
