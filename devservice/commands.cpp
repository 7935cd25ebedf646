/*
 * Carries out two commands against a running service: requesting a scan and listing the uploaded
 * UIDs. Each creates a ControlClient for a single HTTPS request. The client turns a failed
 * connection or an answer that is not JSON into a message on err and an empty optional, which
 * leaves the commands to judge the HTTP status and the content. Both return 0 on success and 1
 * after reporting a failure.
 */
#include "devservice/commands.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/log.hpp"

namespace velnor::dev {
namespace {

using json = nlohmann::json;

struct Answer {
    int status = 0;
    json body;
};

class ControlClient {
  public:
    // The client is created for the name localhost, and that is the name the certificate is
    // checked against; the address map below only settles where the connection goes. Timeouts are
    // in seconds.
    explicit ControlClient(const Target& target)
        : target_(target), client_("localhost", target.port) {
        // Verification rests on the service's own CA file, so a certificate from another issuer
        // makes the request fail.
        client_.set_ca_cert_path(target.ca_file.string());
        client_.enable_server_certificate_verification(true);
        // 127.0.0.1 is the service's on every machine; ::1 only where the machine has it.
        client_.set_hostname_addr_map({{"localhost", "127.0.0.1"}});
        client_.set_connection_timeout(5);
        client_.set_read_timeout(10);
    }

    std::optional<Answer> get(const std::string& path, std::ostream& err) {
        return answer(client_.Get(path.c_str()), err);
    }

    std::optional<Answer> post(const std::string& path, const json& body, std::ostream& err) {
        return answer(client_.Post(path.c_str(), body.dump(), "application/json"), err);
    }

  private:
    std::optional<Answer> answer(const httplib::Result& result, std::ostream& err) {
        if (!result) {
            err << "velnor-devservice: cannot reach the service at https://localhost:"
                << target_.port << " (" << httplib::to_string(result.error())
                << "); is it running, with this --port and --state-dir?\n";
            return std::nullopt;
        }
        // With exceptions switched off, a parse error comes back as a discarded value, which is
        // tested next.
        json body = json::parse(result->body, nullptr, false);
        if (body.is_discarded()) {
            err << "velnor-devservice: the answer from port " << target_.port
                << " is not the development service's (HTTP " << result->status << ")\n";
            return std::nullopt;
        }
        // Any HTTP status gets through, errors included, as long as the body is JSON; the callers
        // tell them apart.
        return Answer{result->status, std::move(body)};
    }

    Target target_;
    httplib::SSLClient client_;
};

}  // namespace

int request_scan(const Target& target, const ScanTarget& which, std::ostream& out,
                 std::ostream& err) {
    // Latest sends {"pending":true,"latest":true} and Token adds its token instead. All sends
    // pending alone, so the absence of both keys is what means every bridge.
    json body = {{"pending", true}};
    if (which.kind == ScanTarget::Kind::Token) body["token"] = which.token;
    if (which.kind == ScanTarget::Kind::Latest) body["latest"] = true;
    ControlClient client(target);
    const auto answer = client.post("/control/pending", body, err);
    if (!answer) return 1;
    // Tested ahead of the general check below, so that an unknown token gets a message naming it.
    if (answer->status == 404) {
        err << "velnor-devservice: no bridge has the token " << log_text(which.token) << "\n";
        return 1;
    }
    // A missing count reads as 0 and so ends in the failure branch, not in a false report of
    // success.
    const std::size_t count = answer->body.value("bridges", std::size_t{0});
    if (answer->status != 200 || count == 0) {
        err << "velnor-devservice: no scan requested: "
            << (answer->status == 200 ? std::string("no bridge has registered yet")
                                      : "HTTP " + std::to_string(answer->status))
            << "\n";
        return 1;
    }
    out << "Scan requested for " << count << (count == 1 ? " bridge" : " bridges") << "\n";
    return 0;
}

int list_uids(const Target& target, std::ostream& out, std::ostream& err) {
    ControlClient client(target);
    const auto answer = client.get("/control/bridges", err);
    if (!answer) return 1;
    if (answer->status != 200 || !answer->body.is_array()) {
        err << "velnor-devservice: unexpected answer (HTTP " << answer->status << ")\n";
        return 1;
    }
    if (answer->body.empty()) out << "No bridge has registered yet.\n";
    // Missing keys and wrong types throw and end in the handler below. Bridges printed before that
    // stay in the output, but the exit status is 1.
    try {
        // Names and UIDs come from the bridges: escaped, one line each.
        for (const json& bridge : answer->body) {
            const auto uids = bridge.at("uids").get<std::vector<std::string>>();
            out << "Bridge " << log_text(bridge.at("name").get<std::string>()) << " (token "
                << log_text(bridge.at("token").get<std::string>()) << "): " << uids.size()
                << (uids.size() == 1 ? " UID" : " UIDs") << "\n";
            // Without a "requested" list every UID counts as requested, so none is marked.
            const auto requested = bridge.value("requested", std::vector<bool>(uids.size(), true));
            for (std::size_t i = 0; i < uids.size(); ++i) {
                out << "  " << log_text(uids[i]);
                // The list may be shorter than the UIDs: with three UIDs and [true, false] only
                // the second is marked, and the third is printed plain.
                if (i < requested.size() && !requested[i])
                    out << "  (unrequested: no scan was pending)";
                out << "\n";
            }
        }
    } catch (const json::exception& e) {
        err << "velnor-devservice: unexpected answer: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace velnor::dev
