#include "netns.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace velnor::testing {

bool isolate_network() {
    static const bool isolated = [] {
        if (unshare(CLONE_NEWNET) != 0) return false;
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
