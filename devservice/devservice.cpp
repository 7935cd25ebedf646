#include "devservice/devservice.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <utility>

#include "devservice/management_page.hpp"

namespace velnor::dev {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* TOKEN_HEADER = "X-Velnor-Token";
constexpr std::size_t MAX_CONNECTION_THREADS = 256;
constexpr time_t KEEP_ALIVE_SECONDS = 300;
constexpr std::size_t MAX_REQUEST_BODY = 16 * 1024 * 1024;
constexpr std::size_t STREAM_CHUNK = 64 * 1024;

// httplib, when it stops, waits for every kept-alive connection to end on its
// own, which may take the whole keep-alive time. So the service holds a
// duplicate of each connection's socket and shuts them all down on stop.
// Owning a duplicate also means the socket number cannot be reused under us.
class ConnectionRegistry {
  public:
    struct Slot {
        int fd = -1;
    };
    using Handle = std::list<Slot>::iterator;

    Handle open() {
        std::lock_guard lock(mutex_);
        slots_.emplace_back();
        return std::prev(slots_.end());
    }

    // Called on the connection's own thread while its socket is in use.
    void adopt(Slot& slot, int fd) {
        std::lock_guard lock(mutex_);
        if (slot.fd >= 0 || fd < 0) return;
        slot.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (cut_ && slot.fd >= 0) ::shutdown(slot.fd, SHUT_RDWR);
    }

    // After httplib closed its descriptor; closing ours lets the socket go.
    void close(Handle handle) {
        std::lock_guard lock(mutex_);
        if (handle->fd >= 0) ::close(handle->fd);
        slots_.erase(handle);
    }

    void cut_all() {
        std::lock_guard lock(mutex_);
        cut_ = true;
        for (const Slot& slot : slots_)
            if (slot.fd >= 0) ::shutdown(slot.fd, SHUT_RDWR);
    }

  private:
    std::mutex mutex_;
    std::list<Slot> slots_;
    bool cut_ = false;
};

thread_local ConnectionRegistry* t_registry = nullptr;
thread_local ConnectionRegistry::Slot* t_slot = nullptr;

void on_tls_info(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_START) && t_registry && t_slot)
        t_registry->adopt(*t_slot, SSL_get_fd(ssl));
}

// One thread per connection in use, grown on demand up to a bound, so a
// scripted answer that hangs holds only its own connection.
class ConnectionPool final : public httplib::TaskQueue {
  public:
    explicit ConnectionPool(ConnectionRegistry& registry) : registry_(registry) {}
    ~ConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < MAX_CONNECTION_THREADS)
            threads_.emplace_back([this] { work(); });
        ready_.notify_one();
    }

    // Queued connections are still served (and so closed) before the workers end.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                --idle_;
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            const ConnectionRegistry::Handle slot = registry_.open();
            t_registry = &registry_;
            t_slot = &*slot;
            job();
            t_slot = nullptr;
            registry_.close(slot);
        }
    }

    ConnectionRegistry& registry_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string random_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random bytes: " + openssl_error());
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        token += DIGITS[byte >> 4];
        token += DIGITS[byte & 0x0f];
    }
    return token;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// httplib adds these to every request's headers; the client never sent them.
bool is_added_by_httplib(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // Bodies are echoed as received; bytes that are not UTF-8 must not abort the answer.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

std::optional<json> parse_object(const std::string& text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

const json* member(const json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::string string_member(const json& object, const char* name) {
    const json* value = member(object, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

DevService::ScriptedAnswer parse_answer(const json& item) {
    if (!item.is_object()) throw BadRequest("each answer must be a JSON object");
    DevService::ScriptedAnswer answer;
    for (const auto& [key, value] : item.items()) {
        auto require = [&](bool ok, const char* type) {
            if (!ok) throw BadRequest("answer member " + key + " must be " + type);
        };
        if (key == "status") {
            require(value.is_number_integer() && value.get<int>() >= 100 && value.get<int>() <= 999,
                    "an HTTP status code");
            answer.status = value.get<int>();
        } else if (key == "body") {
            require(value.is_string(), "a string");
            answer.body = value.get<std::string>();
        } else if (key == "content_type") {
            require(value.is_string(), "a string");
            answer.content_type = value.get<std::string>();
        } else if (key == "delay_ms") {
            require(value.is_number_unsigned() &&
                        value.get<std::uint64_t>() <= std::numeric_limits<int>::max(),
                    "a non-negative integer");
            answer.delay_ms = value.get<int>();
        } else if (key == "drop_connection") {
            require(value.is_boolean(), "a boolean");
            answer.drop_connection = value.get<bool>();
        } else if (key == "body_repeat_bytes") {
            require(value.is_number_unsigned(), "a non-negative integer");
            answer.body_repeat_bytes = value.get<std::size_t>();
        } else if (key == "location") {
            require(value.is_string(), "a string");
            answer.location = value.get<std::string>();
        } else {
            throw BadRequest("unknown answer member " + key);
        }
    }
    return answer;
}

json bridge_json(const DevService::Bridge& bridge) {
    json state = nullptr;
    if (const auto& s = bridge.reader_state) {
        state = {{"reader", s->reader},
                 {"reader_name", s->reader_name},
                 {"device_name", s->device_name},
                 {"device_id", s->device_id},
                 {"platform", s->platform}};
    }
    return {{"token", bridge.token},
            {"name", bridge.name},
            {"pending", bridge.pending},
            {"reader_state", state},
            {"uids", bridge.uids}};
}

json request_json(const DevService::RecordedRequest& request, Clock::time_point started) {
    json headers = json::object();
    for (const auto& [name, value] : request.headers) {
        json& entry = headers[name];
        entry = entry.is_string() ? entry.get<std::string>() + ", " + value : value;
    }
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(request.at - started);
    return {{"method", request.method},
            {"path", request.path},
            {"headers", headers},
            {"body", request.body},
            {"at_ms", at.count()}};
}

bool tls_setup(SSL_CTX& ctx, const std::filesystem::path& cert, const std::filesystem::path& key) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_info_callback(&ctx, on_tls_info);
    return SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1;
}

}  // namespace

std::optional<std::string> DevService::RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equals_ignoring_case(key, name)) return value;
    return std::nullopt;
}

struct DevService::Impl {
    explicit Impl(Options options);
    ~Impl();

    void handle(const httplib::Request& req, httplib::Response& res);
    void route(const httplib::Request& req, httplib::Response& res);
    void play(const ScriptedAnswer& answer, const httplib::Request& req, httplib::Response& res);
    Bridge* known_bridge(const httplib::Request& req);                        // mutex held
    Bridge* find_bridge(const std::string& token);                            // mutex held
    bool set_pending(const std::optional<std::string>& token, bool pending);  // mutex held
    json bridges_json() const;                                                // mutex held

    void register_bridge(const httplib::Request& req, httplib::Response& res);
    void pending(const httplib::Request& req, httplib::Response& res);
    void scan(const httplib::Request& req, httplib::Response& res);
    void reader_status(const httplib::Request& req, httplib::Response& res);
    void management_page(const httplib::Request& req, httplib::Response& res);
    void dev_state(const httplib::Request& req, httplib::Response& res);
    void dev_request_scan(const httplib::Request& req, httplib::Response& res);
    void control_pending(const httplib::Request& req, httplib::Response& res);
    void control_script(const httplib::Request& req, httplib::Response& res);
    void control_requests(const httplib::Request& req, httplib::Response& res);
    void control_reset(const httplib::Request& req, httplib::Response& res);
    void control_bridges(const httplib::Request& req, httplib::Response& res);

    std::filesystem::path ca;
    int port = 0;
    const Clock::time_point started = Clock::now();
    ConnectionRegistry connections;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // requests recorded, listening, stopping
    bool listening = false;
    bool listener_ended = false;
    bool stopping = false;
    std::vector<RecordedRequest> recorded;
    std::vector<Bridge> bridges;
    std::map<std::string, std::deque<ScriptedAnswer>> scripts;
};

DevService::Impl::Impl(Options options) {
    std::filesystem::path cert = options.cert_file;
    std::filesystem::path key = options.key_file;
    if (cert.empty() != key.empty())
        throw std::invalid_argument("cert_file and key_file go together");
    if (cert.empty()) {
        if (options.state_dir.empty())
            throw std::invalid_argument("a state directory or a certificate is needed");
        const PkiFiles files = ensure_pki(options.state_dir);
        cert = files.server_cert;
        key = files.server_key;
        ca = std::filesystem::absolute(files.ca_cert);
    }
    if (options.port < 0 || options.port > 65535)
        throw std::invalid_argument("port out of range: " + std::to_string(options.port));

    std::signal(SIGPIPE, SIG_IGN);
    server = std::make_unique<httplib::SSLServer>(
        [&](SSL_CTX& ctx) { return tls_setup(ctx, cert, key); });
    if (!server->is_valid())
        throw std::runtime_error("cannot use certificate " + cert.string() + " and key " +
                                 key.string() + ": " + openssl_error());

    // httplib makes the task queue once it is running; from then on stop() works.
    server->new_task_queue = [this] {
        {
            std::lock_guard lock(mutex);
            listening = true;
        }
        changed.notify_all();
        return new ConnectionPool(connections);
    };
    // Answers go out as several TLS records; Nagle would hold each later one
    // for the client's delayed ACK (about 40 ms per exchange).
    server->set_tcp_nodelay(true);
    // httplib's default adds SO_REUSEPORT, which would let a second service
    // share the port silently instead of failing to start.
    server->set_socket_options([](int fd) {
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
    server->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    server->set_payload_max_length(MAX_REQUEST_BODY);
    server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
            std::string what = "internal error";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            send_json(res, 500, {{"error", what}});
        });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        handle(req, res);
    };
    const std::string any = ".*";
    server->Get(any, handler);
    server->Post(any, handler);
    server->Put(any, handler);
    server->Patch(any, handler);
    server->Delete(any, handler);
    server->Options(any, handler);

    if (options.port == 0) {
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    } else {
        port = options.port;
        if (!server->bind_to_port("127.0.0.1", port))
            throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }

    listener = std::thread([this] {
        server->listen_after_bind();
        {
            std::lock_guard lock(mutex);
            listener_ended = true;
        }
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return listening || listener_ended; });
    if (!listening) {
        lock.unlock();
        listener.join();
        throw std::runtime_error("the server did not start");
    }
}

DevService::Impl::~Impl() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    server->stop();
    connections.cut_all();
    listener.join();
}

void DevService::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    const bool internal = req.path.starts_with("/control/") || req.path.starts_with("/api/dev/");
    if (internal) return route(req, res);

    std::optional<ScriptedAnswer> answer;
    {
        std::lock_guard lock(mutex);
        RecordedRequest& request = recorded.emplace_back();
        request.method = req.method;
        request.path = req.path;
        request.body = req.body;
        request.at = Clock::now();
        for (const auto& [name, value] : req.headers)
            if (!is_added_by_httplib(name)) request.headers.emplace(name, value);
        if (auto queue = scripts.find(req.path); queue != scripts.end()) {
            answer = std::move(queue->second.front());
            queue->second.pop_front();
            if (queue->second.empty()) scripts.erase(queue);
        }
    }
    changed.notify_all();
    if (answer)
        play(*answer, req, res);
    else
        route(req, res);
}

void DevService::Impl::route(const httplib::Request& req, httplib::Response& res) {
    using Handler = void (Impl::*)(const httplib::Request&, httplib::Response&);
    struct Route {
        std::string_view method, path;
        Handler handler;
    };
    static constexpr Route ROUTES[] = {
        {"POST", "/api/bridge/register", &Impl::register_bridge},
        {"GET", "/api/nfc/pending", &Impl::pending},
        {"POST", "/api/nfc/scan", &Impl::scan},
        {"POST", "/api/nfc/reader_status", &Impl::reader_status},
        {"GET", "/management", &Impl::management_page},
        {"GET", "/api/dev/state", &Impl::dev_state},
        {"POST", "/api/dev/request-scan", &Impl::dev_request_scan},
        {"POST", "/control/pending", &Impl::control_pending},
        {"POST", "/control/script", &Impl::control_script},
        {"GET", "/control/requests", &Impl::control_requests},
        {"POST", "/control/reset", &Impl::control_reset},
        {"GET", "/control/bridges", &Impl::control_bridges},
    };
    const std::string_view method = req.method == "HEAD" ? "GET" : std::string_view(req.method);
    bool path_known = false;
    for (const Route& entry : ROUTES) {
        if (entry.path != req.path) continue;
        path_known = true;
        if (entry.method != method) continue;
        // A JSON content type forces browsers into a CORS preflight, which is
        // never granted, so other web pages cannot drive these endpoints.
        const bool needs_json = method == "POST" && (req.path.starts_with("/control/") ||
                                                     req.path.starts_with("/api/dev/"));
        if (needs_json && !req.get_header_value("Content-Type").starts_with("application/json"))
            return send_json(res, 415, {{"error", "Content-Type must be application/json"}});
        try {
            (this->*entry.handler)(req, res);
        } catch (const BadRequest& e) {
            send_json(res, 400, {{"error", e.what()}});
        }
        return;
    }
    if (path_known) return send_json(res, 405, {{"error", "method not allowed"}});
    send_json(res, 404, {{"error", "not found"}});
}

void DevService::Impl::play(const ScriptedAnswer& answer, const httplib::Request& req,
                            httplib::Response& res) {
    bool stop_now;
    {
        std::unique_lock lock(mutex);
        if (answer.delay_ms > 0)
            changed.wait_for(lock, std::chrono::milliseconds(answer.delay_ms),
                             [this] { return stopping; });
        stop_now = stopping;
    }
    if (answer.drop_connection || stop_now) {
        // The handler's thread owns the connection, so its socket is still this one.
        if (req.ssl) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
        res.status = 500;
        res.set_header("Connection", "close");
        return;
    }
    res.status = answer.status;
    if (!answer.location.empty()) {
        res.set_header("Location", answer.location);
        if (res.status < 300 || res.status > 399) res.status = 302;
    }
    if (answer.body_repeat_bytes > 0) {
        const std::string unit = answer.body.empty() ? std::string("x") : answer.body;
        auto block = std::make_shared<std::string>();
        while (block->size() < STREAM_CHUNK + unit.size()) *block += unit;
        const std::string type =
            answer.content_type.empty() ? "application/octet-stream" : answer.content_type;
        res.set_content_provider(
            answer.body_repeat_bytes, type,
            [block, unit_size = unit.size()](std::size_t offset, std::size_t length,
                                             httplib::DataSink& sink) {
                return sink.write(block->data() + offset % unit_size,
                                  std::min(length, STREAM_CHUNK));
            });
    } else if (answer.content_type.empty()) {
        res.body = answer.body;
    } else {
        res.set_content(answer.body, answer.content_type);
    }
}

DevService::Bridge* DevService::Impl::find_bridge(const std::string& token) {
    for (Bridge& bridge : bridges)
        if (bridge.token == token) return &bridge;
    return nullptr;
}

DevService::Bridge* DevService::Impl::known_bridge(const httplib::Request& req) {
    if (!req.has_header(TOKEN_HEADER)) return nullptr;
    return find_bridge(req.get_header_value(TOKEN_HEADER));
}

bool DevService::Impl::set_pending(const std::optional<std::string>& token, bool pending) {
    if (!token) {
        for (Bridge& bridge : bridges) bridge.pending = pending;
        return true;
    }
    Bridge* bridge = find_bridge(*token);
    if (bridge) bridge->pending = pending;
    return bridge != nullptr;
}

json DevService::Impl::bridges_json() const {
    json list = json::array();
    for (const Bridge& bridge : bridges) list.push_back(bridge_json(bridge));
    return list;
}

void DevService::Impl::register_bridge(const httplib::Request& req, httplib::Response& res) {
    const auto body = parse_object(req.body);
    const json* name = body ? member(*body, "name") : nullptr;
    if (!name || !name->is_string())
        throw BadRequest("expected a JSON object with a string member name");
    Bridge bridge;
    bridge.token = random_token();
    bridge.name = name->get<std::string>();
    const json answer = {{"token", bridge.token}, {"name", bridge.name}};
    {
        std::lock_guard lock(mutex);
        bridges.push_back(std::move(bridge));
    }
    send_json(res, 200, answer);
}

void DevService::Impl::pending(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    const Bridge* bridge = known_bridge(req);
    if (!bridge) return send_json(res, 401, {{"pending", false}});
    send_json(res, 200, {{"pending", bridge->pending}});
}

void DevService::Impl::scan(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    Bridge* bridge = known_bridge(req);
    if (!bridge) return send_json(res, 401, {{"ok", false}, {"error", "unknown token"}});
    const auto body = parse_object(req.body);
    const json* uid = body ? member(*body, "uid") : nullptr;
    if (!uid || !uid->is_string())
        throw BadRequest("expected a JSON object with a string member uid");
    bridge->uids.push_back(uid->get<std::string>());
    bridge->pending = false;
    send_json(res, 200, {{"ok", true}});
}

void DevService::Impl::reader_status(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    Bridge* bridge = known_bridge(req);
    if (!bridge) return send_json(res, 401, {{"ok", false}, {"error", "unknown token"}});
    const auto body = parse_object(req.body);
    if (!body) throw BadRequest("expected a JSON object");
    const json* reader = member(*body, "reader");
    bridge->reader_state =
        ReaderState{reader && reader->is_boolean() && reader->get<bool>(),
                    string_member(*body, "reader_name"), string_member(*body, "device_name"),
                    string_member(*body, "device_id"), string_member(*body, "platform")};
    send_json(res, 200, {{"ok", true}});
}

void DevService::Impl::management_page(const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy",
                   "object-src 'none'; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'; connect-src 'self'");
    const std::string_view page = management_page_html();
    res.set_content(page.data(), page.size(), "text/html; charset=utf-8");
}

void DevService::Impl::dev_state(const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.set_header("Cache-Control", "no-store");
    send_json(res, 200, {{"bridges", bridges_json()}});
}

void DevService::Impl::dev_request_scan(const httplib::Request& req, httplib::Response& res) {
    const auto body = parse_object(req.body);
    const json* token = body ? member(*body, "token") : nullptr;
    if (!token || !token->is_string())
        throw BadRequest("expected a JSON object with a string member token");
    std::lock_guard lock(mutex);
    if (!set_pending(token->get<std::string>(), true))
        return send_json(res, 404, {{"ok", false}, {"error", "unknown bridge"}});
    send_json(res, 200, {{"ok", true}});
}

void DevService::Impl::control_pending(const httplib::Request& req, httplib::Response& res) {
    const auto body = parse_object(req.body);
    const json* pending = body ? member(*body, "pending") : nullptr;
    const json* token = body ? member(*body, "token") : nullptr;
    if (!pending || !pending->is_boolean() || (token && !token->is_string() && !token->is_null()))
        throw BadRequest("expected {\"token\": optional string, \"pending\": boolean}");
    std::optional<std::string> which;
    if (token && token->is_string()) which = token->get<std::string>();
    std::lock_guard lock(mutex);
    if (!set_pending(which, pending->get<bool>()))
        return send_json(res, 404, {{"ok", false}, {"error", "unknown bridge"}});
    send_json(res, 200, {{"ok", true}});
}

void DevService::Impl::control_script(const httplib::Request& req, httplib::Response& res) {
    const auto body = parse_object(req.body);
    const json* path = body ? member(*body, "path") : nullptr;
    const json* answers = body ? member(*body, "answers") : nullptr;
    if (!path || !path->is_string() || !answers || !answers->is_array())
        throw BadRequest("expected {\"path\": string, \"answers\": array}");
    std::deque<ScriptedAnswer> queue;
    for (const json& item : *answers) queue.push_back(parse_answer(item));
    std::lock_guard lock(mutex);
    if (queue.empty())
        scripts.erase(path->get<std::string>());
    else
        scripts[path->get<std::string>()] = std::move(queue);
    send_json(res, 200, {{"ok", true}});
}

void DevService::Impl::control_requests(const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    {
        std::lock_guard lock(mutex);
        for (const RecordedRequest& request : recorded)
            list.push_back(request_json(request, started));
    }
    send_json(res, 200, list);
}

void DevService::Impl::control_reset(const httplib::Request&, httplib::Response& res) {
    {
        std::lock_guard lock(mutex);
        recorded.clear();
        scripts.clear();
    }
    changed.notify_all();
    send_json(res, 200, {{"ok", true}});
}

void DevService::Impl::control_bridges(const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    send_json(res, 200, bridges_json());
}

// ---- Public interface ----

DevService::DevService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DevService::~DevService() = default;

int DevService::port() const {
    return impl_->port;
}

std::filesystem::path DevService::ca_file() const {
    return impl_->ca;
}

std::string DevService::origin() const {
    return "https://localhost:" + std::to_string(port());
}

bool DevService::set_pending(std::optional<std::string> token, bool pending) {
    std::lock_guard lock(impl_->mutex);
    return impl_->set_pending(token, pending);
}

std::vector<std::string> DevService::tokens() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> list;
    for (const Bridge& bridge : impl_->bridges) list.push_back(bridge.token);
    return list;
}

std::vector<DevService::Bridge> DevService::bridges() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->bridges;
}

void DevService::add_bridge(const std::string& token, const std::string& name) {
    if (token.empty()) throw std::invalid_argument("a bridge token cannot be empty");
    std::lock_guard lock(impl_->mutex);
    Bridge* bridge = impl_->find_bridge(token);
    if (!bridge) {
        bridge = &impl_->bridges.emplace_back();
        bridge->token = token;
    }
    bridge->name = name;
}

void DevService::script(const std::string& path, std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(impl_->mutex);
    if (answers.empty())
        impl_->scripts.erase(path);
    else
        impl_->scripts[path] = std::deque<ScriptedAnswer>(std::make_move_iterator(answers.begin()),
                                                          std::make_move_iterator(answers.end()));
}

std::vector<DevService::RecordedRequest> DevService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

void DevService::clear_requests() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->recorded.clear();
    }
    impl_->changed.notify_all();
}

void DevService::reset() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->recorded.clear();
        impl_->scripts.clear();
    }
    impl_->changed.notify_all();
}

bool DevService::wait_for(std::function<bool(const std::vector<RecordedRequest>&)> pred,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->recorded); });
}

}  // namespace velnor::dev
