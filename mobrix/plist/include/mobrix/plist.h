// Property lists as iOS devices and usbmuxd speak them: one value type, a strict reader for
// the XML and binary ("bplist00") forms, and an XML writer with Apple's layout.
//
// Contract in short:
// - `Value` is a plain value type (copyable, movable, comparable with ==). It owns everything
//   it holds; nothing refers back into the bytes it was read from.
// - `Dictionary` keeps its keys in insertion order; the XML writer writes them in that order.
//   A key appears at most once.
// - `Integer` holds any whole number from -2^63 to 2^64-1 without losing its sign:
//   `as_signed()` / `as_unsigned()` give nullopt when the number does not fit.
// - Readers never throw and never trust a length: every malformed, truncated, oversized,
//   cyclic or too deep input gives a `PlistError`. Duplicate dictionary keys, anything but
//   white space, comments or processing instructions after the root, entity declarations,
//   DOCTYPE internal subsets and undefined entities are errors. No allocation is sized by a
//   length the input claims before that length is checked against the input.
// - All functions are pure and thread-safe (no shared state).
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/expected.h"

namespace mobrix::plist {

// ---------------------------------------------------------------------------------------------
// Errors

enum class PlistErrorKind {
  Malformed,        // not a property list: bad XML, unknown element, bad number/date/base64,
                    // broken binary structure (trailer, offsets, references, object markers)
  DuplicateKey,     // a dictionary key given twice
  TrailingData,     // an element or text after the XML root element
  ForbiddenEntity,  // DOCTYPE internal subset, entity declaration, undefined entity reference
  TooDeep,          // nesting deeper than kMaxDepth
  LimitExceeded,    // too many objects, a cyclic reference, or a read that would expand too far
  WrongRootType,    // read_dictionary(): the root is not a dictionary
  Unwritable,       // write_xml(): a value XML cannot carry (invalid UTF-8, control characters,
                    // a date outside years 1..9999) or nesting deeper than kMaxDepth
};

// "Malformed", "DuplicateKey", ... (the enumerator's name).
std::string_view kind_name(PlistErrorKind kind);
std::ostream& operator<<(std::ostream& out, PlistErrorKind kind);

struct PlistError {
  PlistErrorKind kind = PlistErrorKind::Malformed;
  std::string text;  // English detail, e.g. `duplicate key "Status" at line 7`

  // One line: "<KindName>: <text>".
  std::string to_string() const;
  bool operator==(const PlistError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PlistError& error);

template <class T>
using Result = support::expected<T, PlistError>;

// Deepest nesting of dictionaries and arrays a reader accepts (the root counts as depth 1).
inline constexpr std::size_t kMaxDepth = 256;
// Most values a single read may produce, in either form (dictionary keys count as values).
// A binary plist can refer to one object many times; the reader copies each reference, and
// this bounds the expansion (checked before anything is built), as it bounds the binary
// trailer's object count. Strings and data copied this way are bounded too (16 MiB beyond
// the input's size).
inline constexpr std::size_t kMaxValues = std::size_t{1} << 18;

// ---------------------------------------------------------------------------------------------
// Scalar types

// A whole number in -2^63 .. 2^64-1. Stored as a sign flag plus 64 bits: when negative, the
// bits are the two's complement int64; otherwise they are the uint64 value. Zero is never
// negative, so == compares numbers.
class Integer {
 public:
  constexpr Integer() = default;
  // Any built-in integer type except bool and the character types: Integer(5), Integer(-1),
  // Integer(uint64_t{...}).
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
             !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
  constexpr Integer(T v)  // NOLINT(google-explicit-constructor): numbers read as numbers
      : negative_(std::is_signed_v<T> && v < 0),
        bits_(static_cast<std::uint64_t>(
            static_cast<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>(v))) {
  }

  constexpr bool is_negative() const { return negative_; }
  // The value as int64 when it lies in -2^63 .. 2^63-1, else nullopt.
  constexpr std::optional<std::int64_t> as_signed() const {
    if (!negative_ && bits_ > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(bits_);
  }
  // The value as uint64 when it lies in 0 .. 2^64-1, else nullopt.
  constexpr std::optional<std::uint64_t> as_unsigned() const {
    if (negative_) return std::nullopt;
    return bits_;
  }
  // The raw 64 bits (two's complement when negative). Mostly for codecs.
  constexpr std::uint64_t bits() const { return bits_; }
  // Decimal text, e.g. "-3", "18446744073709551615".
  std::string to_string() const;

  constexpr bool operator==(const Integer&) const = default;
  // Numeric order.
  constexpr std::strong_ordering operator<=>(const Integer& other) const {
    if (negative_ != other.negative_) {
      return negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (negative_) {
      return static_cast<std::int64_t>(bits_) <=> static_cast<std::int64_t>(other.bits_);
    }
    return bits_ <=> other.bits_;
  }

 private:
  bool negative_ = false;
  std::uint64_t bits_ = 0;
};

// A point in time, as both plist forms keep it: seconds since 2001-01-01T00:00:00Z (Apple's
// reference date), possibly fractional (binary form). XML carries whole seconds only; the
// writer rounds toward negative infinity.
struct Date {
  double seconds_since_2001 = 0;

  static constexpr double kUnixOffset = 978307200.0;  // 2001-01-01 in Unix seconds
  static constexpr Date from_unix_seconds(double unix_seconds) {
    return Date{unix_seconds - kUnixOffset};
  }
  constexpr double unix_seconds() const { return seconds_since_2001 + kUnixOffset; }
  bool operator==(const Date&) const = default;
};

// A binary-plist UID (keyed-archiver object reference). The XML writer writes it as Apple
// does: <dict><key>CF$UID</key><integer>N</integer></dict>; reading that XML back gives the
// dictionary, not a Uid.
struct Uid {
  std::uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

using Bytes = std::vector<std::uint8_t>;

class Value;
// Beware brace initialisation: Array{inner} with inner an Array copies inner (it does not nest
// it); write Array{Value(inner)} for a one-element array holding an array.
using Array = std::vector<Value>;

// ---------------------------------------------------------------------------------------------
// Dictionary: keys in insertion order, each at most once. Lookups are linear (replies hold a
// few dozen keys); the readers detect duplicates without quadratic cost.

class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  Dictionary() = default;
  // {{"Label", "sweepio"}, {"Request", "GetValue"}}: entries in the order given; a repeated
  // key replaces the earlier value in its first position (as insert does).
  Dictionary(std::initializer_list<Entry> entries);

  // Adds key -> value at the end, or replaces the value of an existing key in place (its
  // position unchanged). Returns the stored value. Chainable building: d.insert(...).
  Value& insert(std::string key, Value value);
  // Removes the key; false when absent. Later keys keep their relative order.
  bool erase(std::string_view key);

  // The value for key, or nullptr. Pointers stay valid until the dictionary is changed.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Typed lookups: nullptr / nullopt when the key is absent OR holds another type.
  const std::string* find_string(std::string_view key) const;
  const Dictionary* find_dictionary(std::string_view key) const;
  const Array* find_array(std::string_view key) const;
  const Bytes* find_data(std::string_view key) const;
  std::optional<Integer> find_integer(std::string_view key) const;
  // nullopt also when the integer does not fit: find_unsigned("DeviceID") of -1 is nullopt.
  std::optional<std::uint64_t> find_unsigned(std::string_view key) const;
  std::optional<std::int64_t> find_signed(std::string_view key) const;
  std::optional<double> find_real(std::string_view key) const;
  std::optional<bool> find_bool(std::string_view key) const;

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const std::vector<Entry>& entries() const { return entries_; }

  // Equal when the same keys map to equal values in the same order.
  bool operator==(const Dictionary& other) const;

  // For readers that have already ruled out duplicates: appends without searching.
  void append_unchecked(std::string key, Value value);
  void reserve(std::size_t n);

 private:
  std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------------------------
// Value

enum class Type { Dictionary, Array, String, Integer, Real, Boolean, Date, Data, Uid };

// "Dictionary", "Array", "String", ...
std::string_view type_name(Type type);

class Value {
 public:
  // A default Value is the empty string.
  Value() = default;
  Value(Dictionary v) : v_(std::move(v)) {}          // NOLINT
  Value(Array v) : v_(std::move(v)) {}               // NOLINT
  Value(std::string v) : v_(std::move(v)) {}         // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}       // NOLINT
  Value(Integer v) : v_(v) {}                        // NOLINT
  template <std::integral T>
    requires std::constructible_from<Integer, T>
  Value(T v) : v_(Integer(v)) {}        // NOLINT
  Value(bool v) : v_(v) {}              // NOLINT
  Value(double v) : v_(v) {}            // NOLINT
  Value(Date v) : v_(v) {}              // NOLINT
  Value(Bytes v) : v_(std::move(v)) {}  // NOLINT
  Value(Uid v) : v_(v) {}               // NOLINT

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_dictionary() const { return type() == Type::Dictionary; }
  bool is_array() const { return type() == Type::Array; }
  bool is_string() const { return type() == Type::String; }
  bool is_integer() const { return type() == Type::Integer; }
  bool is_real() const { return type() == Type::Real; }
  bool is_bool() const { return type() == Type::Boolean; }
  bool is_date() const { return type() == Type::Date; }
  bool is_data() const { return type() == Type::Data; }
  bool is_uid() const { return type() == Type::Uid; }

  // Pointer to the held object when of that type, else nullptr. No conversions.
  const Dictionary* as_dictionary() const { return std::get_if<Dictionary>(&v_); }
  Dictionary* as_dictionary() { return std::get_if<Dictionary>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Bytes* as_data() const { return std::get_if<Bytes>(&v_); }

  // Copies of scalars; nullopt when of another type. as_signed/as_unsigned also give nullopt
  // when the integer does not fit the target range. No conversions between types (a real is
  // never an integer, a string never a number).
  std::optional<Integer> as_integer() const;
  std::optional<std::int64_t> as_signed() const;
  std::optional<std::uint64_t> as_unsigned() const;
  std::optional<double> as_real() const;
  std::optional<bool> as_bool() const;
  std::optional<Date> as_date() const;
  std::optional<Uid> as_uid() const;

  // Deep equality; reals compare as doubles (NaN != NaN).
  bool operator==(const Value& other) const = default;

 private:
  // Order matches enum class Type.
  std::variant<Dictionary, Array, std::string, Integer, double, bool, Date, Bytes, Uid> v_{
      std::in_place_index<2>};
};

// Defined here because they need Value complete.
inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline Dictionary::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline Dictionary::const_iterator Dictionary::end() const { return entries_.end(); }
inline Dictionary::iterator Dictionary::begin() { return entries_.begin(); }
inline Dictionary::iterator Dictionary::end() { return entries_.end(); }
inline void Dictionary::reserve(std::size_t n) { entries_.reserve(n); }

// ---------------------------------------------------------------------------------------------
// Reading

// Reads either form: input beginning with the eight bytes "bplist00" is binary, anything else
// XML. Empty input is Malformed.
Result<Value> read(std::span<const std::uint8_t> bytes);
Result<Value> read(std::string_view bytes);
// Same, and the root must be a dictionary (else WrongRootType). What usbmuxd and device
// service replies need.
Result<Dictionary> read_dictionary(std::span<const std::uint8_t> bytes);
Result<Dictionary> read_dictionary(std::string_view bytes);

// XML form (UTF-8, or another encoding the XML declaration names and expat knows). The root
// element is <plist> holding exactly one value, or a bare value element.
// Integers: decimal or "0x" hexadecimal, optional sign. Reals: decimal, "inf"/"infinity",
// "nan" with optional sign. Dates: YYYY-MM-DDTHH:MM:SSZ. Data: base64, white space ignored.
Result<Value> read_xml(std::string_view text);
// Binary form "bplist00". Integers of 1/2/4/8 bytes (8 bytes signed) and 16 bytes (values
// 2^63..2^64-1); ASCII and UTF-16BE strings (given back as UTF-8).
Result<Value> read_binary(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------------
// Writing

// The XML form exactly as Apple's and Python's writers lay it out:
//   <?xml version="1.0" encoding="UTF-8"?>\n
//   <!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN"
//   "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n <plist version="1.0">\n <dict>\n
//   \t<key>Request</key>\n
//   \t<string>GetValue</string>\n
//   </dict>\n
//   </plist>\n
// One tab per nesting level (the root value is not indented), keys in insertion order, &<>
// escaped, empty containers as <dict/> and <array/>, booleans as <true/>/<false/>, integers
// in decimal, dates as YYYY-MM-DDTHH:MM:SSZ, data as base64 lines at the data element's
// indentation, reals as Python's repr() writes them. Fails with Unwritable for text that is
// not valid UTF-8 or holds characters XML 1.0 cannot carry (C0 controls but tab, LF and CR;
// U+FFFE, U+FFFF), for dates outside years 1..9999 and for nesting deeper than kMaxDepth.
// A carriage return is written as &#13; so that it reads back unchanged.
Result<std::string> write_xml(const Value& value);
// The same for a dictionary root, without copying it into a Value first.
Result<std::string> write_xml(const Dictionary& dictionary);

// ---------------------------------------------------------------------------------------------
// Rendering for logs

// One line, e.g. Boolean(true), Integer(-3), String("x"), Data(16 bytes),
// Dictionary{"A": Integer(1), ...}. Data contents are never shown (they may be keys).
std::string debug_string(const Value& value);
// Indented multi-line form of the same, for debug log records.
std::string pretty_string(const Value& value);

std::ostream& operator<<(std::ostream& out, const Value& value);  // debug_string

}  // namespace mobrix::plist
