#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/errno_text_posix.hpp"
#include "common/private_dir_posix.hpp"
#include "common/this_thread.hpp"
#include "common/unique_fd_posix.hpp"
#include "common/wakeup_linux.hpp"
#include "single_instance.hpp"

namespace velnor {
namespace {

constexpr const char* LOCK_FILE = "velnor-bridge.lock";
constexpr const char* SOCKET_FILE = "velnor-bridge.sock";
constexpr const char* OPEN_REQUEST = "open\n";
constexpr const char* OPENED_ANSWER = "opened\n";
constexpr const char* REFUSED_ANSWER = "refused\n";
constexpr const char* STOPPING_ANSWER = "stopping\n";
// The running bridge writes its socket's path into the lock just after
// taking it; a start in between waits this long for it.
constexpr auto HANDOVER_WAIT = std::chrono::seconds(3);
constexpr size_t MAX_SOCKET_PATH = 4096;

// A look only: the runtime directory is the session's, not ours to change.
bool is_private_directory(const std::filesystem::path& dir) {
    struct stat info {};
    return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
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
    while (line.size() < 64 && ::read(fd, &c, 1) == 1) {
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

void write_all(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::send(fd, text, left, MSG_NOSIGNAL);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Serves later starts until woken. The listener does not block, so a start
// that gave up between the wake-up and the accept costs nothing; each one's
// exchange is bounded by its time-outs.
void serve(int listener, const Wakeup& wakeup, const AnotherStartHandler& on_another_start) {
    while (wakeup.wait_readable(listener)) {
        UniqueFd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            // E.g. out of descriptors: the listener stays readable meanwhile.
            if (wakeup.woken_within(std::chrono::seconds(1))) return;
            continue;
        }
        if (!peer_is_this_user(peer.get())) continue;
        set_timeouts(peer.get(), std::chrono::seconds(2));
        if (read_line(peer.get()) != OPEN_REQUEST) continue;
        const RunMode::OpenOutcome outcome = answer_another_start(on_another_start);
        write_all(peer.get(), outcome == RunMode::OpenOutcome::Opened     ? OPENED_ANSWER
                              : outcome == RunMode::OpenOutcome::Stopping ? STOPPING_ANSWER
                                                                          : REFUSED_ANSWER);
    }
}

enum class Answer { None, Opened, Refused, Stopping };

// Asks the bridge listening at socket_path; None when nobody answered.
Answer ask(const std::filesystem::path& socket_path) {
    const auto address = socket_address(socket_path);
    if (!address) return Answer::None;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        !peer_is_this_user(fd.get())) {
        return Answer::None;
    }
    set_timeouts(fd.get(), std::chrono::seconds(5));
    write_all(fd.get(), OPEN_REQUEST);
    const std::string answer = read_line(fd.get());
    if (answer.empty()) return Answer::None;  // it ended meanwhile
    if (answer == OPENED_ANSWER) return Answer::Opened;
    if (answer == STOPPING_ANSWER) return Answer::Stopping;
    return Answer::Refused;
}

// The socket's path as the lock holder wrote it; empty until it has.
std::filesystem::path socket_path_in(int lock) {
    char buffer[MAX_SOCKET_PATH];
    const ssize_t got = ::pread(lock, buffer, sizeof buffer, 0);
    if (got <= 0) return {};
    std::string text(buffer, static_cast<size_t>(got));
    if (text.back() != '\n') return {};  // not yet written in full
    text.pop_back();
    std::filesystem::path path(text);
    return path.is_absolute() ? path : std::filesystem::path{};
}

// Where this state directory's bridge listens: a private runtime directory
// keeps the path short; its name tells state directories apart.
std::filesystem::path socket_path_for(const std::filesystem::path& state_dir) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        if (is_private_directory(runtime)) {
            std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
            for (const unsigned char c : state_dir.string()) hash = (hash ^ c) * 1099511628211ull;
            char name[64];
            std::snprintf(name, sizeof name, "velnor-bridge-%016llx.sock",
                          static_cast<unsigned long long>(hash));
            return std::filesystem::path(runtime) / name;
        }
    }
    return state_dir / SOCKET_FILE;
}

// The socket as this process made it: removed at the end only while it is
// still that one, not one a later bridge has made in its place meanwhile.
struct MadeSocket {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;

    bool is_still_ours() const {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
               info.st_dev == device && info.st_ino == inode;
    }
};

}  // namespace

struct InstanceHold::Impl {
    UniqueFd lock;  // declared first: let go last
    std::optional<MadeSocket> socket;
    UniqueFd listener;
    std::unique_ptr<Wakeup> wakeup;
    std::thread server;

    ~Impl() {
        if (server.joinable()) {
            wakeup->wake();
            server.join();
        }
        // In a directory only this user writes; the lock is still held, so
        // no later bridge binds between the check and the removal.
        if (socket && socket->is_still_ours()) ::unlink(socket->path.c_str());
    }
};

void InstanceHold::Deleter::operator()(Impl* impl) const noexcept {
    delete impl;
}

void InstanceHold::begin_release() noexcept {
    if (held_ && held_->wakeup) held_->wakeup->wake();
}

namespace {

// The lock is held: listen for later starts, and say where in the lock.
InstanceClaim become_first(UniqueFd lock, const std::filesystem::path& state_dir,
                           AnotherStartHandler on_another_start, HandOverOutcome outcome) {
    ::ftruncate(lock.get(), 0);
    InstanceHold::Held held(new InstanceHold::Impl);
    held->lock = std::move(lock);
    const auto unreachable = [&](std::string why) {
        return InstanceClaim{InstanceRole::FirstUnreachable, outcome, std::move(why),
                             InstanceHold(std::move(held))};
    };
    const auto socket_path = socket_path_for(state_dir);
    const auto address = socket_address(socket_path);
    if (!address) return unreachable("the socket path is too long");
    // The lock is ours: a socket left by a crashed bridge is stale.
    ::unlink(socket_path.c_str());
    held->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const mode_t old_mask = ::umask(0177);  // the socket is the user's alone
    const bool bound =
        held->listener && ::bind(held->listener.get(), reinterpret_cast<const sockaddr*>(&*address),
                                 sizeof *address) == 0;
    ::umask(old_mask);
    if (bound) {
        struct stat made {};
        if (::lstat(socket_path.c_str(), &made) == 0)
            held->socket = MadeSocket{socket_path, made.st_dev, made.st_ino};
    }
    if (!bound || ::listen(held->listener.get(), 4) != 0)
        return unreachable(errno_text("cannot listen on " + socket_path.string()));
    const std::string where = socket_path.string() + "\n";
    if (::pwrite(held->lock.get(), where.data(), where.size(), 0) !=
        static_cast<ssize_t>(where.size()))
        return unreachable(errno_text("cannot write the lock"));
    try {
        held->wakeup = std::make_unique<Wakeup>();
        held->server = std::thread([listener = held->listener.get(), &wakeup = *held->wakeup,
                                    handler = std::move(on_another_start)] {
            name_this_thread("velnor-handover");
            serve(listener, wakeup, handler);
        });
    } catch (const std::system_error& error) {
        return unreachable(std::string("later starts cannot hand over: ") + error.what());
    }
    return {InstanceRole::First, outcome, {}, InstanceHold(std::move(held))};
}

}  // namespace

InstanceClaim claim_single_instance(const std::filesystem::path& dir,
                                    AnotherStartHandler on_another_start) {
    if (dir.empty() || !dir.is_absolute())
        return {InstanceRole::NoStateDirectory, HandOverOutcome::None, "no directory for it"};
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {InstanceRole::NoStateDirectory, HandOverOutcome::None,
                errno_text("cannot create " + dir.string())};
    // The state directory is the bridge's own (tightened if it is wider);
    // the lock is opened through the directory that was checked.
    UniqueFd dir_fd;
    try {
        dir_fd = open_private_dir(dir);
    } catch (const std::exception& error) {
        return {InstanceRole::NoStateDirectory, HandOverOutcome::None, error.what()};
    }
    if (!dir_fd)
        return {InstanceRole::NoStateDirectory, HandOverOutcome::None,
                errno_text("cannot open " + dir.string())};

    const auto lock_path = dir / LOCK_FILE;
    UniqueFd lock(
        ::openat(dir_fd.get(), LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0)
        return {InstanceRole::Unchecked, HandOverOutcome::None,
                errno_text("cannot open " + lock_path.string())};
    const auto deadline = std::chrono::steady_clock::now() + HANDOVER_WAIT;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
            return become_first(std::move(lock), dir, std::move(on_another_start),
                                HandOverOutcome::None);
        if (errno != EWOULDBLOCK && errno != EINTR)
            return {InstanceRole::Unchecked, HandOverOutcome::None,
                    errno_text("cannot lock " + lock_path.string())};
        switch (const auto socket_path = socket_path_in(lock.get());
                socket_path.empty() ? Answer::None : ask(socket_path)) {
            case Answer::Opened:
                return {InstanceRole::HandedOver, HandOverOutcome::Opened, {}};
            case Answer::Refused:
                return {InstanceRole::HandedOver, HandOverOutcome::Refused, {}};
            case Answer::Stopping:
                // It takes no hand-over any more: run once it has ended.
                while (::flock(lock.get(), LOCK_EX) != 0) {
                    if (errno != EINTR)
                        return {InstanceRole::Unchecked, HandOverOutcome::None,
                                errno_text("cannot lock " + lock_path.string())};
                }
                return become_first(std::move(lock), dir, std::move(on_another_start),
                                    HandOverOutcome::WaitedForStop);
            case Answer::None:
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return {InstanceRole::HandedOver, HandOverOutcome::Unreachable, {}};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace velnor
