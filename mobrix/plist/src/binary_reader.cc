// Binary property-list reader ("bplist00").
//
// Layout:
//   "bplist00" | objects ... | offset table | trailer (32 bytes)
//   trailer: 6 unused bytes, offset_size (u8), ref_size (u8), object_count (u64 BE),
//            top_object (u64 BE), offset_table_offset (u64 BE)
//   offset table: object_count big-endian offsets of offset_size bytes each
//   object: marker byte (type in the high nibble, size or length in the low nibble; length 15
//           means an integer object follows with the real length), then its payload;
//           containers hold ref_size-byte indices into the offset table.
// Every offset, length and reference is checked against the buffer before it is used, and
// reading stops at cycles, at kMaxDepth and after kMaxValues values.
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "internal.h"

namespace mobrix::plist {

namespace {

using internal::fail;

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;
// Bytes of strings and data a read may copy beyond its own input size: references let a
// small input name one large object many times.
constexpr std::uint64_t kExtraCopyBytes = std::uint64_t{16} << 20;

// Reads n bytes as one unsigned big-endian number, so bytes 01 02 give 0x0102. Callers keep n
// within 1..8 and check that the bytes are in the buffer.
std::uint64_t read_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Parses one binary plist in two passes over the same reference graph: run() checks the trailer,
// measure() walks the graph to bound the values and copied bytes it expands to, and only then
// object() builds Values. Both passes share in_progress_ for cycle detection, and each read needs
// a fresh reader because the counters are never reset.
class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> bytes) : data_(bytes) {}

  Result<Value> run() {
    // Needs the header, at least one object byte and the whole trailer, so the smallest accepted
    // input is 41 bytes.
    if (data_.size() < kHeaderSize + 1 + kTrailerSize ||
        std::memcmp(data_.data(), "bplist00", kHeaderSize) != 0) {
      return fail(PlistErrorKind::Malformed, "binary plist too short or without bplist00 header");
    }
    const std::uint8_t* trailer = data_.data() + data_.size() - kTrailerSize;
    offset_size_ = trailer[6];
    ref_size_ = trailer[7];
    const std::uint64_t count = read_be(trailer + 8, 8);
    const std::uint64_t top = read_be(trailer + 16, 8);
    const std::uint64_t table = read_be(trailer + 24, 8);
    // Every offset check below compares against this position, so nothing in the trailer may point
    // into the trailer itself.
    const std::uint64_t trailer_start = data_.size() - kTrailerSize;
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
      return fail(PlistErrorKind::Malformed, "bad offset or reference size in trailer");
    }
    // An empty document has no top object, and top indexes the offset table, so it must be below
    // count.
    if (count == 0 || top >= count) {
      return fail(PlistErrorKind::Malformed, "bad object count or top object in trailer");
    }
    // The table must start after the header plus at least one object byte, and count entries of
    // offset_size bytes must fit before the trailer. Dividing the room instead of multiplying
    // count keeps a huge count from wrapping.
    if (table < kHeaderSize + 1 || table >= trailer_start ||
        count > (trailer_start - table) / offset_size_) {
      return fail(PlistErrorKind::Malformed, "offset table outside the buffer");
    }
    // Refs must be addressable with ref_size bytes.
    if (ref_size_ < 8 && count > (std::uint64_t{1} << (8 * ref_size_))) {
      return fail(PlistErrorKind::Malformed, "object count exceeds reference size");
    }
    // The count sizes the tables below, so it is bounded before they exist: every object
    // takes at least its marker byte before the offset table (a table of offsets that all
    // name one object would pass the checks above), and no document has more objects than
    // values.
    if (count > table - kHeaderSize) {
      return fail(PlistErrorKind::Malformed, "more objects than bytes before the offset table");
    }
    if (count > kMaxValues) {
      return fail(PlistErrorKind::LimitExceeded,
                  "more than " + std::to_string(kMaxValues) + " objects");
    }
    // The object area ends where the offset table starts, so offset_of() and room() never let a
    // payload run into the table or trailer.
    count_ = count;
    table_ = table;
    objects_end_ = table;
    // Filled here and not in the constructor because its size comes from the trailer.
    in_progress_.assign(static_cast<std::size_t>(count), false);
    copy_budget_ = kExtraCopyBytes + data_.size();
    // Measure first: a reference bomb is refused before anything is built.
    measured_.assign(static_cast<std::size_t>(count), Size{});
    // The walk starts at depth 1, the same depth object() uses, so both passes reject the same
    // nesting.
    auto size = measure(top, 1);
    if (!size) return support::unexpected(std::move(size).error());
    // The totals are saturated rather than wrapped, so a graph that expands beyond 64 bits still
    // lands above these limits.
    if (size->values > kMaxValues) {
      return fail(PlistErrorKind::LimitExceeded,
                  "more than " + std::to_string(kMaxValues) + " values");
    }
    if (size->bytes > copy_budget_) {
      return fail(PlistErrorKind::LimitExceeded, "references expand to too many bytes");
    }
    // The second pass counts values and bytes again through spend(), so a build that exceeds the
    // limits still stops partway.
    return object(top, 1);
  }

 private:
  // What an object expands to: values and string/data bytes, saturated above the limits.
  struct Size {
    // Any measured object counts itself, so a real measurement is never 0 and zero can safely mark
    // an unfilled memo slot.
    std::uint64_t values = 0;  // 0: not measured yet
    std::uint64_t bytes = 0;
  };

  // Inputs are already saturated at 2^62, so their sum fits without wrapping before being capped
  // again.
  static std::uint64_t saturate_add(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kCap = std::uint64_t{1} << 62;
    return a + b > kCap ? kCap : a + b;
  }

  // Walks the reference graph once per object (memoised), refusing cycles and depth; leaf
  // contents are checked later by object().
  Result<Size> measure(std::uint64_t ref, std::size_t depth) {
    const auto index = static_cast<std::size_t>(ref);
    // Memoising means an object referenced many times is walked once, so a deep diamond of shared
    // references costs time linear in the object count.
    if (measured_[index].values != 0) return measured_[index];
    auto off = offset_of(ref);
    if (!off) return support::unexpected(std::move(off).error());
    std::uint64_t pos = *off;
    // offset_of() guarantees the position is inside the object area, so the marker byte is always
    // in the buffer.
    const std::uint8_t marker = data_[pos++];
    Size size{1, 0};
    const std::uint8_t type = marker >> 4;
    if (type == 0x4 || type == 0x5 || type == 0x6) {
      auto n = length(marker, pos);
      if (!n) return support::unexpected(std::move(n).error());
      // UTF-16 lengths count two-byte code units, so the room is halved before comparing.
      if (*n > (type == 0x6 ? room(pos) / 2 : room(pos))) {
        return fail(PlistErrorKind::Malformed, "string or data past the end");
      }
      // One UTF-16 code unit can become up to three UTF-8 bytes, so 3n bounds the converted size;
      // other scalars count as zero bytes.
      size.bytes = type == 0x6 ? 3 * *n : *n;
    } else if (type == 0xA || type == 0xD) {
      auto n = length(marker, pos);
      if (!n) return support::unexpected(std::move(n).error());
      // A dictionary stores n key refs followed by n value refs, so it holds 2n refs.
      const std::uint64_t refs = type == 0xD ? 2 * *n : *n;
      if (*n > room(pos) / (type == 0xD ? 2u * ref_size_ : ref_size_)) {
        return fail(PlistErrorKind::Malformed, "container references past the end");
      }
      if (depth > kMaxDepth) {
        return fail(PlistErrorKind::TooDeep,
                    "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      }
      // A container reached again while its own children are being walked is its own ancestor,
      // which is a cycle.
      if (in_progress_[index]) {
        return fail(PlistErrorKind::LimitExceeded,
                    "cyclic reference to object " + std::to_string(ref));
      }
      in_progress_[index] = true;
      for (std::uint64_t i = 0; i < refs; ++i) {
        auto child_ref = ref_at(pos + i * ref_size_);
        if (!child_ref) return support::unexpected(std::move(child_ref).error());
        auto child = measure(*child_ref, depth + 1);
        if (!child) return child;
        size.values = saturate_add(size.values, child->values);
        size.bytes = saturate_add(size.bytes, child->bytes);
      }
      in_progress_[index] = false;
    }
    // Containers are only stored after all children succeed, so a failed walk leaves nothing
    // half-measured behind.
    measured_[index] = size;
    return size;
  }

 public:
 private:
  Result<std::uint64_t> offset_of(std::uint64_t ref) {
    const std::uint64_t at = table_ + ref * offset_size_;  // checked in run(): fits the table
    const std::uint64_t offset = read_be(data_.data() + at, offset_size_);
    // Offsets below 8 would read the header and offsets at or past the table would read the table,
    // so both are refused.
    if (offset < kHeaderSize || offset >= objects_end_) {
      return fail(PlistErrorKind::Malformed,
                  "object " + std::to_string(ref) + " offset outside the object area");
    }
    return offset;
  }

  // Remaining bytes of the object area from pos.
  std::uint64_t room(std::uint64_t pos) const { return objects_end_ - pos; }

  // Reads the length from the low nibble, or from the integer object that follows it.
  Result<std::uint64_t> length(std::uint8_t marker, std::uint64_t& pos) {
    const std::uint64_t nibble = marker & 0x0F;
    // A low nibble of 0 to 14 is the length itself; only 15 means an integer object follows.
    if (nibble != 0x0F) return nibble;
    if (room(pos) < 1) return fail(PlistErrorKind::Malformed, "length marker past the end");
    const std::uint8_t int_marker = data_[pos];
    // Only integer markers 0x10 to 0x13 are accepted, giving 1, 2, 4 or 8 length bytes. For
    // example 0x5F 0x10 0x20 is a 32-byte string and moves pos past both extra bytes.
    if ((int_marker & 0xF0) != 0x10 || (int_marker & 0x0F) > 3) {
      return fail(PlistErrorKind::Malformed, "bad length integer");
    }
    const std::size_t n = std::size_t{1} << (int_marker & 0x0F);
    if (room(pos + 1) < n) return fail(PlistErrorKind::Malformed, "length integer past the end");
    const std::uint64_t v = read_be(data_.data() + pos + 1, n);
    // Only the 8-byte form can carry the sign bit; a length at or above 2^63 is refused.
    if (n == 8 && (v >> 63)) return fail(PlistErrorKind::Malformed, "negative length");
    pos += 1 + n;
    return v;
  }

  Result<std::uint64_t> ref_at(std::uint64_t pos) {
    // Callers have already checked that the whole ref list fits in room(), so these bytes are
    // inside the buffer.
    const std::uint64_t ref = read_be(data_.data() + pos, ref_size_);
    if (ref >= count_) {
      return fail(PlistErrorKind::Malformed, "object reference " + std::to_string(ref) +
                                                 " beyond object count " + std::to_string(count_));
    }
    return ref;
  }

  // Each call counts one built value and takes its copied bytes from the shared budget, so the
  // limits hold across the whole document.
  support::expected<void, PlistError> spend(std::uint64_t bytes) {
    if (++values_ > kMaxValues) {
      return fail(PlistErrorKind::LimitExceeded,
                  "more than " + std::to_string(kMaxValues) + " values");
    }
    if (bytes > copy_budget_) {
      return fail(PlistErrorKind::LimitExceeded, "references expand to too many bytes");
    }
    copy_budget_ -= bytes;
    return {};
  }

  Result<Value> object(std::uint64_t ref, std::size_t depth) {
    auto off = offset_of(ref);
    if (!off) return support::unexpected(std::move(off).error());
    std::uint64_t pos = *off;
    // The lambda reads pos at each call, so p() follows any advance that length() makes.
    const std::uint8_t marker = data_[pos++];
    const std::uint8_t low = marker & 0x0F;
    const auto p = [&] { return data_.data() + pos; };

    switch (marker >> 4) {
      case 0x0:
        if (auto r = spend(0); !r) return support::unexpected(std::move(r).error());
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        // Only the two boolean markers in this nibble are accepted; any other marker with a zero
        // high nibble is refused.
        return fail(PlistErrorKind::Malformed, "unsupported object marker " + hex(marker));
      case 0x1: {  // integer of 2^low bytes
        if (auto r = spend(0); !r) return support::unexpected(std::move(r).error());
        // The low nibble 0 to 4 selects 1, 2, 4, 8 or 16 bytes.
        if (low > 4) return fail(PlistErrorKind::Malformed, "bad integer size");
        const std::size_t n = std::size_t{1} << low;
        if (room(pos) < n) return fail(PlistErrorKind::Malformed, "integer past the end");
        // Widths under 8 bytes are read as unsigned, while the 8-byte width is taken as signed
        // two's complement.
        if (n < 8) return Value(Integer(read_be(p(), n)));
        if (n == 8) return Value(Integer(static_cast<std::int64_t>(read_be(p(), 8))));
        // A 16-byte integer is accepted only when it fits 64 bits: an all-zero high half gives
        // 0..2^64-1, and an all-ones high half with the low sign bit set gives a negative int64,
        // so -1 is sixteen 0xFF bytes.
        const std::uint64_t high = read_be(p(), 8);
        const std::uint64_t lowbits = read_be(p() + 8, 8);
        if (high == 0) return Value(Integer(lowbits));
        if (high == ~std::uint64_t{0} && (lowbits >> 63)) {
          return Value(Integer(static_cast<std::int64_t>(lowbits)));
        }
        return fail(PlistErrorKind::Malformed, "128-bit integer outside -2^63..2^64-1");
      }
      case 0x2: {  // real of 4 or 8 bytes
        if (auto r = spend(0); !r) return support::unexpected(std::move(r).error());
        if (low == 2) {
          if (room(pos) < 4) return fail(PlistErrorKind::Malformed, "real past the end");
          // The big-endian bits are assembled into a host integer before being copied, so the
          // result does not depend on host byte order.
          const auto bits = static_cast<std::uint32_t>(read_be(p(), 4));
          float f;
          std::memcpy(&f, &bits, 4);
          return Value(static_cast<double>(f));
        }
        if (low == 3) {
          if (room(pos) < 8) return fail(PlistErrorKind::Malformed, "real past the end");
          return Value(to_double(read_be(p(), 8)));
        }
        return fail(PlistErrorKind::Malformed, "bad real size");
      }
      case 0x3: {
        if (auto r = spend(0); !r) return support::unexpected(std::move(r).error());
        // Only the 8-byte double form of a date is accepted.
        if (marker != 0x33) return fail(PlistErrorKind::Malformed, "bad date marker");
        if (room(pos) < 8) return fail(PlistErrorKind::Malformed, "date past the end");
        return Value(Date{to_double(read_be(p(), 8))});
      }
      case 0x4: {  // data
        auto n = length(marker, pos);
        if (!n) return support::unexpected(std::move(n).error());
        if (*n > room(pos)) return fail(PlistErrorKind::Malformed, "data past the end");
        // Bytes are charged before copying, so an oversized copy is refused before any allocation.
        if (auto r = spend(*n); !r) return support::unexpected(std::move(r).error());
        return Value(Bytes(p(), p() + *n));
      }
      case 0x5: {  // ASCII string
        auto n = length(marker, pos);
        if (!n) return support::unexpected(std::move(n).error());
        if (*n > room(pos)) return fail(PlistErrorKind::Malformed, "string past the end");
        if (auto r = spend(*n); !r) return support::unexpected(std::move(r).error());
        std::string s(reinterpret_cast<const char*>(p()), static_cast<std::size_t>(*n));
        for (unsigned char c : s) {
          if (c >= 0x80) return fail(PlistErrorKind::Malformed, "non-ASCII byte in ASCII string");
        }
        return Value(std::move(s));
      }
      case 0x6: {  // UTF-16BE string, length in code units
        auto n = length(marker, pos);
        if (!n) return support::unexpected(std::move(n).error());
        if (*n > room(pos) / 2) return fail(PlistErrorKind::Malformed, "string past the end");
        // 3n matches the bound measure() used for UTF-16 strings.
        if (auto r = spend(*n * 3); !r) return support::unexpected(std::move(r).error());
        auto s = utf16_to_utf8(p(), static_cast<std::size_t>(*n));
        if (!s) return fail(PlistErrorKind::Malformed, "bad UTF-16 string");
        return Value(std::move(*s));
      }
      case 0x8: {  // UID of low+1 bytes
        if (auto r = spend(0); !r) return support::unexpected(std::move(r).error());
        const std::size_t n = low + 1u;
        // Low nibbles 8 to 15 would ask for 9 to 16 bytes, which do not fit a 64-bit UID.
        if (n > 8) return fail(PlistErrorKind::Malformed, "UID wider than 64 bits");
        if (room(pos) < n) return fail(PlistErrorKind::Malformed, "UID past the end");
        return Value(Uid{read_be(p(), n)});
      }
      case 0xA:
      case 0xD: {
        const bool is_dict = (marker >> 4) == 0xD;
        auto n = length(marker, pos);
        if (!n) return support::unexpected(std::move(n).error());
        const std::uint64_t per = is_dict ? 2u * ref_size_ : ref_size_;
        if (*n > room(pos) / per) {
          return fail(PlistErrorKind::Malformed, "container references past the end");
        }
        if (depth > kMaxDepth) {
          return fail(PlistErrorKind::TooDeep,
                      "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        if (in_progress_[static_cast<std::size_t>(ref)]) {
          return fail(PlistErrorKind::LimitExceeded,
                      "cyclic reference to object " + std::to_string(ref));
        }
        // The container is charged as one value before its children, matching measure(), which
        // counts itself plus its children.
        if (auto r = spend(0); !r) return support::unexpected(std::move(r).error());
        // Set only around the child build and cleared on every return from it, so a later sibling
        // may still reference the same object.
        in_progress_[static_cast<std::size_t>(ref)] = true;
        auto result = is_dict ? dictionary(pos, static_cast<std::size_t>(*n), depth)
                              : array(pos, static_cast<std::size_t>(*n), depth);
        in_progress_[static_cast<std::size_t>(ref)] = false;
        return result;
      }
      default: return fail(PlistErrorKind::Malformed, "unsupported object marker " + hex(marker));
    }
  }

  Result<Value> array(std::uint64_t pos, std::size_t n, std::size_t depth) {
    Array out;
    // n was checked against room() / per above, so the reservation is bounded by the input size.
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto ref = ref_at(pos + i * ref_size_);
      if (!ref) return support::unexpected(std::move(ref).error());
      auto v = object(*ref, depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }

  Result<Value> dictionary(std::uint64_t pos, std::size_t n, std::size_t depth) {
    Dictionary out;
    out.reserve(n);
    std::unordered_set<std::string> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto key_ref = ref_at(pos + i * ref_size_);
      if (!key_ref) return support::unexpected(std::move(key_ref).error());
      // Value refs start n ref slots after the key refs.
      auto value_ref = ref_at(pos + (n + i) * ref_size_);
      if (!value_ref) return support::unexpected(std::move(value_ref).error());
      auto key = object(*key_ref, depth + 1);
      if (!key) return key;
      // The key Value is a local temporary, so its string can be moved into the dictionary after
      // the duplicate check.
      std::string* key_text = const_cast<std::string*>(key->as_string());
      if (!key_text) {
        return fail(PlistErrorKind::Malformed,
                    "dictionary key is " + std::string(type_name(key->type())) + ", not String");
      }
      // seen keeps copies of the keys, so moving the key text out later does not affect it.
      if (!seen.insert(*key_text).second) {
        return fail(PlistErrorKind::DuplicateKey, "duplicate key \"" + *key_text + "\"");
      }
      auto value = object(*value_ref, depth + 1);
      if (!value) return value;
      out.append_unchecked(std::move(*key_text), std::move(*value));
    }
    return Value(std::move(out));
  }

  static double to_double(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }

  // Returns nullopt on a lone surrogate; the reservation assumes one UTF-8 byte per unit and may
  // grow.
  static std::optional<std::string> utf16_to_utf8(const std::uint8_t* p, std::size_t units) {
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
      char32_t u = static_cast<char32_t>((p[2 * i] << 8) | p[2 * i + 1]);
      // A high surrogate must be followed by a low surrogate: D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600, and i skips the second unit.
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 1 >= units) return std::nullopt;
        const char32_t lo = static_cast<char32_t>((p[2 * i + 2] << 8) | p[2 * i + 3]);
        if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return std::nullopt;
      }
      internal::append_utf8(out, u);
    }
    return out;
  }

  // Formats a byte for error messages, so 0x7C gives "0x7c".
  static std::string hex(std::uint8_t b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return std::string("0x") + kDigits[b >> 4] + kDigits[b & 15];
  }

  std::span<const std::uint8_t> data_;
  // Both sizes come from the trailer and are checked to be 1..8 before any use.
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t table_ = 0;
  std::uint64_t objects_end_ = 0;
  std::vector<bool> in_progress_;
  std::vector<Size> measured_;
  // Counts values built by object(), checked by spend() against kMaxValues.
  std::size_t values_ = 0;
  // Starts at 16 MiB plus the input size and only shrinks as object() copies strings and data.
  std::uint64_t copy_budget_ = 0;
};

}  // namespace

// A new reader per call, so no state carries over between documents.
Result<Value> read_binary(std::span<const std::uint8_t> bytes) { return BinaryReader(bytes).run(); }

}  // namespace mobrix::plist
