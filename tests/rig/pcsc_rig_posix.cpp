/*
 * Runs a private pcscd and tracks three children by pid: a holder that keeps the namespaces alive,
 * pcscd inside them, and the virtual card. start() writes the reader configuration, brings up the
 * holder and then pcscd, and the other steps refuse to run or have nothing to do without that
 * holder. Most waits poll for the wanted state and for the child's death together, so a crash ends
 * them early. Files and logs share one directory, and fail() puts the ends of the logs into the
 * exception it throws.
 */
#include <PCSC/winscard.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/spawn_posix.hpp"
#include "reader/reader.hpp"
#include "rig/pcsc_rig.hpp"

extern char** environ;

namespace velnor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto STARTUP_TIMEOUT = 10s;

// Runs inside the new namespaces: loopback up, a private /run with the rig
// directory as /run/pcscd, then holds the namespaces until killed. The
// directory comes in as $1, never inside the script text.
constexpr const char* HOLDER_SCRIPT =
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
    "ip link set lo up && mount -t tmpfs -o mode=0755 velnor-rig /run && mkdir /run/pcscd &&"
    " mount --bind \"$1\" /run/pcscd && : > /run/pcscd/ns_ready && exec sleep infinity\n";

// One directory per process: the client library caches the socket path.
const std::string& process_directory() {
    // The name is chosen once and outlives stop(), which deletes the directory itself; start()
    // therefore creates it again under the same name.
    static const std::string directory = [] {
        char name[] = "/tmp/velnor-rig-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        return std::string(name);
    }();
    return directory;
}

// Starts a child of this thread. setpriv makes it end with the test process
// even when that dies without running destructors (a crash, an abort).
pid_t spawn(std::vector<std::string> args, const std::string& log_path) {
    // Four words go in front, so args[4] below is the program the caller asked for. setpriv execs
    // that program in place, which keeps the returned pid valid for signals and waitpid.
    args.insert(args.begin(), {"setpriv", "--pdeathsig", "TERM", "--"});
    std::vector<char*> argv;
    // These pointers borrow from the strings in args, so args must not change between here and the
    // spawn call.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    SpawnSetup spawn;
    posix_spawn_file_actions_addopen(spawn.actions(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(spawn.actions(), 1, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Has to follow the open of descriptor 1: stderr then shares the log, and O_APPEND keeps the
    // output of a pcscd from before a restart.
    posix_spawn_file_actions_adddup2(spawn.actions(), 1, 2);
    pid_t pid = -1;
    const int rc =
        posix_spawnp(&pid, argv[0], spawn.actions(), spawn.attributes(), argv.data(), environ);
    // A missing setpriv ends up here, but a missing program behind it shows only as an early exit
    // of the child.
    if (rc != 0) throw std::runtime_error("cannot start " + args[4] + ": " + std::strerror(rc));
    return pid;
}

// Reaps the child if it has ended; true when it is gone.
bool has_exited(pid_t pid) {
    int status = 0;
    // Once reaped, the pid is no child of ours and waitpid fails with ECHILD, so asking again
    // still answers true. Callers must pass a positive pid, because waitpid takes -1 as any child.
    const pid_t got = waitpid(pid, &status, WNOHANG);
    return got == pid || (got < 0 && errno == ECHILD);
}

// Ends one child of ours: SIGTERM, then SIGKILL if it lingers.
void terminate(pid_t& pid) noexcept {
    if (pid <= 0) return;
    if (!has_exited(pid)) {
        kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        bool gone = false;
        while (!(gone = has_exited(pid)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (!gone) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    // Written through the reference, so a second terminate() returns at once and the `> 0` checks
    // elsewhere see no child.
    pid = -1;
}

std::string tail_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    if (all.size() > 1500) all = "..." + all.substr(all.size() - 1500);
    return all;
}

// Root owns the rig's namespaces directly. Anyone else owns them through a
// user namespace of the rig's own, in which that user is root; entering the
// namespaces joins it too (keeping the credentials it maps to root).
bool as_root() {
    return geteuid() == 0;
}

std::vector<std::string> make_namespaces() {
    if (as_root()) return {"unshare", "--mount", "--net"};
    return {"unshare", "--user", "--map-root-user", "--mount", "--net"};
}

// For holder 4711, an ordinary user and `mount` set, this gives: nsenter --target 4711 --user
// --preserve-credentials --mount --net --. The command to run is appended after the last word.
std::vector<std::string> enter_namespaces(pid_t holder, bool mount) {
    std::vector<std::string> args{"nsenter", "--target", std::to_string(holder)};
    if (!as_root()) args.insert(args.end(), {"--user", "--preserve-credentials"});
    if (mount) args.push_back("--mount");
    args.insert(args.end(), {"--net", "--"});
    return args;
}

std::vector<std::string> joined(std::vector<std::string> first,
                                std::initializer_list<std::string> rest) {
    first.insert(first.end(), rest);
    return first;
}

// Gives the exit code, or -1 when the child could not be started or was ended by a signal, so
// callers need only compare with 0.
int run_and_wait(const std::vector<std::string>& args) {
    try {
        const pid_t pid = spawn(args, "/dev/null");
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

std::optional<std::string> PcscRig::unavailable_reason() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (!fs::exists(VELNOR_PCSCD_PATH)) return "pcscd is not installed";
        if (!fs::exists(VELNOR_VPCD_DRIVER)) return "the vsmartcard-vpcd driver is not installed";
        // Running `true` this way tries setpriv, which spawn() puts in front, and the creation of
        // the namespaces in one go.
        if (run_and_wait(joined(make_namespaces(), {"true"})) != 0) {
            return as_root() ? "setpriv and unshare --mount --net are not available here"
                             : "unprivileged user namespaces are not allowed here (the rig"
                               " runs as root, or with kernel.unprivileged_userns_clone=1)";
        }
        if (run_and_wait({"nsenter", "--version"}) != 0) return "nsenter is not available";
        return std::nullopt;
    }();
    return reason;
}

PcscRig::PcscRig() : directory_(process_directory()), socket_path_(directory_ + "/pcscd.comm") {
    // Must come before the first PC/SC call of the process, since the client library keeps the
    // value it reads then.
    setenv("PCSCLITE_CSOCK_NAME", socket_path_.c_str(), 1);
}

PcscRig::~PcscRig() {
    stop();
}

void PcscRig::fail(const std::string& what) {
    std::string message = "PC/SC rig: " + what;
    for (const char* log : {"holder.log", "pcscd.log", "vcard.log"}) {
        const std::string text = tail_of(fs::path(directory_) / log);
        if (!text.empty()) message += std::string("\n--- ") + log + ":\n" + text;
    }
    throw std::runtime_error(message);
}

void PcscRig::start(bool with_reader) {
    // A start that failed after the holder was spawned leaves holder_ set, so stop() has to run
    // before another try.
    if (holder_ > 0) fail("already started");
    fs::create_directories(directory_);
    fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path dir(directory_);

    std::random_device random;
    // Ports are even, from 20000 to 59998, so the neighbour stays in range: a random remainder of
    // 12345 gives 44690, and slot 2 takes 44691.
    vpcd_port_ = 20000 + 2 * static_cast<int>(random() % 20000);  // its slot 2 takes port + 1
    fs::create_directories(dir / "readers");
    fs::create_directories(dir / "no-readers");
    {
        std::ofstream conf(dir / "readers" / "vpcd");
        conf << "FRIENDLYNAME \"Virtual PCD\"\n"
             << "DEVICENAME   /dev/null:" << vpcd_port_ << "\n"
             << "LIBPATH      " << VELNOR_VPCD_DRIVER << "\n"
             << "CHANNELID    " << vpcd_port_ << "\n";
        if (!conf) fail("cannot write the reader file");
    }

    // sh takes velnor-rig as $0 and the directory as $1. unshare, sh and sleep replace one another
    // by exec, so holder_ remains the pid that nsenter can target.
    holder_ = spawn(joined(make_namespaces(), {"--propagation", "private", "--", "sh", "-c",
                                               HOLDER_SCRIPT, "velnor-rig", directory_}),
                    (dir / "holder.log").string());
    // The script writes ns_ready under /run/pcscd, which is bound to this directory, so the file
    // is visible out here and proves that the mounts are done.
    const bool ready = wait_until(
        [&] { return fs::exists(dir / "ns_ready") || has_exited(holder_); }, STARTUP_TIMEOUT);
    if (!ready || !fs::exists(dir / "ns_ready")) fail("the namespaces did not come up");
    start_pcscd(with_reader);
}

void PcscRig::start_pcscd(bool with_reader) {
    const fs::path dir(directory_);
    // Left by a pcscd that was killed hard; a new one refuses to start over them.
    std::error_code ignored;
    fs::remove(dir / "pcscd.comm", ignored);
    fs::remove(dir / "pcscd.pid", ignored);

    with_reader_ = with_reader;
    const fs::path config = dir / (with_reader ? "readers" : "no-readers");
    // pcscd needs the mount namespace as well: the socket it makes under /run/pcscd then appears
    // at socket_path_, where the test process connects.
    pcscd_ = spawn(joined(enter_namespaces(holder_, true),
                          {VELNOR_PCSCD_PATH, "-f", "--config", config.string()}),
                   (dir / "pcscd.log").string());
    const bool up = wait_until([&] { return service_up() || has_exited(pcscd_); }, STARTUP_TIMEOUT);
    // has_exited is asked again because the wait also ends when pcscd dies.
    if (!up || has_exited(pcscd_)) {
        terminate(pcscd_);
        fail("pcscd did not come up");
    }
    if (with_reader && !wait_for_reader(RIG_READER, STARTUP_TIMEOUT)) {
        fail("pcscd does not list the virtual reader");
    }
    // vcard_ is still set when restart() replaces pcscd under a running card, so the start counts
    // as done only once that card is seen again.
    if (with_reader && vcard_ > 0 && !wait_for_card(RIG_READER, true, STARTUP_TIMEOUT)) {
        fail("the card did not come back after the pcscd start");
    }
}

void PcscRig::stop_pcscd() {
    terminate(pcscd_);
    with_reader_ = false;
}

void PcscRig::restart(bool with_reader) {
    if (holder_ <= 0) fail("restart before start");
    // The holder, port and configuration directories stay as they are; only pcscd is replaced.
    stop_pcscd();
    start_pcscd(with_reader);
}

void PcscRig::stop() {
    // The holder goes last, after the processes that joined its namespaces, and the files go once
    // nothing is left to write them.
    terminate(vcard_);
    terminate(pcscd_);
    terminate(holder_);
    with_reader_ = false;
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

void PcscRig::insert_card(const VcardOptions& options) {
    if (holder_ <= 0) fail("insert_card before start");
    // Waits for the old card to leave, or the check below could take it for the new one.
    if (vcard_ > 0) remove_card();
    std::vector<std::string> args =
        joined(enter_namespaces(holder_, false),
               {VELNOR_VCARD_PATH, "--port", std::to_string(vpcd_port_), "--uid", options.uid});
    if (!options.status_word.empty()) {
        args.push_back("--sw");
        args.push_back(options.status_word);
    }
    if (options.short_answer) args.push_back("--short");
    if (options.delay_ms > 0) {
        args.push_back("--delay-ms");
        args.push_back(std::to_string(options.delay_ms));
    }
    vcard_ = spawn(args, (fs::path(directory_) / "vcard.log").string());
    // Without a reader nothing can report the card; it keeps running, and a later restart with a
    // reader waits for it.
    if (!with_reader_ || pcscd_ <= 0) return;
    const bool seen =
        wait_until([&] { return card_present(RIG_READER) || has_exited(vcard_); }, STARTUP_TIMEOUT);
    if (!seen || has_exited(vcard_)) {
        terminate(vcard_);
        fail("pcscd does not see the card");
    }
}

void PcscRig::remove_card() {
    terminate(vcard_);
    // Also runs when no card was in, and then returns at the first probe that finds the reader
    // empty.
    if (with_reader_ && pcscd_ > 0 && !wait_for_card(RIG_READER, false, STARTUP_TIMEOUT)) {
        fail("the card is still present after the virtual card ended");
    }
}

}  // namespace velnor::testing
