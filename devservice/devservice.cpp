// The service's public face: joins the state core, the route handlers and the
// HTTPS server.
#include "devservice/devservice.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "devservice/files.hpp"
#include "devservice/routes.hpp"
#include "devservice/server.hpp"
#include "devservice/state.hpp"

namespace velnor::dev {
namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts are needed since tolower is undefined for negative values, which a plain char can hold.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::filesystem::path store_in(const std::filesystem::path& state_dir) {
    // An empty directory gives an empty path, and nothing is prepared on disk.
    if (state_dir.empty()) return {};
    prepare_state_dir(state_dir);
    // Made absolute so that a later change of working directory does not move the file.
    return std::filesystem::absolute(state_dir) / BRIDGES_FILE;
}

}  // namespace

// Header names match in any case, so "content-type" finds "Content-Type". With repeated headers
// the first recorded one wins.
std::optional<std::string> DevService::RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equals_ignoring_case(key, name)) return value;
    return std::nullopt;
}

// The order of the members matters. The server's initialiser reads tls, so tls must be built
// before it, and the request handler uses state, so state must be built before the server and
// destroyed after it.
struct DevService::Impl {
    struct Tls {
        std::filesystem::path cert, key, ca;
    };

    // Chooses the certificate: the caller's own pair if given, otherwise one from the PKI kept in
    // the state directory. Half a pair, or neither a pair nor a directory, is refused before
    // anything is started.
    static Tls tls_for(const Options& options) {
        if (options.cert_file.empty() != options.key_file.empty())
            throw std::invalid_argument("cert_file and key_file go together");
        // The CA is unknown for a certificate brought by the caller, so its path stays empty and
        // ca_file() returns an empty path.
        if (!options.cert_file.empty()) return {options.cert_file, options.key_file, {}};
        if (options.state_dir.empty())
            throw std::invalid_argument("a state directory or a certificate is needed");
        const PkiFiles files = ensure_pki(options.state_dir);
        return {files.server_cert, files.server_key, std::filesystem::absolute(files.ca_cert)};
    }

    // The handler captures this, so the object must stay at one address; DevService holds it
    // through a unique_ptr, which keeps it in place.
    explicit Impl(const Options& options)
        : tls(tls_for(options)),
          state(store_in(options.state_dir), options.log),
          server(options.port, tls.cert, tls.key,
                 {options.keep_alive_idle, options.keep_alive_requests},
                 [this](const httplib::Request& req, httplib::Response& res) {
                     handle(state, req, res);
                 }) {}

    // Held answers end first, so the server's stop does not wait for them.
    ~Impl() { state.stop(); }

    Tls tls;
    State state;
    Server server;
};

DevService::DevService(Options options) : impl_(std::make_unique<Impl>(options)) {}

// Defined here, where Impl is a complete type, because the unique_ptr needs that to delete it.
DevService::~DevService() = default;

int DevService::port() const {
    return impl_->server.port();
}

std::vector<std::string> DevService::addresses() const {
    return impl_->server.addresses();
}

std::filesystem::path DevService::ca_file() const {
    return impl_->tls.ca;
}

std::string DevService::origin() const {
    return "https://localhost:" + std::to_string(port());
}

bool DevService::set_pending(std::optional<std::string> token, bool pending) {
    // With a token, the result says whether at least one bridge was affected. Without one it is
    // true even when the count is 0, but the call on the state is still made, as it comes first.
    return impl_->state.set_pending(token, pending) > 0 || !token;
}

std::optional<std::string> DevService::latest_bridge() const {
    return impl_->state.latest_bridge();
}

std::vector<std::string> DevService::tokens() const {
    std::vector<std::string> list;
    for (const Bridge& bridge : impl_->state.bridges()) list.push_back(bridge.token);
    return list;
}

std::vector<DevService::Bridge> DevService::bridges() const {
    return impl_->state.bridges();
}

void DevService::add_bridge(const std::string& token, const std::string& name) {
    impl_->state.add_bridge(token, name);
}

void DevService::script(const std::string& path, std::vector<ScriptedAnswer> answers) {
    // The answers were passed by value, so they can be moved one by one into the queue.
    impl_->state.script(path, std::deque<ScriptedAnswer>(std::make_move_iterator(answers.begin()),
                                                         std::make_move_iterator(answers.end())));
}

std::vector<DevService::RecordedRequest> DevService::requests() const {
    return impl_->state.requests();
}

void DevService::clear_requests() {
    impl_->state.clear_requests();
}

void DevService::reset() {
    impl_->state.reset();
}

bool DevService::wait_for(std::function<bool(const std::vector<RecordedRequest>&)> pred,
                          std::chrono::milliseconds timeout) const {
    return impl_->state.wait_for(pred, timeout);
}

}  // namespace velnor::dev
