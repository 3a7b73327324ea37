// Fuzzes the binary reader (through read(), so the form detection too), then the writer on
// whatever it accepts.
#include <cstdint>
#include <span>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mobrix::plist;
  auto value = read(std::span<const std::uint8_t>(data, size));
  if (value) fuzz::check_round_trip(*value);
  return 0;
}
