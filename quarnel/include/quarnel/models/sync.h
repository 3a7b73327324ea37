// What the phone's file-sync service reports about files, and the records it speaks: shared
// by the USB device and the device behind an ADB server, which read the same records (inside
// stream payloads on USB, as raw bytes on the server's connection).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/adb_error.h"

namespace quarnel {

class ByteSink;

// The STAT reply: all zero when the path does not exist.
struct SyncStat {
  uint32_t mode = 0;
  uint32_t size = 0;
  uint32_t mtime = 0;

  bool operator==(const SyncStat&) const = default;

  // The 12-byte body after the reply id: mode, size, mtime, little-endian.
  static SyncStat from_body(std::span<const uint8_t, 12> body);
};

// One entry of a directory listing.
struct SyncDirEntry {
  uint32_t kind = 0;  // (mode >> 13) & 7: 4 a regular file, 2 a directory, 5 a link
  std::string name;   // as the phone sent it (UTF-8)
  uint32_t mtime = 0;
  uint32_t permissions = 0;  // mode & 0777
  uint32_t size = 0;

  bool operator==(const SyncDirEntry&) const = default;

  static SyncDirEntry from_mode(uint32_t mode, uint32_t size, uint32_t mtime, std::string name);
};

// A sync record header: four ASCII letters and a little-endian u32 (a length, or a time for
// DONE requests).
struct SyncHeader {
  std::array<uint8_t, 4> id{};
  uint32_t length = 0;

  static SyncHeader make(std::string_view id, uint32_t length);
  static SyncHeader from_bytes(std::span<const uint8_t, 8> bytes);
  std::array<uint8_t, 8> to_bytes() const;
  bool is(std::string_view word) const;
  // The id read as a little-endian u32 ("STAT" is 0x54415453).
  uint32_t id_word() const;
};

// A DATA chunk carries at most this much; adbd never sends more.
inline constexpr uint32_t kSyncMaxDataChunk = 65536;
// The longest FAIL message or DENT name accepted from a peer, checked before memory is taken.
inline constexpr uint32_t kSyncMaxText = 65536;
// A listing is refused past either bound (whichever comes first): a phone that never sends
// DONE would otherwise grow it without end.
inline constexpr size_t kSyncMaxListingEntries = 1'000'000;
inline constexpr uint64_t kSyncMaxListingNameBytes = uint64_t{64} << 20;

// A request record: header then data. `IntegerConversionError` when the data does not fit a
// u32 length.
Result<std::vector<uint8_t>> sync_request_bytes(std::string_view id, std::span<const uint8_t> data);

uint32_t read_u32_le(const uint8_t* bytes);

// Where sync replies are read from: the stream payloads of a USB phone or an ADB server's
// connection.
class SyncInput {
 public:
  virtual ~SyncInput() = default;
  // Exactly out.size() bytes, or an error (a peer that ends early fails, never hangs).
  virtual Result<void> read_exact(std::span<uint8_t> out) = 0;
};

// Reads the u32 length of a FAIL record and its message (bounded) and returns the failure:
// `ADBRequestFailed` with the message.
ADBError read_sync_fail_message(SyncInput& input);

// The listing that follows a LIST request, to its DONE record. The USB phone's stream skips a
// record id it does not know (4 bytes at a time, logged); the server's ends with
// `UnknownResponseType`. A FAIL record is the phone's refusal with its message on both. A
// listing of more than kSyncMaxListingEntries entries, or of more than kSyncMaxListingNameBytes
// bytes of names, fails with `ADBRequestFailed` at the first record past the bound.
enum class UnknownSyncRecord { Skip, Fail };
Result<std::vector<SyncDirEntry>> read_sync_listing(SyncInput& input, UnknownSyncRecord unknown);

// The file data of a RECV answer: DATA chunks (each at most kSyncMaxDataChunk bytes) until
// DONE. The two kinds of device word their failures differently: the USB device as
// `ADBRequestFailed`, the server device as I/O errors (its reader is a plain byte source).
class SyncFileReader {
 public:
  enum class Wording { Usb, Server };
  SyncFileReader(SyncInput& input, Wording wording) : input_(input), wording_(wording) {}
  // Up to buffer.size() bytes of file data; 0 once DONE was read.
  Result<size_t> read(std::span<uint8_t> buffer);

 private:
  ADBError failure(ADBError usb, std::string server_text) const;

  SyncInput& input_;
  Wording wording_;
  uint64_t remaining_ = 0;
  bool done_ = false;
};

}  // namespace quarnel
