/*
 * Stretches test time limits by one whole-number factor read from the environment. long_wait and
 * at_once both return their base multiplied by that factor.
 */
#include "testkit/patience.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace testkit {

int patience_factor() {
  // The factor is read once, at the first call, and cached for the rest of the run.
  static const int factor = [] {
    const char* text = std::getenv("SWEEPIO_TEST_PATIENCE");
    if (!text) return 1;
    int value = 0;
    const char* end = text + std::strlen(text);
    auto [at, error] = std::from_chars(text, end, value);
    // Text with trailing characters such as "3x", a value below 1, or a number too large for an
    // int all fall back to 1. A value of 3 turns 100 ms into 300 ms.
    if (error != std::errc() || at != end || value < 1) return 1;
    return value;
  }();
  return factor;
}

std::chrono::milliseconds long_wait(std::chrono::milliseconds base) {
  return base * patience_factor();
}

std::chrono::milliseconds at_once(std::chrono::milliseconds base) { return long_wait(base); }

}  // namespace testkit
