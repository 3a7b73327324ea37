// ADB messages: a 24-byte header of six little-endian u32 fields and an optional payload.
//
//   command | arg0 | arg1 | data_length | data_crc32 (plain byte sum) | magic (command ^ ~0)
//
// Pure functions over bytes; the transport moves them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarnel/adb_error.h"

namespace quarnel {

// Each value is its four ASCII letters read as a little-endian u32.
enum class MessageCommand : uint32_t {
  Cnxn = 0x4E584E43,
  Clse = 0x45534C43,
  Auth = 0x48545541,
  Open = 0x4E45504F,
  Write = 0x45545257,
  Okay = 0x59414B4F,
  Stls = 0x534C5453,
};

constexpr size_t kHeaderSize = 24;
// The largest payload we accept, and what we announce in CNXN.
constexpr uint32_t kMaxPayload = 1048576;

std::optional<MessageCommand> message_command_from_u32(uint32_t value);
// "CNXN", "WRTE", ...: what logs and error texts show.
const char* command_word(MessageCommand command);
// "Cnxn", "Write", ...
const char* command_debug_name(MessageCommand command);

// Every byte added as u8, modulo 2^32.
uint32_t byte_sum(std::span<const uint8_t> bytes);

struct ADBTransportMessageHeader {
  MessageCommand command = MessageCommand::Okay;
  uint32_t arg0 = 0;
  uint32_t arg1 = 0;
  uint32_t data_length = 0;
  uint32_t data_crc32 = 0;
  uint32_t magic = 0;

  std::array<uint8_t, kHeaderSize> to_bytes() const;
  std::string debug() const;
};

struct ADBTransportMessage {
  ADBTransportMessageHeader header;
  std::vector<uint8_t> payload;

  // A message for sending: length, sum and magic filled in. Fails only for a payload longer
  // than u32 (IntegerConversionError).
  static Result<ADBTransportMessage> try_new(MessageCommand command, uint32_t arg0, uint32_t arg1,
                                             std::vector<uint8_t> payload = {});
  static Result<ADBTransportMessage> try_new(MessageCommand command, uint32_t arg0, uint32_t arg1,
                                             std::span<const uint8_t> payload);

  MessageCommand command() const { return header.command; }
  uint32_t arg0() const { return header.arg0; }
  uint32_t arg1() const { return header.arg1; }

  // WrongResponseReceived(received word, expected word) unless the command matches.
  Result<void> assert_command(MessageCommand expected) const;
};

// Receive checks on the 24 header bytes: a known command (else ConversionError) and a payload
// of at most kMaxPayload bytes (else ADBRequestFailed). Magic is checked with the payload.
Result<ADBTransportMessageHeader> decode_header(std::span<const uint8_t, kHeaderSize> bytes);

// Receive check on the whole message: magic first, then the byte sum (InvalidIntegrity with
// the computed sum and the header's value).
Result<void> check_integrity(const ADBTransportMessageHeader& header,
                             std::span<const uint8_t> payload);

}  // namespace quarnel
