// The four exchanges with the service and their answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/http_client.hpp"
#include "service/settings.hpp"

namespace velnor {

inline constexpr const char* TOKEN_HEADER = "X-Velnor-Token";

struct StatusRecord {
    bool reader = false;
    std::string reader_name;
    std::string device_name;
    std::string device_id;
    std::string platform;
};
std::string status_record_json(const StatusRecord& record);

// true when the pending answer asks for a scan; false for anything else,
// including bodies that are not JSON objects.
bool is_pending_answer(std::string_view body);

// A pending answer: whether it asks for a scan, and the exchange itself, so
// that the caller can tell a failed link or a rejected token from an idle one.
struct PendingAnswer {
    HttpResult exchange;
    bool pending = false;
    explicit operator bool() const { return pending; }
};

HttpResult register_bridge(HttpClient& client, const Settings& settings);
PendingAnswer fetch_pending(HttpClient& client, const Settings& settings, const std::string& token);
HttpResult send_scan_request(HttpClient& client, const Settings& settings, const std::string& token,
                             const std::string& uid);
HttpResult send_reader_status(HttpClient& client, const Settings& settings,
                              const std::optional<std::string>& token, const StatusRecord& record);

}  // namespace velnor
