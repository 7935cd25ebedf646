// The development service: an HTTPS server on the loopback addresses
// (127.0.0.1, and ::1 where the machine has it) that plays the remote
// Velnor service for demos, manual testing and the tests. It answers the
// bridge's four exchanges, serves a management page, and offers a control API
// (in C++ and over HTTPS under /control/) to script faults and inspect traffic.
// The control API is unauthenticated: anyone on this machine can drive it.
// It is for development only.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::dev {

// ---- Certificates ----

struct PkiOptions {
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ip_addresses{"127.0.0.1"};
    bool expired = false;  // the server certificate's validity ended yesterday
};

struct PkiFiles {
    std::filesystem::path ca_cert, ca_key, server_cert, server_key;
};

// Always makes a new CA and a server certificate signed by it in dir
// (ca.pem, ca.key, server.pem, server.key; keys 0600), replacing earlier
// files. The CA carries name constraints: it can sign for localhost and
// 127.0.0.1 only, so a leaked CA key is of no use against other hosts.
// Every call makes an independent CA, so the CA of one call does not
// trust the server certificate of another. EC P-256 keys.
// Throws std::runtime_error / std::invalid_argument on failure.
PkiFiles make_pki(const std::filesystem::path& dir, const PkiOptions& options = {});

// A new server certificate (server.pem, server.key) under dir's existing CA,
// for the names in options. Throws like make_pki.
PkiFiles issue_server_cert(const std::filesystem::path& dir, const PkiOptions& options);

// Reuses dir's PKI when it is present and sound (a new server certificate is
// made under the old CA when only that one is missing, expiring or broken);
// otherwise behaves like make_pki with default options.
PkiFiles ensure_pki(const std::filesystem::path& dir);

// ---- The service ----

// In the state directory: the registered bridges, their pending scans and
// received UIDs, kept across restarts.
inline constexpr const char* BRIDGES_FILE = "bridges.json";

class DevService {
  public:
    struct Options {
        // Holds the PKI (ensure_pki) and the bridges (BRIDGES_FILE); empty:
        // the bridges live in memory only, and cert_file must be given.
        std::filesystem::path state_dir;
        int port = 8443;  // 0 = pick a free port
        // When both are set they are used instead of state_dir's PKI.
        std::filesystem::path cert_file, key_file;
        // Kept-alive connections end as a typical front end ends them (nginx:
        // idle for 75 s, or after 1000 requests), so that clients meet
        // closed connections here as they do in production.
        std::chrono::seconds keep_alive_idle{75};
        std::size_t keep_alive_requests = 1000;
        // Where the service writes what a developer should notice (an upload
        // no scan asked for); none: nowhere. Written one line at a time.
        std::ostream* log = nullptr;
    };

    struct ScriptedAnswer {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        int delay_ms = 0;
        bool drop_connection = false;  // close the socket without answering
        std::size_t body_repeat_bytes =
            0;                 // >0: a streamed body of that many bytes (body repeated)
        std::string location;  // non-empty: a redirect (302 unless status is 3xx)
    };

    struct RecordedRequest {
        std::string method, path, body;
        std::multimap<std::string, std::string> headers;  // names as the client sent them
        std::chrono::steady_clock::time_point at;
        // The client's port: requests on one kept-alive connection share it.
        int connection = 0;
        bool dropped = false;  // its connection was closed without an answer
        // Case-insensitive lookup of the first header of that name.
        std::optional<std::string> header(std::string_view name) const;
    };

    struct ReaderState {
        bool reader = false;
        std::string reader_name, device_name, device_id, platform;
    };

    struct Bridge {
        std::string token, name;
        bool pending = false;
        std::optional<ReaderState> reader_state;  // none until the first status report
        std::vector<std::string> uids;            // in the order received
        // Per UID: whether a scan was pending when it came. One that none
        // asked for (a bridge that uploads unasked, or twice) is false.
        std::vector<bool> requested;
    };

    // Listens on 127.0.0.1 and ::1 (where the machine has it) before
    // returning; throws std::runtime_error when the port cannot be bound on
    // either, the certificate cannot be loaded or the kept bridges cannot be
    // read.
    // Sets SIGPIPE to ignored: a client that goes away must not end the process.
    explicit DevService(Options options);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    int port() const;
    // The loopback addresses listened on, "127.0.0.1" first.
    std::vector<std::string> addresses() const;
    // The CA that signed the server certificate; empty when cert_file was given.
    std::filesystem::path ca_file() const;
    std::string origin() const;  // "https://localhost:<port>"

    // token nullopt: every registered bridge. false when the token is unknown.
    bool set_pending(std::optional<std::string> token, bool pending);
    // The bridge that made the latest exchange (else the latest registered);
    // its token, none when no bridge is known.
    std::optional<std::string> latest_bridge() const;
    std::vector<std::string> tokens() const;  // in registration order
    std::vector<Bridge> bridges() const;
    void add_bridge(const std::string& token, const std::string& name);

    // The next answers for that path (any method), consumed in order; then the
    // normal behaviour again. Replaces any answers still queued for the path.
    // Paths under /control/ and /api/dev/ cannot be scripted.
    void script(const std::string& path, std::vector<ScriptedAnswer> answers);

    // Every request except those to /control/ and /api/dev/ (the page's own
    // polling), recorded before it is answered.
    std::vector<RecordedRequest> requests() const;
    void clear_requests();
    // Forgets recorded requests and scripts; bridges stay registered.
    void reset();

    // Waits until pred holds for the recorded requests or the timeout passes;
    // returns pred's last value. pred runs under the service's lock: it must
    // not call back into the service.
    bool wait_for(std::function<bool(const std::vector<RecordedRequest>&)> pred,
                  std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::dev
