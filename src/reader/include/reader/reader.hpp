// PC/SC access: reader listing, the GET DATA read of a tag's UID, UID text.
// Every listing and read opens its own PC/SC context, so a restarted pcscd is
// picked up by the next call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

inline constexpr std::array<std::uint8_t, 5> GET_UID_APDU{0xFF, 0xCA, 0x00, 0x00, 0x00};

// What a PC/SC failure means to its callers; every result code falls into
// exactly one of these.
enum class PcscFailure {
    service_missing,  // the PC/SC service itself is missing or stopped
    no_reader,        // the reader asked for is not (or no longer) attached
    no_card,          // no card in the field, or it was taken away
    communication,    // the exchange with the reader or the card broke off
    other,
};

// A PC/SC failure, with the PC/SC layer's own description.
class PcscError : public std::runtime_error {
  public:
    PcscError(const std::string& what, long code, PcscFailure kind)
        : std::runtime_error(what), code_(code), kind_(kind) {}
    long code() const noexcept { return code_; }
    PcscFailure kind() const noexcept { return kind_; }

  private:
    long code_;
    PcscFailure kind_;
};

// The no-card failure (PcscFailure::no_card) as a type of its own: an empty
// field is routine, and callers catch it apart from every other failure.
class NoCardError : public PcscError {
  public:
    NoCardError(const std::string& what, long code) : PcscError(what, code, PcscFailure::no_card) {}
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

// An established PC/SC context, released when it goes. A context of its own
// for each operation: one held across a pcscd restart stays dead, a fresh
// one finds the new daemon.
class PcscContext {
  public:
    PcscContext();  // throws PcscError
    ~PcscContext();
    PcscContext(const PcscContext&) = delete;
    PcscContext& operator=(const PcscContext&) = delete;

    // SCARDCONTEXT, kept here without PC/SC's types (pointer-sized on Windows).
    std::uintptr_t get() const noexcept { return handle_; }
    // Releases it now; throws PcscError when PC/SC reports a failure.
    void release();

  private:
    std::uintptr_t handle_ = 0;  // 0 once released
};

// A connection to the card in one reader, disconnected when it goes. Its
// context must outlive it.
class PcscCard {
  public:
    // Throws NoCardError when there is no card, PcscError otherwise.
    PcscCard(const PcscContext& context, const std::string& reader_name);
    ~PcscCard();
    PcscCard(const PcscCard&) = delete;
    PcscCard& operator=(const PcscCard&) = delete;

    std::uintptr_t get() const noexcept { return handle_; }  // SCARDHANDLE
    unsigned long protocol() const noexcept { return protocol_; }
    // Disconnects now; throws PcscError when PC/SC reports a failure.
    void disconnect();

  private:
    std::uintptr_t handle_ = 0;  // 0 once disconnected
    unsigned long protocol_ = 0;
};

// One connection to the card in a reader, with its own context. Whatever is
// still open is released when it goes, without throwing.
class CardConnection {
  public:
    // Throws NoCardError when there is no card, PcscError otherwise.
    explicit CardConnection(const std::string& reader_name);

    // Throws NoCardError when the card was taken away, PcscError otherwise; a
    // response shorter than the status word is a communication failure.
    ApduResponse transmit(std::span<const std::uint8_t> command);
    // Disconnects and releases the context; throws PcscError on failure.
    void close();

  private:
    PcscContext context_;  // declared first: it outlives the card
    PcscCard card_;
};

// PC/SC's reader multi-string (names ended by NUL, the list by an empty
// name) as names in order.
std::vector<std::string> parse_reader_list(std::string_view multi_string);
// A card's answer as data and status word; throws PcscError when it is
// shorter than the status word.
ApduResponse parse_response(std::span<const std::uint8_t> answer);

// Bytes as uppercase hex pairs joined by '-': 04 A2 2B 1C -> "04-A2-2B-1C".
std::string uid_text(std::span<const std::uint8_t> bytes);

// One read attempt on the first reader: list, connect, transmit
// GET_UID_APDU, close. `before_close` (if any) gets the response while the
// connection is still open; a failing close still fails the attempt.
// Returns the response, or none when no reader is attached. Throws
// NoCardError for an empty field and PcscError for any other failure; a
// connection that was opened is released on every path.
std::optional<ApduResponse> read_uid_attempt(
    const std::function<void(const ApduResponse&)>& before_close = {});

struct ReadPacing {
    std::chrono::duration<double> no_reader_pause{0.5};
    std::chrono::duration<double> retry_pause{0.3};
};

// Reads the first reader's UID until the deadline passes, or until stop is
// requested (checked between attempts, and it cuts a pause short); none if
// no read succeeded. Never throws, never logs.
std::optional<std::string> read_uid_until(std::chrono::duration<double> timeout,
                                          ReadPacing pacing = {}, std::stop_token stop = {});

}  // namespace velnor
