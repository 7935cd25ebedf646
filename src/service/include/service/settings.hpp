// The bridge's settings: the service's origin, its trust anchors, the home
// the state files live in and the pacing of the loops.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

using Seconds = std::chrono::duration<double>;

inline constexpr Seconds POLL_INTERVAL{1.5};
inline constexpr Seconds READER_CHECK_INTERVAL{3.0};
// The longest the reader watcher blocks on PC/SC's change notification
// before it lists the readers anyway.
inline constexpr Seconds READER_WATCH_LONGEST{60.0};
inline constexpr Seconds NO_READER_PAUSE{0.5};
inline constexpr Seconds READ_RETRY_PAUSE{0.3};
inline constexpr Seconds SHORT_TIMEOUT{5.0};  // pending, reader_status
inline constexpr Seconds LONG_TIMEOUT{10.0};  // register, scan
// A registration that failed for a reason that may pass is tried again after
// this pause, doubled after each failure up to the longest one.
inline constexpr Seconds REGISTER_RETRY_FIRST{5.0};
inline constexpr Seconds REGISTER_RETRY_LONGEST{300.0};

// Trust anchors as PEM text. Copies share one immutable text, so a copy
// of the settings is known to carry the same anchors without comparing
// them; every assignment of new text is a new identity.
class TrustAnchors {
  public:
    TrustAnchors() = default;
    TrustAnchors(std::string pem);  // NOLINT: assigned from text like the string it was
    TrustAnchors(const char* pem) : TrustAnchors(std::string(pem)) {}  // NOLINT: likewise
    TrustAnchors& operator+=(std::string_view more);

    const std::string& pem() const;
    operator const std::string&() const { return pem(); }  // NOLINT: read as the text it is
    bool empty() const { return pem().empty(); }
    std::size_t size() const { return pem().size(); }
    // Equal for copies of one assignment; cheap whatever the text's size.
    bool same_as(const TrustAnchors& other) const { return text_ == other.text_; }

  private:
    std::shared_ptr<const std::string> text_;
};

// Everything the core takes from outside. main() uses the compiled-in values;
// tests pass their own server, trust anchors, home and pacing.
struct Settings {
    std::string server;   // https origin, no path, no trailing '/'
    TrustAnchors ca_pem;  // sole trust anchors when non-empty; system roots otherwise
    std::filesystem::path home;
    // COMPUTERNAME, read once before any thread starts; unset is none.
    std::optional<std::string> computer_name;
    Seconds poll_interval = POLL_INTERVAL;
    Seconds reader_check_interval = READER_CHECK_INTERVAL;
    Seconds reader_watch_longest = READER_WATCH_LONGEST;
    Seconds no_reader_pause = NO_READER_PAUSE;
    Seconds read_retry_pause = READ_RETRY_PAUSE;
    Seconds short_timeout = SHORT_TIMEOUT;
    Seconds long_timeout = LONG_TIMEOUT;
    Seconds register_retry_first = REGISTER_RETRY_FIRST;
    Seconds register_retry_longest = REGISTER_RETRY_LONGEST;

    std::filesystem::path state_dir() const { return home / ".velnor"; }
};

// $HOME, else the password database's entry for the effective user; empty
// when neither names one (the state files then fail).
std::filesystem::path home_directory();

}  // namespace velnor
