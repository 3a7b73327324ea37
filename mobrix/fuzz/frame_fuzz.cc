// A device-service frame as it arrives: the length, the body and the device-error rules.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mobrix/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mobrix;
  std::span<const std::uint8_t> input(data, size);
  if (input.size() < 4) return 0;
  auto length = check_frame_length(decode_frame_length(input.first<4>()));
  if (!length) return 0;
  auto rest = input.subspan(4);
  if (rest.size() < *length) return 0;  // the stream would end early: a Socket error
  auto reply = read_frame_body(rest.first(*length));
  if (!reply) (void)reply.error().debug_text();
  return 0;
}
