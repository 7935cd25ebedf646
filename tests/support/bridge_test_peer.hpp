// What the bridge keeps to itself, for the tests and the bench that drive it
// one pass at a time: the single passes of its loops, its flags and its token.
#pragma once

#include <atomic>
#include <optional>
#include <random>
#include <string>

#include "bridge/bridge.hpp"

namespace velnor {

class NFCBridgeTestPeer {
  public:
    explicit NFCBridgeTestPeer(NFCBridge& bridge) : bridge_(bridge) {}

    std::optional<std::string>& token() { return bridge_.token; }
    std::atomic<bool>& reader_connected() { return bridge_.reader_connected; }
    std::atomic<bool>& is_scanning() { return bridge_.is_scanning; }
    std::string reader_name() const { return bridge_.reader_name(); }

    void _reader_pass() { bridge_._reader_pass(); }
    void _poll_pass() { bridge_._poll_pass(); }
    void _trigger_scan() { bridge_._trigger_scan(); }
    HttpResult _report_status(std::optional<bool> connected = std::nullopt) {
        return bridge_._report_status(connected);
    }

    static Seconds jittered_pause(Seconds pause, std::mt19937& random) {
        return NFCBridge::jittered_pause(pause, random);
    }

  private:
    NFCBridge& bridge_;
};

}  // namespace velnor
