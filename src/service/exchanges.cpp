#include "service/exchanges.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "common/log.hpp"
#include "service/environment.hpp"
#include "service/http_client.hpp"
#include "service/registration.hpp"
#include "service/settings.hpp"
#include "service/state_files.hpp"

namespace velnor {
namespace {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::optional<json> parse_answer(std::string_view body) {
    json value = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string to_json_text(const ordered_json& value) {
    // Invalid UTF-8 (say, in COMPUTERNAME) is replaced rather than thrown on.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::string> token_headers(const std::string& token, bool json_body) {
    std::vector<std::string> headers;
    headers.push_back(std::string(TOKEN_HEADER) + ": " + token);
    if (json_body) headers.emplace_back("Content-Type: application/json");
    return headers;
}

}  // namespace

std::string status_record_json(const StatusRecord& record) {
    ordered_json body;
    body["reader"] = record.reader;
    body["reader_name"] = record.reader_name;
    body["device_name"] = record.device_name;
    body["device_id"] = record.device_id;
    body["platform"] = record.platform;
    return to_json_text(body);
}

RegistrationAnswer parse_registration_answer(std::string_view body) {
    RegistrationAnswer answer;
    const auto value = parse_answer(body);
    const auto fail = [&answer](const char* why) {
        answer.token.reset();
        answer.failure = why;
        return answer;
    };
    if (!value) return fail("the answer is not JSON");
    if (!value->is_object()) return fail("the answer is not a JSON object");
    const auto token = value->find("token");
    if (token == value->end()) return answer;
    if (!token->is_string()) return fail("the answer's token is not a string");
    answer.token = token->get<std::string>();
    if (holds_control_character(*answer.token)) {
        return fail("the answer's token holds a control character");
    }
    if (const auto name = value->find("name"); name != value->end()) {
        // Structured names are logged by kind: writing them out would
        // recurse as deep as the service nests them.
        answer.name = name->is_string()       ? name->get<std::string>()
                      : name->is_structured() ? std::string(name->type_name())
                                              : name->dump();
    }
    return answer;
}

bool is_pending_answer(std::string_view body) {
    const auto value = parse_answer(body);
    if (!value || !value->is_object()) return false;
    const auto pending = value->find("pending");
    if (pending == value->end()) return false;
    switch (pending->type()) {
        case json::value_t::boolean:
            return pending->get<bool>();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return pending->get<double>() != 0.0;
        case json::value_t::string:
            return !pending->get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !pending->empty();
        default:
            return false;
    }
}

HttpResult register_bridge(HttpClient& client, const Settings& settings) {
    ordered_json body;
    body["name"] = registration_name(settings);
    return client.post_json("/api/bridge/register", {"Content-Type: application/json"},
                            to_json_text(body), settings.long_timeout);
}

namespace {

// Whether a registration that came to this may succeed when tried again
// later: the link and the service may come back (an answer over the cap
// may be a proxy's or a portal's page), a no from the service stays.
bool may_pass(const HttpResult& result) {
    switch (result.outcome) {
        case HttpOutcome::Answered:
            // A server error is the service's trouble, not its answer.
            return result.response->status >= 500;
        case HttpOutcome::NotSent:
        case HttpOutcome::Connect:
        case HttpOutcome::Timeout:
        case HttpOutcome::Tls:
        case HttpOutcome::TooLarge:
            return true;
        case HttpOutcome::Cancelled:
            return false;  // the bridge is stopping
    }
    return false;
}

}  // namespace

TokenOutcome obtain_token(const Settings& settings) {
    if (auto stored = load_token(settings); stored && !stored->empty()) return {stored};
    std::optional<HttpClient> client;
    try {
        client.emplace(settings);
    } catch (const std::exception& error) {
        // No transport to send with (no resources, trust anchors that
        // cannot be read): nothing was asked of the service yet.
        log_line("[Bridge] Registration failed: " + log_text(error.what()));
        return {std::nullopt, /*may_pass=*/true};
    }
    try {
        const HttpResult result = register_bridge(*client, settings);
        const TokenOutcome failed{std::nullopt, may_pass(result)};
        if (!result.ok()) {
            log_line("[Bridge] Registration failed: " + log_text(result.error));
            return failed;
        }
        RegistrationAnswer answer = parse_registration_answer(result.response->body);
        if (answer.failure) {
            log_line("[Bridge] Registration failed: " + log_text(*answer.failure));
            return failed;
        }
        if (!answer.token) return failed;
        save_token(settings, *answer.token);
        log_line("[Bridge] Registered: " + log_text(answer.name));
        return {std::move(answer.token)};
    } catch (const std::exception& error) {
        // A token that cannot be saved: registering again would only be
        // issued another one that cannot be saved either.
        log_line("[Bridge] Registration failed: " + log_text(error.what()));
        return {};
    }
}

PendingAnswer fetch_pending(HttpClient& client, const Settings& settings,
                            const std::string& token) {
    PendingAnswer answer;
    answer.exchange =
        client.get("/api/nfc/pending", token_headers(token, false), settings.short_timeout);
    answer.pending = answer.exchange.ok() && is_pending_answer(answer.exchange.response->body);
    return answer;
}

HttpResult send_scan_request(HttpClient& client, const Settings& settings, const std::string& token,
                             const std::string& uid) {
    ordered_json body;
    body["uid"] = uid;
    // Only the status is logged, so a long answer (a service that echoes
    // the record, say) is no reason to call a stored upload failed.
    return client.post_json("/api/nfc/scan", token_headers(token, true), to_json_text(body),
                            settings.long_timeout, {.fresh_connection = true, .status_only = true});
}

HttpResult send_reader_status(HttpClient& client, const Settings& settings,
                              const std::optional<std::string>& token, const StatusRecord& record) {
    std::vector<std::string> headers;
    if (token && !token->empty()) {
        headers = token_headers(*token, true);
    } else {
        headers.emplace_back("Content-Type: application/json");
    }
    return client.post_json("/api/nfc/reader_status", headers, status_record_json(record),
                            settings.short_timeout);
}

}  // namespace velnor
