/*
 * Tests the 24-byte ADB message header: how each field is laid out, the command words, the payload
 * checksum, the text form, and the checks made when a header is decoded or a payload is verified.
 * Each test builds headers with ADBTransportMessage::try_new or with raw bytes from header_bytes.
 * It then compares the result with fixed bytes, numbers or error texts. Table rows use the fixed
 * error text of each refusal to tell one check from another.
 */
#include <gtest/gtest.h>

#include "message_devices/adb_transport_message.h"

namespace quarnel {
namespace {

// Lays out each field as four little-endian bytes, one after another. Six fields fill the 24
// bytes, and fewer leave the rest zero. It takes at most six fields.
std::array<uint8_t, 24> header_bytes(std::initializer_list<uint32_t> fields) {
  std::array<uint8_t, 24> out{};
  size_t i = 0;
  for (uint32_t f : fields) {
    for (int b = 0; b < 4; ++b) out[i++] = static_cast<uint8_t>(f >> (8 * b));
  }
  return out;
}

TEST(MessageFormat, CloseWithEmptyPayloadIsTheDocumentedBytes) {
  auto m = ADBTransportMessage::try_new(MessageCommand::Clse, 0, 0);
  ASSERT_TRUE(m);
  // Only the command and magic are non-zero. The magic is the command inverted: 0x45534C43 ^
  // 0xFFFFFFFF = 0xBAACB3BC, which goes out low byte first as BC B3 AC BA.
  const std::array<uint8_t, 24> expected = {0x43, 0x4C, 0x53, 0x45, 0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0xBC, 0xB3, 0xAC, 0xBA};
  EXPECT_EQ(m->header.to_bytes(), expected);
  EXPECT_EQ(m->header.data_length, 0u);
  EXPECT_EQ(m->header.data_crc32, 0u);
}

TEST(MessageFormat, CommandWordsAndValues) {
  struct Row {
    MessageCommand c;
    uint32_t value;
    const char* word;
    const char* debug;
  };
  const Row rows[] = {
      {MessageCommand::Cnxn, 0x4E584E43, "CNXN", "Cnxn"},
      {MessageCommand::Clse, 0x45534C43, "CLSE", "Clse"},
      {MessageCommand::Auth, 0x48545541, "AUTH", "Auth"},
      {MessageCommand::Open, 0x4E45504F, "OPEN", "Open"},
      {MessageCommand::Write, 0x45545257, "WRTE", "Write"},
      {MessageCommand::Okay, 0x59414B4F, "OKAY", "Okay"},
      {MessageCommand::Stls, 0x534C5453, "STLS", "Stls"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(static_cast<uint32_t>(r.c), r.value);
    EXPECT_STREQ(command_word(r.c), r.word);
    EXPECT_STREQ(command_debug_name(r.c), r.debug);
    // The word read little-endian is the value: letters go out in wire order.
    uint32_t from_letters = 0;
    // Builds the value with word[0] ending in the lowest byte, so "CLSE" gives 0x45534C43.
    for (int i = 3; i >= 0; --i) from_letters = from_letters << 8 | static_cast<uint8_t>(r.word[i]);
    EXPECT_EQ(from_letters, r.value);
  }
}

TEST(MessageFormat, ChecksumIsAWrappingByteSum) {
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  auto m = ADBTransportMessage::try_new(MessageCommand::Write, 1, 2, abc);
  ASSERT_TRUE(m);
  // The sum of 'a', 'b' and 'c' is 97 + 98 + 99 = 294.
  EXPECT_EQ(m->header.data_crc32, 294u);
  EXPECT_EQ(m->header.data_length, 3u);
  EXPECT_EQ(m->header.magic, 0x45545257u ^ 0xFFFFFFFFu);
  // 16843010 bytes of 0xFF sum past 2^32.
  std::vector<uint8_t> big(16843010, 0xFF);
  // The true sum, 16843010 × 255 = 4294967550, is 254 past 2^32. The expected value is therefore
  // 254, the sum wrapped to 32 bits.
  EXPECT_EQ(byte_sum(big), static_cast<uint32_t>(16843010ull * 255ull));
}

TEST(MessageFormat, HeaderDebugForm) {
  auto m = ADBTransportMessage::try_new(MessageCommand::Write, 7, 9,
                                        std::vector<uint8_t>{'a', 'b', 'c'});
  // The magic 3131813288 is 0x45545257 ^ 0xFFFFFFFF, written in decimal.
  EXPECT_EQ(m->header.debug(),
            "ADBTransportMessageHeader { command: Write, arg0: 7, arg1: 9, data_length: 3, "
            "data_crc32: 294, magic: 3131813288 }");
}

TEST(MessageFormat, DecodeChecks) {
  struct Row {
    const char* name;
    std::array<uint8_t, 24> bytes;
    std::optional<std::string> error;  // display text, or accepted
  };
  const uint32_t wrte = 0x45545257, nwrte = wrte ^ 0xFFFFFFFF;
  // Decoding a bare header does not check the sum: the payload isn't there yet, so a checksum of 0
  // with a length of 1048576 is accepted. Only a length one byte past 1048576 is refused. The
  // unknown command keeps its magic consistent, so the refusal comes from the command value alone.
  const Row rows[] = {
      {"valid", header_bytes({wrte, 1, 2, 3, 294, nwrte}), std::nullopt},
      {"payload at the bound", header_bytes({wrte, 1, 2, 1048576, 0, nwrte}), std::nullopt},
      {"payload past the bound", header_bytes({wrte, 1, 2, 1048577, 0, nwrte}),
       "ADB request failed - received message payload of 1048577 bytes, more than the maximum of "
       "1048576"},
      {"unknown command with matching magic",
       header_bytes({0x41414141, 0, 0, 0, 0, 0x41414141 ^ 0xFFFFFFFF}), "Conversion error"},
  };
  for (const auto& r : rows) {
    auto h = decode_header(r.bytes);
    if (r.error) {
      ASSERT_FALSE(h) << r.name;
      EXPECT_EQ(h.error().display(), *r.error) << r.name;
    } else {
      EXPECT_TRUE(h) << r.name;
    }
  }
}

TEST(MessageFormat, IntegrityChecksMagicThenSum) {
  const uint32_t okay = 0x59414B4F;
  struct Row {
    const char* name;
    uint32_t crc;
    uint32_t magic;
    std::vector<uint8_t> payload;
    std::optional<std::string> error;
  };
  // The error text always names the sum computed from the payload first, then the one in the
  // header, even when the magic is what failed. For the damaged byte, 97 + 98 + 100 = 295 against
  // the 294 in the header.
  const Row rows[] = {
      {"empty and sound", 0, okay ^ 0xFFFFFFFF, {}, std::nullopt},
      {"empty with a wrong magic", 0, okay, {}, "Invalid integrity. Expected CRC32 0, got 0"},
      {"empty with a sum", 5, okay ^ 0xFFFFFFFF, {}, "Invalid integrity. Expected CRC32 0, got 5"},
      {"damaged byte",
       294,
       okay ^ 0xFFFFFFFF,
       {'a', 'b', 'd'},
       "Invalid integrity. Expected CRC32 295, got 294"},
      {"wrong magic, right sum",
       294,
       1,
       {'a', 'b', 'c'},
       "Invalid integrity. Expected CRC32 294, got 294"},
  };
  for (const auto& r : rows) {
    ADBTransportMessageHeader h{
        MessageCommand::Okay, 0, 0, static_cast<uint32_t>(r.payload.size()), r.crc, r.magic};
    auto ok = check_integrity(h, r.payload);
    if (r.error) {
      ASSERT_FALSE(ok) << r.name;
      EXPECT_EQ(ok.error().display(), *r.error) << r.name;
    } else {
      EXPECT_TRUE(ok) << r.name;
    }
  }
}

// The error names the command word that arrived before the one expected.
TEST(MessageFormat, AssertCommandNamesTheArrivedWordFirst) {
  auto m = ADBTransportMessage::try_new(MessageCommand::Auth, 1, 0);
  EXPECT_TRUE(m->assert_command(MessageCommand::Auth));
  auto r = m->assert_command(MessageCommand::Cnxn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "wrong response: received AUTH, expected CNXN");
}

}  // namespace
}  // namespace quarnel
