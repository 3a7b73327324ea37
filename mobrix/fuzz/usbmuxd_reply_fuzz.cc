// A usbmuxd reply as it arrives: header, body, and the records read from it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mobrix/pairing_file.h"
#include "mobrix/usbmuxd.h"
#include "usbmuxd_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mobrix;
  std::span<const std::uint8_t> input(data, size);
  if (input.size() < UsbmuxdPacket::kHeaderSize) return 0;
  auto header = UsbmuxdPacket::decode_header(input.first<UsbmuxdPacket::kHeaderSize>());
  auto length = UsbmuxdPacket::reply_body_length(header);
  if (!length) return 0;
  auto rest = input.subspan(UsbmuxdPacket::kHeaderSize);
  if (rest.size() < *length) return 0;  // the stream would end early: a Socket error
  auto reply = UsbmuxdPacket::parse_reply_body(rest.first(*length));
  if (!reply) return 0;
  if (auto entries = read_device_list(*reply)) {
    for (const auto& entry : *entries) (void)UsbmuxdDevice::from_list_entry(entry);
  }
  (void)reply->find_integer("Number");
  if (const auto* record = reply->find_data("PairRecordData"))
    (void)PairingFile::from_bytes(*record);
  return 0;
}
