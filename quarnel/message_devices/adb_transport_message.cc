/*
 * Encodes and decodes ADB message headers as six little-endian 32-bit words (command, arg0, arg1,
 * data_length, data_crc32, magic) at offsets 0 to 20. It also builds messages whose checksum and
 * magic are derived from their command and payload. `try_new` fills both derived fields.
 * `decode_header` only parses a header and bounds its length, and `check_integrity` compares the
 * checksum and magic once the payload has been read.
 */
#include "message_devices/adb_transport_message.h"

#include <limits>

namespace quarnel {
namespace {

// Least significant byte first. For example, 0x01020304 is written as 04 03 02 01, and `get_u32`
// reverses it.
void put_u32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_u32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

}  // namespace

std::optional<MessageCommand> message_command_from_u32(uint32_t value) {
  // Only the seven listed values come back as commands; any other word yields nullopt, which
  // `decode_header` turns into a conversion error.
  switch (static_cast<MessageCommand>(value)) {
    case MessageCommand::Cnxn:
    case MessageCommand::Clse:
    case MessageCommand::Auth:
    case MessageCommand::Open:
    case MessageCommand::Write:
    case MessageCommand::Okay:
    case MessageCommand::Stls: return static_cast<MessageCommand>(value);
  }
  return std::nullopt;
}

const char* command_word(MessageCommand command) {
  switch (command) {
    case MessageCommand::Cnxn: return "CNXN";
    case MessageCommand::Clse: return "CLSE";
    case MessageCommand::Auth: return "AUTH";
    case MessageCommand::Open: return "OPEN";
    case MessageCommand::Write: return "WRTE";
    case MessageCommand::Okay: return "OKAY";
    case MessageCommand::Stls: return "STLS";
  }
  // Reached for values outside the listed commands, such as a cast from an unknown word.
  return "????";
}

const char* command_debug_name(MessageCommand command) {
  switch (command) {
    case MessageCommand::Cnxn: return "Cnxn";
    case MessageCommand::Clse: return "Clse";
    case MessageCommand::Auth: return "Auth";
    case MessageCommand::Open: return "Open";
    case MessageCommand::Write: return "Write";
    case MessageCommand::Okay: return "Okay";
    case MessageCommand::Stls: return "Stls";
  }
  return "?";
}

// Despite the header field's name, the checksum is a plain byte sum that wraps modulo 2^32. For
// example, bytes {1, 2, 255} sum to 258.
uint32_t byte_sum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return sum;
}

std::array<uint8_t, kHeaderSize> ADBTransportMessageHeader::to_bytes() const {
  std::array<uint8_t, kHeaderSize> out{};
  put_u32(&out[0], static_cast<uint32_t>(command));
  put_u32(&out[4], arg0);
  put_u32(&out[8], arg1);
  put_u32(&out[12], data_length);
  put_u32(&out[16], data_crc32);
  put_u32(&out[20], magic);
  return out;
}

std::string ADBTransportMessageHeader::debug() const {
  return std::string("ADBTransportMessageHeader { command: ") + command_debug_name(command) +
         ", arg0: " + std::to_string(arg0) + ", arg1: " + std::to_string(arg1) +
         ", data_length: " + std::to_string(data_length) +
         ", data_crc32: " + std::to_string(data_crc32) + ", magic: " + std::to_string(magic) + " }";
}

Result<ADBTransportMessage> ADBTransportMessage::try_new(MessageCommand command, uint32_t arg0,
                                                         uint32_t arg1,
                                                         std::vector<uint8_t> payload) {
  if (payload.size() > std::numeric_limits<uint32_t>::max())
    return fail(ADBError::integer_conversion(ADBError::IntOverflow::TooLarge));
  ADBTransportMessage m;
  m.header.command = command;
  m.header.arg0 = arg0;
  m.header.arg1 = arg1;
  m.header.data_length = static_cast<uint32_t>(payload.size());
  m.header.data_crc32 = byte_sum(payload);
  // The magic is the command's bitwise complement, and `check_integrity` expects exactly that.
  m.header.magic = static_cast<uint32_t>(command) ^ 0xFFFFFFFFu;
  m.payload = std::move(payload);
  return m;
}

Result<ADBTransportMessage> ADBTransportMessage::try_new(MessageCommand command, uint32_t arg0,
                                                         uint32_t arg1,
                                                         std::span<const uint8_t> payload) {
  // The length is checked before the span is copied into a vector.
  if (payload.size() > std::numeric_limits<uint32_t>::max())
    return fail(ADBError::integer_conversion(ADBError::IntOverflow::TooLarge));
  return try_new(command, arg0, arg1, std::vector<uint8_t>(payload.begin(), payload.end()));
}

Result<void> ADBTransportMessage::assert_command(MessageCommand expected) const {
  if (header.command == expected) return {};
  return fail(ADBError::wrong_response(command_word(header.command), command_word(expected)));
}

Result<ADBTransportMessageHeader> decode_header(std::span<const uint8_t, kHeaderSize> bytes) {
  auto command = message_command_from_u32(get_u32(&bytes[0]));
  if (!command) return fail(ADBError::conversion());
  ADBTransportMessageHeader h;
  h.command = *command;
  h.arg0 = get_u32(&bytes[4]);
  h.arg1 = get_u32(&bytes[8]);
  h.data_length = get_u32(&bytes[12]);
  h.data_crc32 = get_u32(&bytes[16]);
  h.magic = get_u32(&bytes[20]);
  // Rejects an oversized length before any payload is read. Magic and checksum are left to
  // `check_integrity`.
  if (h.data_length > kMaxPayload)
    return fail(ADBError::request_failed(
        "received message payload of " + std::to_string(h.data_length) +
        " bytes, more than the maximum of " + std::to_string(kMaxPayload)));
  return h;
}

Result<void> check_integrity(const ADBTransportMessageHeader& header,
                             std::span<const uint8_t> payload) {
  const uint32_t sum = byte_sum(payload);
  // Both the magic and the sum must match. The error carries the computed sum first and the
  // header's value second.
  if (header.magic != (static_cast<uint32_t>(header.command) ^ 0xFFFFFFFFu) ||
      sum != header.data_crc32)
    return fail(ADBError::invalid_integrity(sum, header.data_crc32));
  return {};
}

}  // namespace quarnel
