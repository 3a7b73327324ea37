// How both kinds of device read what a one-shot phone service said before it closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarnel/adb_error.h"

namespace quarnel {

// The answer as text: invalid UTF-8 replaced, white space removed at both ends.
std::string service_answer_text(const std::vector<uint8_t>& bytes);

// A package service's verdict: exactly "Success\n" succeeds; anything else is the failure,
// carrying the phone's answer.
Result<void> package_verdict(const std::vector<uint8_t>& answer);

}  // namespace quarnel
