// Waiting for the PC/SC service to say that the reader list has changed,
// instead of asking it every few seconds: one context, kept between waits,
// blocked in SCardGetStatusChange on the "\\?PnP?\Notification" reader
// (which pcsc-lite and WinSCard both offer) and on the first reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "reader/reader.hpp"

namespace velnor {

// PC/SC's name for the pseudo reader whose state changes with the reader list.
inline constexpr const char* PNP_NOTIFICATION_READER = "\\\\?PnP?\\Notification";

class ReaderWatch {
  public:
    enum class Outcome {
        changed,    // a reader came or went, or the first one was renamed
        timed_out,  // nothing said within the bounded wait
        stopped,    // stop() was called
        // The PC/SC service went away, restarted or refused the context:
        // list on an interval until it is back.
        service_lost,
    };

    // Opens nothing yet: the first wait establishes the context.
    ReaderWatch() = default;
    ~ReaderWatch() = default;
    ReaderWatch(const ReaderWatch&) = delete;
    ReaderWatch& operator=(const ReaderWatch&) = delete;

    // Blocks until the reader list may differ from the one that had
    // `first_reader` first (empty: no reader), at most `longest`. Card
    // arrivals and removals do not end it. A lost service drops the context;
    // the next wait opens a new one on the service that is there then.
    // Throws PcscError when PC/SC offers no change notification here (the
    // caller then lists on an interval).
    Outcome wait(const std::string& first_reader, std::chrono::milliseconds longest);

    // From any thread: the wait under way returns `stopped` at once, and so
    // does every later one. Returns once that wait has let go of PC/SC, or
    // after `grace` if PC/SC does not let it go.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(2)) noexcept;

  private:
    // Only the waiting thread touches these.
    std::optional<PcscContext> context_;
    unsigned long notification_state_ = 0;  // what PC/SC last said of the pseudo reader
    std::string watched_reader_;
    unsigned long watched_state_ = 0;

    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::condition_variable wait_ended_;
    // The context a wait is blocked on, guarded by mutex_.
    std::optional<std::uintptr_t> in_wait_;
};

}  // namespace velnor
