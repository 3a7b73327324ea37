// How long a test waits for something that only fails to happen when something is wrong.
//
// Such a wait is long on purpose, so that a busy machine never fails a sound test: 30 s by
// default, times the whole number in SWEEPIO_TEST_PATIENCE (1 when unset or not a number
// of at least 1). CTest passes the configured factor to every test, and scales each test's own
// time-out with it, so one setting serves the build, ctest and a test run by hand.
//
// A "fails at once" check bounds a call that must end by itself, not on a peer's silence or
// time-out. A busy machine slows the code and its peer alike, so that bound follows the factor
// too (at_once()); it holds only while it stays far below what the fault it names would take
// (for ever, or a peer's own long_wait()), so keep that gap wide.
#pragma once

#include <chrono>
#include <thread>

namespace testkit {

// The factor from SWEEPIO_TEST_PATIENCE, read once.
int patience_factor();

// `base` (30 s unless given) times the factor.
std::chrono::milliseconds long_wait(std::chrono::milliseconds base = std::chrono::seconds(30));

// The bound of a "fails at once" check: `base` (15 s unless given) times the factor.
std::chrono::milliseconds at_once(std::chrono::milliseconds base = std::chrono::seconds(15));

// Polls `pred` every 10 ms until it holds or `limit` has passed; then its last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = long_wait()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace testkit
