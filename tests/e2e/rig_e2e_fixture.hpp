// The built program with a stored token, against the development service and
// a real pcscd (the PC/SC rig with its virtual reader and tag).
#pragma once

#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <iostream>
#include <optional>

#include "e2e_fixture.hpp"
#include "rig/pcsc_rig.hpp"

namespace velnor::testing {

inline constexpr const char* RIG_TOKEN = "e2e-rig-token-5b1f0c9d";

// True while some program holds a connection to the card in the reader:
// the bridge is inside a read.
inline bool card_in_use(const std::string& reader) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        return false;
    }
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const bool in_use = SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS &&
                        (state.dwEventState & SCARD_STATE_INUSE) != 0;
    SCardReleaseContext(context);
    return in_use;
}

class RigE2EFixture : public E2EFixture {
  protected:
    void SetUp() override {
        if (auto why = PcscRig::unavailable_reason()) GTEST_SKIP() << *why;
        E2EFixture::SetUp();
        rig_.emplace();  // exports PCSCLITE_CSOCK_NAME, which the program inherits
        rig_->start();
        service_->add_bridge(RIG_TOKEN, "desk");
        std::filesystem::create_directories(token_file().parent_path());
        write_file(token_file(), RIG_TOKEN);
    }

    void TearDown() override {
        if (bridge_) {
            EXPECT_EQ(bridge_->output().find(RIG_TOKEN), std::string::npos)
                << "the token was written to the program's output";
        }
    }

    // Starts the program and waits until its watcher has found the rig's reader.
    void start_bridge_with_reader() {
        bridge_ = start_bridge();
        ASSERT_TRUE(bridge_->wait_for_line("[Bridge] Started", std::chrono::seconds(20)))
            << bridge_->output();
        ASSERT_TRUE(bridge_->wait_for_line(std::string("[NFC] Reader: ") + RIG_READER,
                                           std::chrono::seconds(20)))
            << bridge_->output();
        // The watcher logs the reader before it reports it: a test that
        // counts reports from here on must not count this one.
        ASSERT_TRUE(service_->wait_for(
            [](const auto& requests) {
                for (const auto& request : requests) {
                    if (request.path == "/api/nfc/reader_status" &&
                        nlohmann::json::parse(request.body).value("reader", false))
                        return true;
                }
                return false;
            },
            std::chrono::seconds(20)))
            << bridge_->output();
    }

    // The uid of every upload the service has seen, in order.
    std::vector<std::string> uploads() const {
        std::vector<std::string> found;
        for (const auto& request : service_->requests()) {
            if (request.path == "/api/nfc/scan") {
                found.push_back(nlohmann::json::parse(request.body).at("uid").get<std::string>());
            }
        }
        return found;
    }

    // Asks the service for a scan and waits for the upload; the uid uploaded,
    // or none when nothing came within the time-out.
    std::optional<std::string> request_scan(
        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const size_t before = count_requests("/api/nfc/scan");
        service_->set_pending(RIG_TOKEN, true);
        if (!wait_for_requests("/api/nfc/scan", before + 1, timeout)) return std::nullopt;
        return uploads().at(before);
    }

    // Waits until the service has seen `more` polls beyond those seen so far.
    bool wait_for_more_polls(size_t more,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return wait_for_requests("/api/nfc/pending", count_requests("/api/nfc/pending") + more,
                                 timeout);
    }

    // Removes the reader by restarting pcscd without it, until the watcher
    // logs the disconnect. A watcher pass that falls into pcscd's restart
    // sees a failed listing, and then by design reports nothing for the
    // empty listing that follows; such a round is undone and tried again.
    void remove_reader() {
        const size_t seen = bridge_->count_lines("[NFC] Reader disconnected");
        for (int attempt = 0; attempt < 4; ++attempt) {
            rig_->restart(/*with_reader=*/false);
            // A few watcher intervals: long enough for any pass to happen.
            if (bridge_->wait_for_count("[NFC] Reader disconnected", seen + 1,
                                        std::chrono::seconds(12)))
                return;
            std::cerr << "a watcher pass met pcscd restarting; removing the reader again\n";
            rig_->restart(/*with_reader=*/true);
            // Polls resume once the watcher has found the reader again.
            ASSERT_TRUE(wait_for_more_polls(1)) << bridge_->output();
        }
        FAIL() << "the reader's removal was never logged\n" << bridge_->output();
    }

    bool bridge_alive() { return !bridge_->wait_exit(std::chrono::milliseconds(0)).has_value(); }

    std::optional<PcscRig> rig_;
    std::unique_ptr<ChildProcess> bridge_;
};

}  // namespace velnor::testing
