// PC/SC access: reader listing, the GET DATA read of a tag's UID, UID text.
// Every listing and read opens its own PC/SC context, so a restarted pcscd is
// picked up by the next call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

inline constexpr std::array<std::uint8_t, 5> GET_UID_APDU{0xFF, 0xCA, 0x00, 0x00, 0x00};

// A PC/SC failure, with the PC/SC layer's own description.
class PcscError : public std::runtime_error {
  public:
    PcscError(const std::string& what, long code) : std::runtime_error(what), code_(code) {}
    long code() const noexcept { return code_; }
    // The PC/SC service itself is missing or stopped (pcscd not running).
    bool service_unavailable() const noexcept;

  private:
    long code_;
};

// Connecting found no card in the field (empty field or a removed card).
class NoCardError : public PcscError {
  public:
    using PcscError::PcscError;
};

// Reader names in PC/SC's order; empty when no reader is attached.
// Throws PcscError when the listing itself fails (e.g. no PC/SC service).
std::vector<std::string> list_readers();

struct ApduResponse {
    std::vector<std::uint8_t> data;
    std::uint8_t sw1 = 0;
    std::uint8_t sw2 = 0;
    bool success() const { return sw1 == 0x90 && sw2 == 0x00; }
};

// One connection to the card in a reader, with its own context. The
// destructor releases whatever is still open and never throws.
class CardConnection {
  public:
    // Throws NoCardError when there is no card, PcscError otherwise.
    explicit CardConnection(const std::string& reader_name);
    ~CardConnection();
    CardConnection(const CardConnection&) = delete;
    CardConnection& operator=(const CardConnection&) = delete;

    // Throws PcscError; a response shorter than the status word is a failure.
    ApduResponse transmit(std::span<const std::uint8_t> command);
    // Disconnects and releases the context; throws PcscError on failure.
    void close();

  private:
    long context_ = 0;  // SCARDCONTEXT
    long card_ = 0;     // SCARDHANDLE
    unsigned long protocol_ = 0;
    bool context_open_ = false;
    bool card_open_ = false;
};

// PC/SC's reader multi-string (names ended by NUL, the list by an empty
// name) as names in order.
std::vector<std::string> parse_reader_list(std::string_view multi_string);
// A card's answer as data and status word; throws PcscError when it is
// shorter than the status word.
ApduResponse parse_response(std::span<const std::uint8_t> answer);

// Bytes as uppercase hex pairs joined by '-': 04 A2 2B 1C -> "04-A2-2B-1C".
std::string uid_text(std::span<const std::uint8_t> bytes);

struct ReadPacing {
    std::chrono::duration<double> no_reader_pause{0.5};
    std::chrono::duration<double> retry_pause{0.3};
};

// Reads the first reader's UID until the deadline passes; none if no read
// succeeded. Never throws, never logs.
std::optional<std::string> read_uid_until(std::chrono::duration<double> timeout,
                                          ReadPacing pacing = {});

}  // namespace velnor
