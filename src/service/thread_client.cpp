// What every transport shares: the trust anchors' text and the per-thread
// clients.
#include <memory>
#include <string>
#include <vector>

#include "service/http_client.hpp"
#include "service/settings.hpp"

namespace velnor {

TrustAnchors::TrustAnchors(std::string pem)
    : text_(std::make_shared<const std::string>(std::move(pem))) {}

TrustAnchors& TrustAnchors::operator+=(std::string_view more) {
    // A new text, so settings copied before keep what they had.
    *this = TrustAnchors(pem() + std::string(more));
    return *this;
}

const std::string& TrustAnchors::pem() const {
    static const std::string none;
    return text_ ? *text_ : none;
}

namespace {

// One client per thread and service: each loop keeps its own connection,
// and gives it back when its thread ends.
struct Entry {
    std::string server;
    TrustAnchors ca_pem;
    std::unique_ptr<HttpClient> client;
};
thread_local std::vector<Entry> clients;

}  // namespace

HttpClient& thread_client(const Settings& settings) {
    // The anchors are matched by identity, not text: a full root store is
    // a few hundred kilobytes, and this runs for every exchange. The entry's
    // copy keeps the text alive, so its identity is never reused.
    for (auto& entry : clients) {
        if (entry.server == settings.server && entry.ca_pem.same_as(settings.ca_pem))
            return *entry.client;
    }
    clients.push_back({settings.server, settings.ca_pem, std::make_unique<HttpClient>(settings)});
    return *clients.back().client;
}

void close_thread_clients() noexcept {
    clients.clear();
}

}  // namespace velnor
