// An in-process development service over real HTTPS with a CA made for
// the test, a temporary home, and the log lines the code under test wrote.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "devservice/devservice.hpp"
#include "process.hpp"
#include "service/http_client.hpp"
#include "service/registration.hpp"
#include "service/settings.hpp"

namespace velnor::testing {

// The token alone, as the bridge's start takes it from obtain_token.
inline std::optional<std::string> ensure_token(const Settings& settings) {
    return obtain_token(settings).token;
}

class LogCapture {
  public:
    LogCapture() {
        set_log_sink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { set_log_sink({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ServiceFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { init_http(); }

    void SetUp() override {
        service_ = std::make_unique<dev::DevService>(
            dev::DevService::Options{.state_dir = pki_dir_.path(), .port = 0});
        settings_.server = service_->origin();
        settings_.ca_pem = read_file(service_->ca_file());
        settings_.home = home_.path();
        settings_.short_timeout = Seconds(2);
        settings_.long_timeout = Seconds(2);
    }

    std::vector<dev::DevService::RecordedRequest> requests_to(const std::string& path) const {
        std::vector<dev::DevService::RecordedRequest> found;
        for (auto& request : service_->requests()) {
            if (request.path == path) found.push_back(request);
        }
        return found;
    }

    TempDir pki_dir_;
    TempDir home_;
    std::unique_ptr<dev::DevService> service_;
    Settings settings_;
    LogCapture log_;
};

}  // namespace velnor::testing
