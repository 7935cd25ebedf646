/*
 * Lets one process per directory act as the running bridge and passes later starts on to it. A
 * claim prepares the directory, then tries an exclusive flock without waiting; the kernel drops
 * that lock when its holder ends, even by a crash. The winner binds a Unix socket beside the lock
 * file where it can and answers on a detached thread, while a loser connects there, sends one line
 * and turns the reply into its result. The lock comes before any change to the socket, because
 * holding it shows that an old socket file has no living owner.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "common/unique_fd.hpp"
#include "single_instance.hpp"

namespace velnor {
namespace {

constexpr const char* LOCK_FILE = "velnor-bridge.lock";
constexpr const char* SOCKET_FILE = "velnor-bridge.sock";
constexpr const char* OPEN_REQUEST = "open\n";
constexpr const char* OPENED_ANSWER = "opened\n";
constexpr const char* REFUSED_ANSWER = "refused\n";
// The running bridge binds its socket just after taking the lock; a start
// in between waits this long for it.
constexpr auto HANDOVER_WAIT = std::chrono::seconds(3);

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool is_private_directory(const std::filesystem::path& dir) {
    struct stat info {};
    // lstat does not follow links, so a symlink to a private directory fails too. Mode 0700
    // passes; 0750 fails, since 0750 & 0077 leaves 0050.
    return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The closing zero must fit as well: with Linux's 108-byte sun_path, 107 characters pass and
    // 108 do not.
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    // 2500 ms becomes 2 s and 500000 µs. The limit holds for each single read or send, not for the
    // whole exchange.
    timeval value{static_cast<time_t>(timeout.count() / 1000),
                  static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

bool peer_is_this_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    // A time-out, an error or the peer's close returns what has come so far; without its newline
    // it equals none of the expected lines.
    while (line.size() < 64 && ::read(fd, &c, 1) == 1) {
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

void write_all(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        // MSG_NOSIGNAL turns a peer that has gone into an error return; SIGPIPE would by default
        // end the process.
        const ssize_t n = ::send(fd, text, left, MSG_NOSIGNAL);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Serves later starts for the rest of the process's life.
void serve(int listener, AnotherStartHandler on_another_start) {
    for (;;) {
        UniqueFd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::this_thread::sleep_for(std::chrono::seconds(1));  // e.g. out of descriptors
            continue;
        }
        // Closed without an answer, which hand_over at the other end reports as "refused".
        if (!peer_is_this_user(peer.get())) continue;
        set_timeouts(peer.get(), std::chrono::seconds(2));
        if (read_line(peer.get()) != OPEN_REQUEST) continue;
        bool opened = false;
        try {
            // An empty handler or a std::exception leaves opened false, so the other start still
            // gets its refusal and this thread lives on.
            opened = on_another_start && on_another_start();
        } catch (const std::exception&) {
        }
        write_all(peer.get(), opened ? OPENED_ANSWER : REFUSED_ANSWER);
    }
}

InstanceClaim hand_over(const std::filesystem::path& socket_path) {
    const auto address = socket_address(socket_path);
    const auto deadline = std::chrono::steady_clock::now() + HANDOVER_WAIT;
    while (address) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() >= 0 && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address),
                                       sizeof *address) == 0) {
            set_timeouts(fd.get(), std::chrono::seconds(5));
            write_all(fd.get(), OPEN_REQUEST);
            const std::string answer = read_line(fd.get());
            // Once connected there is no second try: a missing or partial answer counts as
            // "refused".
            return {InstanceRole::HandedOver, answer == OPENED_ANSWER ? "opened" : "refused"};
        }
        // Checked after the attempt, so even a late start tries once.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {InstanceRole::HandedOver, "unreachable"};
}

}  // namespace

std::filesystem::path instance_directory(const std::filesystem::path& state_dir) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        if (is_private_directory(runtime)) return runtime;
    }
    return state_dir;
}

InstanceClaim claim_single_instance(const std::filesystem::path& dir,
                                    AnotherStartHandler on_another_start) {
    if (dir.empty() || !dir.is_absolute()) return {InstanceRole::Unchecked, "no directory for it"};
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {InstanceRole::Unchecked, errno_text("cannot create " + dir.string())};
    // The state directory is the bridge's own: tighten it if it is wider.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 0077) != 0) {
        ::chmod(dir.c_str(), 0700);
    }
    // This check decides, whatever mkdir and chmod did: EEXIST may also have meant a plain file or
    // a link.
    if (!is_private_directory(dir))
        return {InstanceRole::Unchecked, dir.string() + " is not a private directory of this user"};

    const auto lock_path = dir / LOCK_FILE;
    // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
    // descriptor and could keep the lock after this process ends.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0)
        return {InstanceRole::Unchecked, errno_text("cannot open " + lock_path.string())};
    const auto socket_path = dir / SOCKET_FILE;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return {InstanceRole::Unchecked, errno_text("cannot lock " + lock_path.string())};
        return hand_over(socket_path);
    }

    // The lock is ours: a socket left by a crashed bridge is stale.
    const auto address = socket_address(socket_path);
    if (!address) return {InstanceRole::First, "the socket path is too long"};
    ::unlink(socket_path.c_str());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before bind, which creates the file: 0777 without 0177 leaves 0600 from the first
    // moment. The mask is process-wide, so it is put back at once.
    const mode_t old_mask = ::umask(0177);  // the socket is the user's alone
    const bool bound =
        listener.get() >= 0 &&
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    ::umask(old_mask);
    if (!bound || ::listen(listener.get(), 4) != 0) {
        lock.release();  // still the only bridge: keep the lock
        return {InstanceRole::First, errno_text("cannot listen on " + socket_path.string())};
    }
    lock.release();  // held until the process ends
    // release() gives the descriptor to the thread; the local owner would otherwise close it on
    // return.
    std::thread(serve, listener.release(), std::move(on_another_start)).detach();
    return {InstanceRole::First, {}};
}

}  // namespace velnor
