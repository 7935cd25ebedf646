#include "netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velnor::testing {
namespace {

bool write_proc_file(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// An ordinary user may make a network namespace only inside a user namespace
// of its own. There the process keeps its user and group IDs (mapped to
// themselves), so files and peers look the same to the code under test.
bool enter_user_namespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0) return false;
    const bool mapped = write_proc_file("/proc/self/setgroups", "deny") &&
                        write_proc_file("/proc/self/uid_map",
                                        std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
                        write_proc_file("/proc/self/gid_map",
                                        std::to_string(gid) + " " + std::to_string(gid) + " 1");
    if (!mapped) {
        // Unmapped, the process would run as the overflow user: no test means that.
        std::fprintf(stderr, "isolate_network: cannot map the user namespace: %s\n",
                     std::strerror(errno));
        std::abort();
    }
    return true;
}

}  // namespace

bool isolate_network() {
    static const bool isolated = [] {
        if (unshare(CLONE_NEWNET) != 0) {
            if (geteuid() == 0 || !enter_user_namespace() || unshare(CLONE_NEWNET) != 0)
                return false;
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        if (up) {
            request.ifr_flags |= IFF_UP | IFF_RUNNING;
            up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        }
        close(fd);
        return up;
    }();
    return isolated;
}

}  // namespace velnor::testing
