/*
 * Keeps bridges, recorded requests and scripted answers in memory for concurrent callers, and
 * mirrors the bridges to a JSON file when a store path is set. Changes to what that file holds go
 * through change_bridges, which edits under mutex_ and writes a snapshot after releasing it.
 * Recording, clearing, resetting and stopping signal changed_, on which wait_for and pause sleep.
 * The latest token and the reader states share mutex_ but are not written, so a restart begins
 * without them.
 */
#include "devservice/state.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "common/file_replace.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "devservice/files.hpp"

namespace velnor::dev {
namespace {

using json = nlohmann::json;

// Call with mutex_ held. load() reads these same keys, so a new one belongs in both, with a
// fallback there for files that lack it.
json stored_json(const std::vector<DevService::Bridge>& bridges) {
    json list = json::array();
    for (const auto& bridge : bridges)
        list.push_back({{"token", bridge.token},
                        {"name", bridge.name},
                        {"pending", bridge.pending},
                        {"uids", bridge.uids},
                        {"requested", bridge.requested}});
    return {{"bridges", list}};
}

}  // namespace

std::string random_token() {
    std::uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The error queue is per thread; an entry left behind would show up in the next OpenSSL
        // error reported on this thread.
        ERR_clear_error();
        throw std::runtime_error("no random bytes from OpenSSL");
    }
    return hex_text(bytes, '\0', HexCase::Lower);
}

State::State(std::filesystem::path store, std::ostream* log) : store_(std::move(store)), log_(log) {
    if (!store_.empty()) load();
}

void State::load() {
    std::error_code error;
    if (!std::filesystem::exists(store_, error)) return;
    try {
        const json stored = json::parse(read_whole_file(store_));
        for (const json& item : stored.at("bridges").get<std::vector<json>>()) {
            // Bridges are appended as they are parsed; a failure further on makes the constructor
            // throw, so a half-filled list is never used.
            Bridge& bridge = bridges_.emplace_back();
            bridge.token = item.at("token").get<std::string>();
            bridge.name = item.at("name").get<std::string>();
            bridge.pending = item.at("pending").get<bool>();
            bridge.uids = item.at("uids").get<std::vector<std::string>>();
            // Files written before uploads were marked hold requested ones only.
            bridge.requested = item.contains("requested")
                                   ? item.at("requested").get<std::vector<bool>>()
                                   : std::vector<bool>(bridge.uids.size(), true);
            // requested[i] marks uids[i], so the two lists must stay the same length: three UIDs
            // with two marks are refused.
            if (bridge.requested.size() != bridge.uids.size())
                throw std::runtime_error("a bridge whose UIDs and their marks differ in number");
            // An empty latest_ means that no bridge was seen, so no bridge may have an empty
            // token.
            if (bridge.token.empty()) throw std::runtime_error("a bridge with an empty token");
        }
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot use the bridges kept in " + store_.string() + " (" +
                                 e.what() + "); remove the file to start without them");
    }
}

// Takes both locks itself, so callers must hold neither, and change must not call a method that
// locks. change has to return a value, which is handed back as a copy.
template <typename Change>
auto State::change_bridges(Change change) {
    std::lock_guard store_lock(store_mutex_);
    json snapshot;
    auto result = [&] {
        std::lock_guard lock(mutex_);
        auto outcome = change();
        // The snapshot is taken under mutex_, but formatting and writing it happen after, so a
        // slow disk does not hold up requests.
        if (!store_.empty()) snapshot = stored_json(bridges_);
        return outcome;
    }();
    if (!store_.empty()) {
        // The bridges stay served from memory if the disk fails; say so.
        try {
            // Invalid UTF-8 in a name or UID is replaced; otherwise dump would throw and none of
            // the bridges would be saved.
            replace_file(store_,
                         snapshot.dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0600);
        } catch (const std::exception& e) {
            std::cerr << "velnor-devservice: cannot keep the bridges: " << e.what() << std::endl;
        }
    }
    return result;
}

std::optional<DevService::ScriptedAnswer> State::record(RecordedRequest request) {
    std::optional<ScriptedAnswer> answer;
    {
        std::lock_guard lock(mutex_);
        if (auto queue = scripts_.find(request.path); queue != scripts_.end()) {
            // Queues in scripts_ are never empty, so front() has an element. With two answers
            // scripted, the second request takes the last one and erases the entry, and a third
            // gets none.
            answer = std::move(queue->second.front());
            queue->second.pop_front();
            if (queue->second.empty()) scripts_.erase(queue);
            request.dropped = answer->drop_connection;
        }
        recorded_.push_back(std::move(request));
    }
    changed_.notify_all();
    return answer;
}

// Replaces what was still queued for the path instead of adding to it.
void State::script(const std::string& path, std::deque<ScriptedAnswer> answers) {
    std::lock_guard lock(mutex_);
    if (answers.empty())
        scripts_.erase(path);
    else
        scripts_[path] = std::move(answers);
}

std::vector<DevService::RecordedRequest> State::requests() const {
    std::lock_guard lock(mutex_);
    return recorded_;
}

void State::clear_requests() {
    {
        std::lock_guard lock(mutex_);
        recorded_.clear();
    }
    changed_.notify_all();
}

void State::reset() {
    {
        std::lock_guard lock(mutex_);
        recorded_.clear();
        scripts_.clear();
    }
    changed_.notify_all();
}

// pred runs with mutex_ held, so it must not call back into this object. It is checked before the
// first wait, after each wake-up and at the timeout, whose result is returned.
bool State::wait_for(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(recorded_); });
}

bool State::pause(std::chrono::milliseconds delay) const {
    std::unique_lock lock(mutex_);
    // Recorded requests signal changed_ too; the predicate sends the thread back to sleep for the
    // rest of the delay.
    if (delay.count() > 0) changed_.wait_for(lock, delay, [this] { return stopping_; });
    return stopping_;
}

void State::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

// The pointer holds only while mutex_ is held: adding a bridge may move the whole vector.
DevService::Bridge* State::find(const std::string& token) {
    for (Bridge& bridge : bridges_)
        if (bridge.token == token) return &bridge;
    return nullptr;
}

DevService::Bridge State::register_bridge(const std::string& name) {
    Bridge bridge;
    bridge.token = random_token();
    bridge.name = name;
    return change_bridges([&] {
        latest_ = bridge.token;
        return bridges_.emplace_back(bridge);
    });
}

void State::add_bridge(const std::string& token, const std::string& name) {
    if (token.empty()) throw std::invalid_argument("a bridge token cannot be empty");
    change_bridges([&] {
        // A known token is only renamed; its UIDs and pending scan stay.
        Bridge* bridge = find(token);
        if (!bridge) {
            bridge = &bridges_.emplace_back();
            bridge->token = token;
        }
        bridge->name = name;
        return true;
    });
}

std::vector<DevService::Bridge> State::bridges() const {
    std::lock_guard lock(mutex_);
    return bridges_;
}

std::optional<bool> State::pending(const std::string& token) const {
    std::lock_guard lock(mutex_);
    for (const Bridge& bridge : bridges_)
        if (bridge.token == token) return bridge.pending;
    return std::nullopt;
}

std::size_t State::set_pending(const std::optional<std::string>& token, bool pending) {
    return change_bridges([&]() -> std::size_t {
        if (!token) {
            for (Bridge& bridge : bridges_) bridge.pending = pending;
            return bridges_.size();
        }
        Bridge* bridge = find(*token);
        if (!bridge) return 0;
        bridge->pending = pending;
        return 1;
    });
}

State::Upload State::add_uid(const std::string& token, const std::string& uid) {
    std::string name;
    const Upload upload = change_bridges([&] {
        Bridge* bridge = find(token);
        if (!bridge) return Upload::UnknownToken;
        // Read before pending is cleared below: after one set_pending(true), a first upload is
        // Requested and a second Unrequested.
        const bool requested = bridge->pending;
        bridge->uids.push_back(uid);
        bridge->requested.push_back(requested);
        bridge->pending = false;
        // Copied out because the bridge may not be touched once the lock is released, and the log
        // line is written after that.
        name = bridge->name;
        return requested ? Upload::Requested : Upload::Unrequested;
    });
    if (upload == Upload::Unrequested) {
        log_.line("Unrequested upload: " + log_text(uid) + " from bridge " + log_text(name) +
                  " (no scan was pending)");
    }
    return upload;
}

void State::seen(const std::string& token) {
    std::lock_guard lock(mutex_);
    if (find(token)) latest_ = token;
}

std::optional<std::string> State::latest_bridge() const {
    std::lock_guard lock(mutex_);
    if (!latest_.empty()) return latest_;
    // Nothing seen yet, as after a restart: the bridge added last stands in.
    if (bridges_.empty()) return std::nullopt;
    return bridges_.back().token;
}

bool State::set_reader_state(const std::string& token, ReaderState state) {
    // The reader's state is the bridge's to report again; it is not kept.
    std::lock_guard lock(mutex_);
    Bridge* bridge = find(token);
    if (bridge) bridge->reader_state = std::move(state);
    return bridge != nullptr;
}

}  // namespace velnor::dev
