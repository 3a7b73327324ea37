// Server replies read as device lists and feature lists: any bytes give a list or an error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quarnel/server/device_short.h"
#include "quarnel/server/host_feature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> body(data, size);
  auto list = quarnel::parse_device_list(body);
  if (list) {
    for (const auto& entry : *list) {
      if (entry.identifier.empty()) __builtin_trap();
    }
  }
  (void)quarnel::parse_host_features(body);
  return 0;
}
