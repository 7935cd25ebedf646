// The built program, run as a user would run it, against the development
// service on the port and with the CA it was built for.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "devservice/devservice.hpp"
#include "netns.hpp"
#include "process.hpp"

namespace velnor::testing {

class E2EFixture : public ::testing::Test {
  protected:
    static dev::DevService::Options service_options() {
        return {.state_dir = {},
                .port = VELNOR_E2E_PORT,
                .cert_file = std::string(VELNOR_TEST_PKI) + "/server.pem",
                .key_file = std::string(VELNOR_TEST_PKI) + "/server.key"};
    }

    // Each test process gets the service's fixed port to itself where it may.
    static void SetUpTestSuite() { isolate_network(); }

    void SetUp() override { service_ = std::make_unique<dev::DevService>(service_options()); }

    // Starts the bridge with a private home and no desktop.
    std::unique_ptr<ChildProcess> start_bridge(std::vector<std::string> args = {},
                                               std::map<std::string, std::string> env = {}) {
        return start_program(VELNOR_E2E_BRIDGE, std::move(args), std::move(env));
    }

    // The same for another of the built programs (a companion run by hand).
    std::unique_ptr<ChildProcess> start_program(const std::string& program,
                                                std::vector<std::string> args = {},
                                                std::map<std::string, std::string> env = {}) {
        ChildProcess::Options options;
        options.argv = wrapper_;
        options.argv.push_back(program);
        options.capture_stderr = capture_stderr_;
        for (auto& arg : args) options.argv.push_back(arg);
        options.env = {{"HOME", home_.path().string()}, {"COMPUTERNAME", "E2E-DESK"}};
        if (!std::getenv("PCSCLITE_CSOCK_NAME")) {
            options.env["PCSCLITE_CSOCK_NAME"] = (home_.path() / "no-pcscd.comm").string();
        }
        for (auto& [name, value] : env) options.env[name] = value;
        // XDG_RUNTIME_DIR unset: the single-instance lock lies in the private
        // home. So do caches and settings, where a test can see what is left.
        options.unset_env = {"DISPLAY",         "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                             "XDG_RUNTIME_DIR", "XDG_CACHE_HOME",  "XDG_CONFIG_HOME",
                             "XDG_DATA_HOME"};
        for (auto& [name, value] : env) {
            if (value.empty()) options.unset_env.push_back(name);
        }
        return std::make_unique<ChildProcess>(std::move(options));
    }

    std::vector<nlohmann::json> reports() const {
        std::vector<nlohmann::json> found;
        for (const auto& request : service_->requests()) {
            if (request.path == "/api/nfc/reader_status")
                found.push_back(nlohmann::json::parse(request.body));
        }
        return found;
    }

    size_t count_requests(const std::string& path) const {
        size_t count = 0;
        for (const auto& request : service_->requests()) count += request.path == path;
        return count;
    }

    bool wait_for_requests(const std::string& path, size_t count,
                           std::chrono::milliseconds timeout) {
        return service_->wait_for(
            [&](const auto& requests) {
                size_t seen = 0;
                for (const auto& request : requests) seen += request.path == path;
                return seen >= count;
            },
            timeout);
    }

    std::filesystem::path token_file() const { return home_.path() / ".velnor" / "token"; }

    // Stops the trusted service and puts an impostor on its port, with a
    // certificate from a CA the program does not trust.
    dev::DevService& replace_service_with_impostor() {
        service_.reset();
        const dev::PkiFiles files = dev::make_pki(impostor_pki_.path());
        impostor_ = std::make_unique<dev::DevService>(
            dev::DevService::Options{.state_dir = {},
                                     .port = VELNOR_E2E_PORT,
                                     .cert_file = files.server_cert,
                                     .key_file = files.server_key});
        return *impostor_;
    }

    TempDir home_;
    std::unique_ptr<dev::DevService> service_;
    TempDir impostor_pki_;
    std::unique_ptr<dev::DevService> impostor_;
    bool capture_stderr_ = false;  // output() then holds standard error too
    // A program (absolute path) and its words that start the bridge, e.g. with a limit.
    std::vector<std::string> wrapper_;
};

}  // namespace velnor::testing
