// A private pcscd with the vpcd virtual reader and the velnor-vcard tag, for
// tests against the real PC/SC stack.
//
// pcscd's socket is fixed under /run/pcscd, so the rig runs it in its own
// mount namespace with the rig directory bound over /run/pcscd, and in its
// own network namespace so that vpcd's listening port stays private. Root
// owns these directly; an ordinary user owns them through a user namespace of
// the rig's own (as tests/rig/rig.sh does). The
// client library reads PCSCLITE_CSOCK_NAME once per process, so a process
// uses one rig directory for all its rigs (one rig at a time). Children are
// started from the calling thread and end when it ends: use a rig from the
// test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velnor::testing {

// vpcd's first slot, the reader the card is inserted into.
inline constexpr const char* RIG_READER = "Virtual PCD 00 00";
// vpcd's second slot, always empty.
inline constexpr const char* RIG_SECOND_READER = "Virtual PCD 00 01";

struct VcardOptions {
    std::string uid{};          // hex digit pairs, may be empty
    std::string status_word{};  // four hex digits answered instead of UID + 90 00
    bool short_answer = false;  // answer GET DATA with a single byte
    int delay_ms = 0;           // answer every APDU this late
};

class PcscRig {
  public:
    // Why the rig cannot run here (namespaces not allowed, pcscd or the vpcd
    // driver missing), or none.
    static std::optional<std::string> unavailable_reason();

    // Points PCSCLITE_CSOCK_NAME at the rig's socket; starts nothing.
    PcscRig();
    ~PcscRig();  // stop(), never throws
    PcscRig(const PcscRig&) = delete;
    PcscRig& operator=(const PcscRig&) = delete;

    // Namespaces and pcscd; returns once pcscd answers and, with a reader,
    // once the reader is listed. Throws std::runtime_error.
    void start(bool with_reader = true);
    // A new pcscd in the same namespaces: a reader attach or detach for
    // pcscd, which cannot hot-plug serial readers. An inserted card comes back.
    void restart(bool with_reader = true);
    // Kills what this rig started (card, pcscd, namespace holder) and removes
    // its files. pcscd is down when it returns.
    void stop();

    // Starts velnor-vcard (replacing a card already in); with a reader,
    // returns once pcscd sees the card.
    void insert_card(const VcardOptions& options);
    // Returns once the card is gone from the reader.
    void remove_card();

    const std::string& socket_path() const { return socket_path_; }
    const std::string& directory() const { return directory_; }
    int vpcd_port() const { return vpcd_port_; }

  private:
    void start_pcscd(bool with_reader);
    void stop_pcscd();
    void fail(const std::string& what);

    std::string directory_;
    std::string socket_path_;
    int vpcd_port_ = 0;
    bool with_reader_ = false;
    pid_t holder_ = -1;
    pid_t pcscd_ = -1;
    pid_t vcard_ = -1;
};

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Probes through the real PC/SC API (libpcsclite), each with its own context.
bool service_up();
bool reader_listed(const std::string& reader);
bool card_present(const std::string& reader);

bool wait_for_reader(const std::string& reader,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
bool wait_for_card(const std::string& reader, bool present,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace velnor::testing
