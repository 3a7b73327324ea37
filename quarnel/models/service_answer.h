// How both kinds of device read what a one-shot phone service said before it closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarnel/adb_error.h"

namespace quarnel {

// The longest answer of a one-shot service that is kept; longer ones are refused rather than
// held.
inline constexpr size_t kMaxServiceAnswer = 65536;

// The refusal of an answer longer than kMaxServiceAnswer.
ADBError service_answer_too_long();

// The answer as text: invalid UTF-8 replaced, white space removed at both ends.
std::string service_answer_text(const std::vector<uint8_t>& bytes);

// The phone's refusal of root or verity, known by its texts ("adbd cannot run as root in
// production builds", "Not running as root. Try \"adb root\" first.", "verity cannot be
// disabled/enabled - USER build"): the answer as text when it is one, none for any other
// answer, which counts as done.
std::optional<std::string> service_refusal(const std::vector<uint8_t>& answer);

// A package service's verdict: exactly "Success\n" succeeds; anything else is the failure,
// carrying the phone's answer.
Result<void> package_verdict(const std::vector<uint8_t>& answer);

}  // namespace quarnel
