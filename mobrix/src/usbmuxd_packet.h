// The usbmuxd frame codec: the 16-byte packet header and a packet with its property-list
// body. Internal to the device link; the public interface is UsbmuxdConnection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mobrix/error.h"
#include "mobrix/plist.h"
#include "mobrix/usbmuxd.h"

namespace mobrix {

// The header of a usbmuxd packet.
struct UsbmuxdHeader {
  std::uint32_t size = 0;
  std::uint32_t version = 0;
  std::uint32_t message_type = 0;
  std::uint32_t tag = 0;
  bool operator==(const UsbmuxdHeader&) const = default;
};

// One usbmuxd packet: the four header values and the body dictionary.
class UsbmuxdPacket {
 public:
  static constexpr std::size_t kHeaderSize = 16;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::uint32_t kPlistMessage = 8;
  // Largest reply body accepted. usbmuxd's replies here are a device list, a connect result
  // and a pairing record (a few KiB each); a longer declared body fails before allocation.
  static constexpr std::size_t kMaxReplyBody = 4 * 1024 * 1024;

  // Serialises `body` as XML once; size = its length + 16 (32-bit arithmetic).
  static Result<UsbmuxdPacket> create(plist::Dictionary body, std::uint32_t version,
                                      std::uint32_t message_type, std::uint32_t tag);
  const UsbmuxdHeader& header() const { return header_; }
  const plist::Dictionary& body() const { return body_; }
  // The 16 header bytes, then the XML body.
  std::vector<std::uint8_t> serialize() const;

  static std::array<std::uint8_t, kHeaderSize> encode_header(const UsbmuxdHeader& header);
  static UsbmuxdHeader decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);
  // The body length that a reply header declares: fails (UnexpectedResponse) for a size
  // below 16 or a body above kMaxReplyBody. Version, type and tag are not examined.
  static Result<std::size_t> reply_body_length(const UsbmuxdHeader& header);
  // A reply body: a binary ("bplist00") or XML property list whose root is a dictionary.
  static Result<plist::Dictionary> parse_reply_body(std::span<const std::uint8_t> body);

 private:
  UsbmuxdHeader header_;
  plist::Dictionary body_;
  std::string xml_;
};

}  // namespace mobrix
