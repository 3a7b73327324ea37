/*
 * Reads and writes the sync protocol's framing. Each record is an 8-byte header: a 4-byte id
 * followed by a little-endian 32-bit length. Directory listings are DENT records ending in DONE,
 * and file content is DATA chunks ending in DONE, with FAIL carrying a message. Every peer-given
 * length is checked against a fixed limit before a buffer is sized for it. read_sync_listing and
 * SyncFileReader::read both pull bytes from a SyncInput through read_exact. SyncFileReader keeps
 * remaining_ and done_ between calls, so one DATA chunk can be handed out over several reads.
 */
#include "quarnel/models/sync.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "support/utf8.h"
#include "utils/log.h"

namespace quarnel {

namespace {

// The id bytes are copied as they are, with no check; the listing only logs this after its UTF-8
// check of the id.
std::string id_text(const SyncHeader& header) {
  return std::string(header.id.begin(), header.id.end());
}

// "[70, 79, 79, 33]": how a record id that is no text is shown.
std::string byte_list(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Reads exactly 8 bytes; a short or failed read passes its error through unchanged.
Result<SyncHeader> read_header(SyncInput& input) {
  std::array<uint8_t, 8> bytes;
  if (auto r = input.read_exact(bytes); !r) return fail(r.error());
  return SyncHeader::from_bytes(bytes);
}

// A peer-given length is checked before anything is reserved for it.
Result<std::string> read_bounded_text(SyncInput& input, uint32_t length, const char* what) {
  // The bound comes before the string is built, so a huge length from the peer never allocates.
  // Both the limit itself and 0 are accepted.
  if (length > kSyncMaxText)
    return fail(ADBError::request_failed(std::string("sync ") + what + " of " +
                                         std::to_string(length) + " bytes is over the " +
                                         std::to_string(kSyncMaxText) + " bytes limit"));
  std::string text(length, '\0');
  // A zero length returns an empty string without reading from the input.
  if (length > 0) {
    if (auto r = input.read_exact(std::span(reinterpret_cast<uint8_t*>(text.data()), length)); !r)
      return fail(r.error());
  }
  return text;
}

// The refusal of a listing that would reach `entries` entries and `name_bytes` bytes of names.
std::optional<ADBError> over_listing_bound(size_t entries, uint64_t name_bytes) {
  // The entry count is tested before the name bytes. Both tests are strict, so a listing exactly
  // at a limit is still accepted.
  if (entries > kSyncMaxListingEntries)
    return ADBError::request_failed("sync listing of " + std::to_string(entries) +
                                    " entries is over the " +
                                    std::to_string(kSyncMaxListingEntries) + " entries limit");
  if (name_bytes > kSyncMaxListingNameBytes)
    return ADBError::request_failed("sync listing with " + std::to_string(name_bytes) +
                                    " bytes of names is over the " +
                                    std::to_string(kSyncMaxListingNameBytes) + " bytes limit");
  return std::nullopt;
}

std::span<const uint8_t> bytes_of(const std::string& text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

// Least significant byte first: bytes 01 02 03 04 give 0x04030201.
uint32_t read_u32_le(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Three consecutive words at offsets 0, 4 and 8, in the order SyncStat's fields are declared.
SyncStat SyncStat::from_body(std::span<const uint8_t, 12> body) {
  return SyncStat{read_u32_le(body.data()), read_u32_le(body.data() + 4),
                  read_u32_le(body.data() + 8)};
}

SyncDirEntry SyncDirEntry::from_mode(uint32_t mode, uint32_t size, uint32_t mtime,
                                     std::string name) {
  // Bits 13 to 15 of mode go to the first field and the low nine permission bits to the fourth.
  // For example, mode 0x41ED gives 2 and 0x1ED (octal 755).
  return SyncDirEntry{(mode >> 13) & 7, std::move(name), mtime, mode & 0x1FF, size};
}

SyncHeader SyncHeader::make(std::string_view id, uint32_t length) {
  SyncHeader h;
  // Only the first four characters are copied. A shorter id leaves the other bytes as h was
  // constructed, and a longer one is cut.
  for (size_t i = 0; i < 4 && i < id.size(); ++i) h.id[i] = static_cast<uint8_t>(id[i]);
  h.length = length;
  return h;
}

SyncHeader SyncHeader::from_bytes(std::span<const uint8_t, 8> bytes) {
  SyncHeader h;
  std::memcpy(h.id.data(), bytes.data(), 4);
  h.length = read_u32_le(bytes.data() + 4);
  return h;
}

// The inverse of from_bytes: the id, then the length in little-endian order.
std::array<uint8_t, 8> SyncHeader::to_bytes() const {
  return {id[0],
          id[1],
          id[2],
          id[3],
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 24)};
}

// The word must be exactly four characters, so a three-letter prefix such as "DEN" never matches.
bool SyncHeader::is(std::string_view word) const {
  return word.size() == 4 && std::memcmp(id.data(), word.data(), 4) == 0;
}

// The id read as a little-endian word, used to print an unknown id in hex.
uint32_t SyncHeader::id_word() const { return read_u32_le(id.data()); }

Result<std::vector<uint8_t>> sync_request_bytes(std::string_view id,
                                                std::span<const uint8_t> data) {
  // The payload length must fit the header's 32-bit length field.
  if (data.size() > std::numeric_limits<uint32_t>::max())
    return fail(ADBError::integer_conversion(ADBError::IntOverflow::TooLarge));
  auto header = SyncHeader::make(id, static_cast<uint32_t>(data.size())).to_bytes();
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The caller has already consumed the FAIL id. Here a 4-byte length and the message follow, and
// any read error becomes the returned error. The message is decoded lossily, so bad UTF-8 still
// yields a message.
ADBError read_sync_fail_message(SyncInput& input) {
  std::array<uint8_t, 4> length;
  if (auto r = input.read_exact(length); !r) return r.error();
  auto text = read_bounded_text(input, read_u32_le(length.data()), "FAIL message");
  if (!text) return text.error();
  return ADBError::request_failed(support::lossy_utf8(bytes_of(*text)));
}

// With Skip, each id must be valid UTF-8 and unknown ids are logged and skipped. Otherwise an
// unknown id ends the listing with an error. A DENT body holds mode, size, mtime and name length
// at offsets 0, 4, 8 and 12.
Result<std::vector<SyncDirEntry>> read_sync_listing(SyncInput& input, UnknownSyncRecord unknown) {
  static const auto log = logger("Quarnel::message_devices::commands::list");
  const bool usb = unknown == UnknownSyncRecord::Skip;
  std::vector<SyncDirEntry> entries;
  uint64_t name_bytes = 0;
  for (;;) {
    std::array<uint8_t, 4> id;
    if (auto r = input.read_exact(id); !r) return fail(r.error());
    if (usb) {
      if (auto bad = support::utf8_fault(id)) return fail(ADBError::utf8_str(*bad));
    }
    SyncHeader record =
        SyncHeader::make(std::string_view(reinterpret_cast<char*>(id.data()), 4), 0);
    // Without Skip, DONE also carries a 16-byte body, which is consumed before returning. With
    // Skip, DONE falls to the branch below and reads nothing further.
    if (record.is("DENT") || (!usb && record.is("DONE"))) {
      std::array<uint8_t, 16> body;
      if (auto r = input.read_exact(body); !r) return fail(r.error());
      if (record.is("DONE")) return entries;
      auto name = read_bounded_text(input, read_u32_le(body.data() + 12), "DENT name");
      if (!name) return fail(name.error());
      name_bytes += name->size();
      // The bound is checked against the count the listing would reach, before the push.
      // name_bytes is 64-bit, so the running sum cannot wrap.
      if (auto refused = over_listing_bound(entries.size() + 1, name_bytes))
        return fail(std::move(*refused));
      if (auto bad = support::utf8_fault(bytes_of(*name)))
        return fail(ADBError::utf8_from_bytes(*bad));
      entries.push_back(SyncDirEntry::from_mode(read_u32_le(body.data()),
                                                read_u32_le(body.data() + 4),
                                                read_u32_le(body.data() + 8), std::move(*name)));
    } else if (record.is("DONE")) {
      return entries;
    } else if (record.is("FAIL")) {
      return fail(read_sync_fail_message(input));
    } else if (usb) {
      log->error("Got an unknown response {}", id_text(record));
    } else {
      return fail(
          ADBError::unknown_response_type("unexpected sync response " + support::lossy_utf8(id)));
    }
  }
}

// The Usb wording returns the given error; any other wording reports an I/O error with the
// server-style text.
ADBError SyncFileReader::failure(ADBError usb, std::string server_text) const {
  if (wording_ == Wording::Usb) return usb;
  return ADBError::io(IoErrorKind::Other, std::move(server_text));
}

// An empty buffer returns 0 without touching the input, so 0 from this call alone does not mean
// the file has ended.
Result<size_t> SyncFileReader::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  for (;;) {
    // Leftover bytes of the current DATA chunk are served first, at most buffer.size() at a time.
    // For example, 100 remaining with a 64-byte buffer returns 64 and leaves 36.
    if (remaining_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer.size()));
      if (auto r = input_.read_exact(buffer.first(n)); !r) return fail(r.error());
      remaining_ -= n;
      return n;
    }
    // Once DONE has been seen, every later call returns 0 without reading.
    if (done_) return size_t{0};
    auto header = read_header(input_);
    if (!header) return fail(header.error());
    if (header->is("DATA")) {
      if (header->length > kSyncMaxDataChunk) {
        std::string text = "sync DATA chunk of " + std::to_string(header->length) +
                           " bytes is over the " + std::to_string(kSyncMaxDataChunk) +
                           " bytes limit";
        return fail(failure(ADBError::request_failed(text), text));
      }
      // A zero-length DATA chunk leaves remaining_ at 0, so the loop reads the next header instead
      // of returning 0.
      remaining_ = header->length;
    } else if (header->is("DONE")) {
      done_ = true;
      return size_t{0};
    } else if (header->is("FAIL")) {
      auto message = read_bounded_text(input_, header->length, "FAIL message");
      if (!message) return fail(message.error());
      std::string text = support::lossy_utf8(bytes_of(*message));
      return fail(failure(ADBError::request_failed(text), "ADB request failed: " + text));
    } else {
      // "0x", eight hex digits and the terminating NUL take exactly 11 bytes.
      char word[11];
      std::snprintf(word, sizeof word, "0x%08x", header->id_word());
      return fail(failure(ADBError::request_failed(std::string("unexpected sync chunk id ") + word +
                                                   " while receiving a file"),
                          "Unknown response from device " + byte_list(header->id)));
    }
  }
}

}  // namespace quarnel
