/*
 * Answers the requests of the development service. handle() sends control and developer paths
 * straight to route(), so they are neither recorded nor open to scripting. Any other request is
 * first recorded in State, which may hand back a scripted answer for play() to give; without one,
 * route() looks up the handler in its table. Handlers read the token and the JSON body, work on
 * State and write JSON back, and they throw on malformed input, which route() turns into a 400.
 * What lasts between requests is kept in State.
 */
#include "devservice/routes.hpp"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "devservice/management_page.hpp"
#include "devservice/state.hpp"
#include "service/exchanges.hpp"

namespace velnor::dev {
namespace {

using json = nlohmann::json;
using ScriptedAnswer = DevService::ScriptedAnswer;

constexpr std::size_t STREAM_CHUNK = 64 * 1024;
constexpr std::string_view SESSION_COOKIE = "velnor_session";

// For input that is valid JSON but breaks a rule of the control API. route() answers it with 400,
// as it does nlohmann's own exceptions.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // Bodies are echoed as received; bytes that are not UTF-8 must not abort the answer.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// httplib adds these to every request's headers; the client never sent them.
bool is_added_by_httplib(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// A real service keeps sessions, so its answers carry a cookie; the bridge
// must never send it back. A session the client presents is kept.
void set_session_cookie(const httplib::Request& req, httplib::Response& res) {
    std::string session;
    const std::string cookies = req.get_header_value("Cookie");
    const std::string prefix = std::string(SESSION_COOKIE) + "=";
    if (const auto at = cookies.find(prefix); at != std::string::npos) {
        // Only 32 lowercase hex digits are taken over, so no other text from the client can get
        // into the Set-Cookie header. A shorter or different value is replaced by a new token.
        session = cookies.substr(at + prefix.size(), 32);
        if (session.size() != 32 || session.find_first_not_of("0123456789abcdef") != session.npos)
            session.clear();
    }
    if (session.empty()) session = random_token();
    res.set_header("Set-Cookie", prefix + session + "; Path=/; Secure; HttpOnly; SameSite=Strict");
}

std::string token_of(const httplib::Request& req) {
    // An absent header gives an empty string, the same as an empty one, which is why the handlers
    // also ask has_header().
    return req.get_header_value(TOKEN_HEADER);
}

ScriptedAnswer parse_answer(const json& item) {
    if (!item.is_object()) throw BadRequest("each answer must be a JSON object");
    ScriptedAnswer answer;
    // Members left out keep the defaults of ScriptedAnswer. Unknown ones are refused, so a
    // misspelt name gives a 400 instead of an answer that quietly lacks it.
    for (const auto& [key, value] : item.items()) {
        if (key == "status") {
            answer.status = value.get<int>();
            if (answer.status < 100 || answer.status > 999)
                throw BadRequest("answer member status must be an HTTP status code");
        } else if (key == "body") {
            answer.body = value.get<std::string>();
        } else if (key == "content_type") {
            answer.content_type = value.get<std::string>();
        } else if (key == "delay_ms") {
            // Read as 64 bits so that the range can be checked before narrowing: 3000000000 is
            // refused here, where an int would not hold it.
            const auto delay = value.get<std::int64_t>();
            if (delay < 0 || delay > std::numeric_limits<int>::max())
                throw BadRequest("answer member delay_ms must be a non-negative integer");
            answer.delay_ms = static_cast<int>(delay);
        } else if (key == "drop_connection") {
            answer.drop_connection = value.get<bool>();
        } else if (key == "body_repeat_bytes") {
            answer.body_repeat_bytes = value.get<std::size_t>();
        } else if (key == "location") {
            answer.location = value.get<std::string>();
        } else {
            throw BadRequest("unknown answer member " + key);
        }
    }
    return answer;
}

json bridge_json(const DevService::Bridge& bridge) {
    // Stays null in the JSON until the bridge has reported its reader.
    json state = nullptr;
    if (const auto& s = bridge.reader_state) {
        state = {{"reader", s->reader},
                 {"reader_name", s->reader_name},
                 {"device_name", s->device_name},
                 {"device_id", s->device_id},
                 {"platform", s->platform}};
    }
    return {{"token", bridge.token}, {"name", bridge.name}, {"pending", bridge.pending},
            {"reader_state", state}, {"uids", bridge.uids}, {"requested", bridge.requested}};
}

json bridges_json(const State& state) {
    json list = json::array();
    for (const auto& bridge : state.bridges()) list.push_back(bridge_json(bridge));
    return list;
}

json request_json(const DevService::RecordedRequest& request, Clock::time_point started) {
    json headers = json::object();
    for (const auto& [name, value] : request.headers) {
        // A header sent twice becomes one string: the values "a" and "b" give "a, b". The first
        // lookup creates a null entry, which is how the first value is told from later ones.
        json& entry = headers[name];
        entry = entry.is_string() ? entry.get<std::string>() + ", " + value : value;
    }
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(request.at - started);
    return {{"method", request.method},  {"path", request.path}, {"headers", headers},
            {"body", request.body},      {"at_ms", at.count()},  {"connection", request.connection},
            {"dropped", request.dropped}};
}

// ---- The bridge's exchanges ----

void register_bridge(State& state, const httplib::Request& req, httplib::Response& res) {
    // at() throws when the name is missing and get() when it is not a string. Both end as a 400 in
    // route(), before any bridge is registered.
    const auto name = json::parse(req.body).at("name").get<std::string>();
    const DevService::Bridge bridge = state.register_bridge(name);
    send_json(res, 200, {{"token", bridge.token}, {"name", bridge.name}});
}

void pending(State& state, const httplib::Request& req, httplib::Response& res) {
    // Empty for an unknown token, otherwise whether a scan is wanted. The 401 has the same member
    // as the 200, so a client can read either.
    const auto pending = state.pending(token_of(req));
    if (!req.has_header(TOKEN_HEADER) || !pending) return send_json(res, 401, {{"pending", false}});
    send_json(res, 200, {{"pending", *pending}});
}

void scan(State& state, const httplib::Request& req, httplib::Response& res) {
    // The token is checked before the body is parsed, so an unknown one gets its 401 even with a
    // malformed body.
    if (!req.has_header(TOKEN_HEADER) || !state.pending(token_of(req)))
        return send_json(res, 401, {{"ok", false}, {"error", "unknown token"}});
    const auto uid = json::parse(req.body).at("uid").get<std::string>();
    // Checked again because another request may have removed the bridge since the test above. Any
    // other result counts as accepted.
    if (state.add_uid(token_of(req), uid) == State::Upload::UnknownToken)
        return send_json(res, 401, {{"ok", false}, {"error", "unknown token"}});
    send_json(res, 200, {{"ok", true}});
}

void reader_status(State& state, const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header(TOKEN_HEADER) || !state.pending(token_of(req)))
        return send_json(res, 401, {{"ok", false}, {"error", "unknown token"}});
    const json body = json::parse(req.body);
    // All five members are required and are read before State is touched, so an incomplete report
    // gives a 400 and leaves the previous one in place.
    DevService::ReaderState reader{
        body.at("reader").get<bool>(), body.at("reader_name").get<std::string>(),
        body.at("device_name").get<std::string>(), body.at("device_id").get<std::string>(),
        body.at("platform").get<std::string>()};
    if (!state.set_reader_state(token_of(req), std::move(reader)))
        return send_json(res, 401, {{"ok", false}, {"error", "unknown token"}});
    send_json(res, 200, {{"ok", true}});
}

// ---- The management page and its endpoints ----

void management_page(State&, const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    // There is no default-src or script-src, so the page's inline scripts and styles still run.
    // connect-src limits its own requests to this service, and frame-ancestors keeps other sites
    // from embedding it.
    res.set_header("Content-Security-Policy",
                   "object-src 'none'; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'; connect-src 'self'");
    const std::string_view page = management_page_html();
    res.set_content(page.data(), page.size(), "text/html; charset=utf-8");
}

void dev_state(State& state, const httplib::Request&, httplib::Response& res) {
    // The page asks for this again and again, and a cached answer would show it old bridges.
    res.set_header("Cache-Control", "no-store");
    send_json(res, 200, {{"bridges", bridges_json(state)}});
}

void dev_request_scan(State& state, const httplib::Request& req, httplib::Response& res) {
    const auto token = json::parse(req.body).at("token").get<std::string>();
    if (state.set_pending(token, true) == 0)
        return send_json(res, 404, {{"ok", false}, {"error", "unknown bridge"}});
    send_json(res, 200, {{"ok", true}});
}

// ---- The control API ----

void control_pending(State& state, const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body);
    const bool pending = body.at("pending").get<bool>();
    std::optional<std::string> token;
    // A token wins over "latest", and null counts as not given. With neither, token stays empty
    // and set_pending() is called without one.
    if (body.contains("token") && !body.at("token").is_null())
        token = body.at("token").get<std::string>();
    // "latest": the bridge seen last, as a developer means "my bridge".
    if (!token && body.value("latest", false)) {
        token = state.latest_bridge();
        // Having no bridge yet is not an error here: the caller gets a count of 0, whereas a named
        // token that matches nothing gets a 404.
        if (!token) return send_json(res, 200, {{"ok", true}, {"bridges", 0}});
    }
    const std::size_t count = state.set_pending(token, pending);
    if (token && count == 0)
        return send_json(res, 404, {{"ok", false}, {"error", "unknown bridge"}});
    send_json(res, 200, {{"ok", true}, {"bridges", count}});
}

void control_script(State& state, const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body);
    const auto path = body.at("path").get<std::string>();
    // The whole queue is parsed before State sees it, so one bad answer rejects the script and
    // leaves earlier ones untouched.
    std::deque<ScriptedAnswer> queue;
    for (const json& item : body.at("answers").get<std::vector<json>>())
        queue.push_back(parse_answer(item));
    state.script(path, std::move(queue));
    send_json(res, 200, {{"ok", true}});
}

void control_requests(State& state, const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    for (const auto& request : state.requests())
        list.push_back(request_json(request, state.started()));
    send_json(res, 200, list);
}

void control_reset(State& state, const httplib::Request&, httplib::Response& res) {
    state.reset();
    send_json(res, 200, {{"ok", true}});
}

void control_bridges(State& state, const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, bridges_json(state));
}

// This prefix test decides two things: handle() neither records nor scripts such a path, and
// route() demands a JSON content type for a POST to it. A new internal endpoint has to start with
// one of the two prefixes.
bool is_internal(const std::string& path) {
    return path.starts_with("/control/") || path.starts_with("/api/dev/");
}

void route(State& state, const httplib::Request& req, httplib::Response& res) {
    using Handler = void (*)(State&, const httplib::Request&, httplib::Response&);
    struct Route {
        std::string_view method, path;
        Handler handler;
    };
    // Paths are compared whole, without patterns. The same path may be listed again with another
    // method, since the search goes on after a method that differs.
    static constexpr Route ROUTES[] = {
        {"POST", "/api/bridge/register", &register_bridge},
        {"GET", "/api/nfc/pending", &pending},
        {"POST", "/api/nfc/scan", &scan},
        {"POST", "/api/nfc/reader_status", &reader_status},
        {"GET", "/management", &management_page},
        {"GET", "/api/dev/state", &dev_state},
        {"POST", "/api/dev/request-scan", &dev_request_scan},
        {"POST", "/control/pending", &control_pending},
        {"POST", "/control/script", &control_script},
        {"GET", "/control/requests", &control_requests},
        {"POST", "/control/reset", &control_reset},
        {"GET", "/control/bridges", &control_bridges},
    };
    // HEAD runs the handler of GET. The log still shows HEAD, as it reads req.method.
    const std::string_view method = req.method == "HEAD" ? "GET" : std::string_view(req.method);
    bool path_known = false;
    for (const Route& entry : ROUTES) {
        if (entry.path != req.path) continue;
        // Tells the two failures apart: DELETE /management ends in 405, GET /nowhere in 404.
        path_known = true;
        if (entry.method != method) continue;
        // A JSON content type forces browsers into a CORS preflight, which is
        // never granted, so other web pages cannot drive these endpoints.
        const bool needs_json = method == "POST" && is_internal(req.path);
        // Only the start is compared, so "application/json; charset=utf-8" passes as well.
        if (needs_json && !req.get_header_value("Content-Type").starts_with("application/json"))
            return send_json(res, 415, {{"error", "Content-Type must be application/json"}});
        try {
            entry.handler(state, req, res);
        } catch (const json::exception& e) {
            send_json(res, 400, {{"error", e.what()}});
        } catch (const BadRequest& e) {
            send_json(res, 400, {{"error", e.what()}});
        }
        return;
    }
    if (path_known) return send_json(res, 405, {{"error", "method not allowed"}});
    send_json(res, 404, {{"error", "not found"}});
}

void play(State& state, const ScriptedAnswer& answer, const httplib::Request& req,
          httplib::Response& res) {
    // Waits out the scripted delay. A true result cuts the answer short and is handled like a
    // scripted drop.
    const bool stopping = state.pause(std::chrono::milliseconds(answer.delay_ms));
    if (answer.drop_connection || stopping) {
        // The handler's thread owns the connection, so its socket is still this one.
        if (req.ssl) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
        // Cannot reach the client after the shutdown, but handle() logs it when the drop was not
        // scripted.
        res.status = 500;
        res.set_header("Connection", "close");
        return;
    }
    res.status = answer.status;
    if (!answer.location.empty()) {
        res.set_header("Location", answer.location);
        // A Location needs a redirect status to be followed: 200 becomes 302, while a scripted 307
        // stays.
        if (res.status < 300 || res.status > 399) res.status = 302;
    }
    if (answer.body_repeat_bytes > 0) {
        // body_repeat_bytes is the total length, not a number of repeats: the body "abc" with 7
        // gives "abcabca". An empty body repeats "x".
        const std::string unit = answer.body.empty() ? std::string("x") : answer.body;
        // Shared because httplib calls the provider after play() has returned, when the locals are
        // gone.
        auto block = std::make_shared<std::string>();
        while (block->size() < STREAM_CHUNK + unit.size()) *block += unit;
        const std::string type =
            answer.content_type.empty() ? "application/octet-stream" : answer.content_type;
        res.set_content_provider(
            answer.body_repeat_bytes, type,
            [block, unit_size = unit.size()](std::size_t offset, std::size_t length,
                                             httplib::DataSink& sink) {
                // Starting at the offset modulo the unit keeps the pattern unbroken across chunks:
                // for "abc", offset 65536 leaves 1 and goes on with "b". The block is a full unit
                // longer than a chunk, so reading a whole chunk from there stays inside it.
                return sink.write(block->data() + offset % unit_size,
                                  std::min(length, STREAM_CHUNK));
            });
    } else if (answer.content_type.empty()) {
        res.body = answer.body;
    } else {
        res.set_content(answer.body, answer.content_type);
    }
}

// A request target in absolute form ("https://host:port/path"), which a
// server must accept as well (RFC 9112, 3.2.2): Wine's WinHTTP sends it
// through a proxy's tunnel. Its path alone; none for the origin form.
std::optional<std::string> path_of_absolute_form(const std::string& target) {
    for (std::string_view scheme : {"https://", "http://"}) {
        if (!target.starts_with(scheme)) continue;
        const size_t slash = target.find('/', scheme.size());
        return slash == std::string::npos ? std::string("/") : target.substr(slash);
    }
    return std::nullopt;
}

}  // namespace

// Each request is logged once its answer is made and before it goes out, so
// whoever got an answer finds its line already written.
void handle(State& state, const httplib::Request& req, httplib::Response& res) {
    // The path found begins with a slash, so the second call does not come back here. Recording,
    // routing and log then see the same path for both forms.
    if (auto path = path_of_absolute_form(req.path)) {
        httplib::Request in_origin_form = req;
        in_origin_form.path = std::move(*path);
        return handle(state, in_origin_form, res);
    }
    const auto log = [&](std::string outcome) {
        state.log().request(req.method, req.path, outcome, req.body);
    };
    if (is_internal(req.path)) {
        // The developer endpoints get a session cookie like the bridge's, the control API does
        // not.
        if (req.path.starts_with("/api/")) set_session_cookie(req, res);
        route(state, req, res);
        return log(std::to_string(res.status));
    }
    DevService::RecordedRequest request;
    request.method = req.method;
    request.path = req.path;
    request.body = req.body;
    request.at = Clock::now();
    // The client's port tells connections apart: requests sent over one kept-alive connection
    // share it.
    request.connection = req.remote_port;
    for (const auto& [name, value] : req.headers)
        if (!is_added_by_httplib(name)) request.headers.emplace(name, value);
    // Recorded before it is answered, so a request whose connection is then dropped is in the list
    // too.
    const std::optional<ScriptedAnswer> answer = state.record(std::move(request));
    // Done before the answer is chosen, so a bridge counts as seen even when a script answers it.
    if (req.has_header(TOKEN_HEADER)) state.seen(token_of(req));
    set_session_cookie(req, res);
    if (!answer) {
        route(state, req, res);
        return log(std::to_string(res.status));
    }
    play(state, *answer, req, res);
    // A delay cut short by pause() without a scripted drop is logged as "500 (scripted)".
    log(answer->drop_connection ? "dropped (scripted)"
                                : std::to_string(res.status) + " (scripted)");
}

}  // namespace velnor::dev
