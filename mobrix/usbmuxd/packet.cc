// usbmuxd packet:  u32le size (16 + body) | u32le version | u32le message type | u32le tag |
//                  body: property list (XML when we send; XML or binary when usbmuxd does)
#include "usbmuxd_packet.h"

#include "plist_error.h"

namespace mobrix {
namespace {

// Encodes and decodes the usbmuxd packet framing. create writes the body as XML once and stores a
// header whose size includes the 16 header bytes, so serialize only joins the encoded header and
// the stored XML. On the reply side, read_packet decodes the header, asks reply_body_length how
// many body bytes to read, and passes those bytes to parse_reply_body. All header fields are
// little-endian whatever the host's byte order, because they are built and read one byte at a
// time.
void put_le32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_le32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}

}  // namespace

Result<UsbmuxdPacket> UsbmuxdPacket::create(plist::Dictionary body, std::uint32_t version,
                                            std::uint32_t message_type, std::uint32_t tag) {
  auto xml = plist::write_xml(plist::Value(body));
  if (!xml) return unexpected(plist_error(xml.error()));
  // Keeps size + 16 within 32 bits. The largest XML body accepted is 0xFFFFFFEF bytes, which gives
  // a size of 0xFFFFFFFF.
  if (xml->size() > 0xFFFFFFFFu - kHeaderSize)
    return unexpected(MobrixError::socket(IoError::with_message(
        IoErrorKind::InvalidInput, "usbmuxd request does not fit a 32-bit size")));
  UsbmuxdPacket packet;
  packet.header_ = {static_cast<std::uint32_t>(xml->size() + kHeaderSize), version, message_type,
                    tag};
  // The dictionary is kept next to its XML, but serialize uses only the XML.
  packet.body_ = std::move(body);
  packet.xml_ = std::move(*xml);
  return packet;
}

std::vector<std::uint8_t> UsbmuxdPacket::serialize() const {
  std::vector<std::uint8_t> out(kHeaderSize + xml_.size());
  auto header = encode_header(header_);
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(xml_.begin(), xml_.end(), out.begin() + kHeaderSize);
  return out;
}

std::array<std::uint8_t, UsbmuxdPacket::kHeaderSize> UsbmuxdPacket::encode_header(
    const UsbmuxdHeader& h) {
  std::array<std::uint8_t, kHeaderSize> out{};
  put_le32(&out[0], h.size);
  put_le32(&out[4], h.version);
  put_le32(&out[8], h.message_type);
  put_le32(&out[12], h.tag);
  return out;
}

UsbmuxdHeader UsbmuxdPacket::decode_header(std::span<const std::uint8_t, kHeaderSize> b) {
  return {get_le32(&b[0]), get_le32(&b[4]), get_le32(&b[8]), get_le32(&b[12])};
}

Result<std::size_t> UsbmuxdPacket::reply_body_length(const UsbmuxdHeader& header) {
  if (header.size < kHeaderSize)
    return unexpected(MobrixError::unexpected_response("usbmuxd reply size " +
                                                       std::to_string(header.size) +
                                                       " is smaller than its 16-byte header"));
  // This cannot wrap, because size is at least 16 here. For example, a size of 300 gives a body of
  // 284 bytes.
  std::size_t body = header.size - kHeaderSize;
  // Refuses an oversized body before read_packet allocates a buffer for it.
  if (body > kMaxReplyBody)
    return unexpected(MobrixError::unexpected_response(
        "usbmuxd reply body of " + std::to_string(body) + " bytes exceeds the limit of " +
        std::to_string(kMaxReplyBody) + " bytes"));
  return body;
}

Result<plist::Dictionary> UsbmuxdPacket::parse_reply_body(std::span<const std::uint8_t> body) {
  auto dict = plist::read_dictionary(body);
  if (!dict) return unexpected(plist_error(dict.error()));
  return std::move(*dict);
}

}  // namespace mobrix
