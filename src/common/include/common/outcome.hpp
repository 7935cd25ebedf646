// What came of an operation that yields no value: it was done, or it
// failed, and why.
#pragma once

#include <string>
#include <utility>

namespace velnor {

class [[nodiscard]] Outcome {
  public:
    static Outcome done() { return Outcome(); }
    // reason: text fit for one log line once escaped.
    static Outcome failed(std::string reason) {
        Outcome outcome;
        outcome.failed_ = true;
        outcome.reason_ = std::move(reason);
        return outcome;
    }

    bool ok() const { return !failed_; }
    const std::string& reason() const { return reason_; }  // empty when done

  private:
    Outcome() = default;

    bool failed_ = false;
    std::string reason_;
};

}  // namespace velnor
