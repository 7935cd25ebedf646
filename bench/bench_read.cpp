// velnor-bench-read: how long the panel's read (read_uid_until, with the
// program's pacing) takes to return once a card is put on the reader,
// against how long pcscd itself takes to report the card. Both clocks start
// when the virtual card is started; the difference is the read's own share.
// Runs its own private pcscd with the virtual reader (needs root).
//
//   velnor-bench-read --trials N [--out FILE]
#include <PCSC/winscard.h>

#include <atomic>
#include <iostream>
#include <random>
#include <stdexcept>
#include <thread>

#include "common.hpp"
#include "reader/reader.hpp"
#include "rig/pcsc_rig.hpp"

namespace velnor::bench {
namespace {

using velnor::testing::PcscRig;
using velnor::testing::RIG_READER;

constexpr const char* CARD_UID = "04A22B1C";
constexpr const char* CARD_UID_TEXT = "04-A2-2B-1C";

// Waits in SCardGetStatusChange, as a PC/SC client that is told of the card
// does; armed once it knows the reader's current (empty) state.
class PresenceWatch {
  public:
    PresenceWatch() : thread_([this] { run(); }) {
        while (!armed_ && !failed_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (failed_) {
            thread_.join();
            throw std::runtime_error("SCardGetStatusChange failed on the rig's reader");
        }
    }
    ~PresenceWatch() {
        if (thread_.joinable()) thread_.join();
    }
    PresenceWatch(const PresenceWatch&) = delete;
    PresenceWatch& operator=(const PresenceWatch&) = delete;

    // Seconds on the steady clock at which the card was reported; 0 if never.
    double wait() {
        thread_.join();
        return seen_at_;
    }

  private:
    void run() {
        try {
            PcscContext context;
            SCARD_READERSTATE state{};
            state.szReader = RIG_READER;
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            if (SCardGetStatusChange(context.get(), 0, &state, 1) != SCARD_S_SUCCESS) {
                failed_ = true;
                return;
            }
            armed_ = true;
            const double give_up = now_seconds() + 15;
            while (now_seconds() < give_up) {
                if (state.dwEventState & SCARD_STATE_PRESENT) {
                    seen_at_ = now_seconds();
                    return;
                }
                state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
                const LONG result = SCardGetStatusChange(context.get(), 15000, &state, 1);
                if (result != SCARD_S_SUCCESS && result != SCARD_E_TIMEOUT) return;
            }
        } catch (const std::exception&) {
            failed_ = true;
        }
    }

    std::atomic<bool> armed_{false};
    std::atomic<bool> failed_{false};
    double seen_at_ = 0;
    std::thread thread_;
};

int run(const Options& options) {
    if (const auto why = PcscRig::unavailable_reason()) throw std::runtime_error(*why);
    const long trials = options.number("trials", 30);
    std::mt19937 random(static_cast<unsigned>(options.number("seed", 11)));
    // Puts the card down at every phase of the read's retries and of pcscd's
    // own polling of the reader.
    std::uniform_real_distribution<double> phase(0.3, 1.0);

    PcscRig rig;
    rig.start(true);
    std::vector<double> detect, read, beyond;
    Json details = Json::array();
    for (long trial = 0; trial < trials; ++trial) {
        PresenceWatch watch;
        double read_at = 0;
        std::optional<std::string> uid;
        std::thread reading([&] {
            uid = read_uid_until(std::chrono::seconds(15));  // the panel's pacing
            read_at = now_seconds();
        });
        sleep_seconds(phase(random));
        const double inserted = now_seconds();
        rig.insert_card({.uid = CARD_UID});
        reading.join();
        const double seen_at = watch.wait();
        if (uid != CARD_UID_TEXT || seen_at == 0) {
            throw std::runtime_error("trial " + std::to_string(trial) + ": read " +
                                     uid.value_or("nothing") +
                                     (seen_at == 0 ? ", pcscd never reported the card" : ""));
        }
        detect.push_back(seen_at - inserted);
        read.push_back(read_at - inserted);
        beyond.push_back(read.back() - detect.back());
        details.push_back({{"pcscd_s", detect.back()}, {"read_s", read.back()}});
        rig.remove_card();
    }
    auto summary = [](const std::vector<double>& values) {
        return Json{{"median", median(values)},
                    {"mean", mean(values)},
                    {"min", minimum(values)},
                    {"max", maximum(values)}};
    };
    write_result(options, {{"scenario", "panel_read"},
                           {"trials", trials},
                           {"pcscd_detection_s", summary(detect)},
                           {"read_s", summary(read)},
                           {"read_beyond_pcscd_s", summary(beyond)},
                           {"runs", details}});
    return 0;
}

}  // namespace
}  // namespace velnor::bench

int main(int argc, char** argv) {
    try {
        return velnor::bench::run(velnor::bench::Options(argc, argv, 1));
    } catch (const std::exception& error) {
        std::cerr << "velnor-bench-read: " << error.what() << "\n";
        return 1;
    }
}
