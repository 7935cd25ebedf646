// The service's memory: registered bridges, recorded requests and scripted
// answers, behind one lock. Bridges (registrations, pending scans, received
// UIDs) are kept in a file when one is given, so a restarted service still
// knows the tokens its bridges hold, as a real service would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devservice/devservice.hpp"
#include "devservice/request_log.hpp"

namespace velnor::dev {

using Clock = std::chrono::steady_clock;

class State {
  public:
    using Bridge = DevService::Bridge;
    using ReaderState = DevService::ReaderState;
    using RecordedRequest = DevService::RecordedRequest;
    using ScriptedAnswer = DevService::ScriptedAnswer;

    // store empty: bridges live in memory only. Otherwise they are read from
    // store if it exists (std::runtime_error when it cannot be used) and
    // written back after every change.
    explicit State(std::filesystem::path store, std::ostream* log = nullptr);

    RequestLog& log() { return log_; }

    // Records the request and hands out the next scripted answer for its path.
    std::optional<ScriptedAnswer> record(RecordedRequest request);
    void script(const std::string& path, std::deque<ScriptedAnswer> answers);
    std::vector<RecordedRequest> requests() const;
    void clear_requests();
    void reset();  // recorded requests and scripts; bridges stay
    bool wait_for(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                  std::chrono::milliseconds timeout) const;
    Clock::time_point started() const { return started_; }

    // Waits for delay, or less when the service stops; true when it stops.
    bool pause(std::chrono::milliseconds delay) const;
    void stop();

    Bridge register_bridge(const std::string& name);  // with a fresh token
    void add_bridge(const std::string& token, const std::string& name);
    std::vector<Bridge> bridges() const;
    std::optional<bool> pending(const std::string& token) const;  // none: unknown token
    // token none: every bridge. The number of bridges set; 0 for an unknown token.
    std::size_t set_pending(const std::optional<std::string>& token, bool pending);
    enum class Upload { UnknownToken, Requested, Unrequested };
    // Stores the UID and ends the pending scan. One that came without a
    // pending scan is stored too, marked, and logged.
    Upload add_uid(const std::string& token, const std::string& uid);
    // A request carried this token; a known one becomes the latest bridge.
    void seen(const std::string& token);
    std::optional<std::string> latest_bridge() const;
    bool set_reader_state(const std::string& token, ReaderState state);

  private:
    // Runs change under the lock, then writes the bridges to the store.
    // Changes are written in the order they were made.
    template <typename Change>
    auto change_bridges(Change change);
    Bridge* find(const std::string& token);  // lock held
    void load();

    const std::filesystem::path store_;
    RequestLog log_;
    const Clock::time_point started_ = Clock::now();
    std::mutex store_mutex_;  // taken before mutex_, held while writing the store
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // requests recorded, stopping
    bool stopping_ = false;
    std::vector<RecordedRequest> recorded_;
    std::vector<Bridge> bridges_;
    std::string latest_;  // token of the bridge seen last
    std::map<std::string, std::deque<ScriptedAnswer>> scripts_;
};

// 32 lowercase hex digits from OpenSSL's generator.
std::string random_token();

}  // namespace velnor::dev
