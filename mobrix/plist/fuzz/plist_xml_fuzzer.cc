// Fuzzes the XML reader, then the writer on whatever it accepts.
#include <cstdint>
#include <string_view>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mobrix::plist;
  auto value = read_xml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value) fuzz::check_round_trip(*value);
  return 0;
}
