// Value, Dictionary and error basics; renderings for logs.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "mobrix/plist.h"
#include "support/quote.h"

namespace mobrix::plist {

std::string_view kind_name(PlistErrorKind kind) {
  switch (kind) {
    case PlistErrorKind::Malformed: return "Malformed";
    case PlistErrorKind::DuplicateKey: return "DuplicateKey";
    case PlistErrorKind::TrailingData: return "TrailingData";
    case PlistErrorKind::ForbiddenEntity: return "ForbiddenEntity";
    case PlistErrorKind::TooDeep: return "TooDeep";
    case PlistErrorKind::LimitExceeded: return "LimitExceeded";
    case PlistErrorKind::WrongRootType: return "WrongRootType";
    case PlistErrorKind::Unwritable: return "Unwritable";
  }
  // Reached only for a value outside the listed enumerators, since every case returns.
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, PlistErrorKind kind) { return out << kind_name(kind); }

std::string PlistError::to_string() const {
  std::string out(kind_name(kind));
  out += ": ";
  out += text;
  return out;
}

std::ostream& operator<<(std::ostream& out, const PlistError& error) {
  return out << error.to_string();
}

std::string Integer::to_string() const {
  // bits_ holds the raw 64 bits, and negative_ decides whether they are read as signed or
  // unsigned, so -1 prints with its minus sign and 2^64-1 prints in full.
  if (negative_) return std::to_string(static_cast<std::int64_t>(bits_));
  return std::to_string(bits_);
}

std::string_view type_name(Type type) {
  switch (type) {
    case Type::Dictionary: return "Dictionary";
    case Type::Array: return "Array";
    case Type::String: return "String";
    case Type::Integer: return "Integer";
    case Type::Real: return "Real";
    case Type::Boolean: return "Boolean";
    case Type::Date: return "Date";
    case Type::Data: return "Data";
    case Type::Uid: return "Uid";
  }
  return "Unknown";
}

// ---------------------------------------------------------------------------------------------
// Dictionary

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  // Entries go through insert, so a key repeated in the list keeps its first position and takes
  // the last value given for it.
  entries_.reserve(entries.size());
  for (const auto& entry : entries) insert(entry.first, entry.second);
}

// Lookup is a linear scan. A present key has its value replaced in place and keeps its position; a
// new key is appended. Iteration therefore follows first-insertion order.
Value& Dictionary::insert(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return entries_.back().second;
}

// Removes the first match only, which is the only one while keys stay unique; later entries shift
// down and keep their order.
bool Dictionary::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

const Value* Dictionary::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Value* Dictionary::find(std::string_view key) {
  for (auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

// Each find_* helper gives null or nullopt both when the key is absent and when the value has
// another type, so callers cannot tell the two cases apart.
const std::string* Dictionary::find_string(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_string() : nullptr;
}
const Dictionary* Dictionary::find_dictionary(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_dictionary() : nullptr;
}
const Array* Dictionary::find_array(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_array() : nullptr;
}
const Bytes* Dictionary::find_data(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_data() : nullptr;
}
std::optional<Integer> Dictionary::find_integer(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_integer() : std::nullopt;
}
std::optional<std::uint64_t> Dictionary::find_unsigned(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_unsigned() : std::nullopt;
}
std::optional<std::int64_t> Dictionary::find_signed(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_signed() : std::nullopt;
}
std::optional<double> Dictionary::find_real(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_real() : std::nullopt;
}
std::optional<bool> Dictionary::find_bool(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_bool() : std::nullopt;
}

// Entries are compared in order, so two dictionaries holding the same pairs in different orders
// are unequal.
bool Dictionary::operator==(const Dictionary& other) const { return entries_ == other.entries_; }

// Skips the duplicate search that insert does, so it costs constant time. The caller must already
// know the key is new, as the XML reader does through its per-dictionary key set.
void Dictionary::append_unchecked(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

// ---------------------------------------------------------------------------------------------
// Value

std::optional<Integer> Value::as_integer() const {
  if (const auto* i = std::get_if<Integer>(&v_)) return *i;
  return std::nullopt;
}
std::optional<std::int64_t> Value::as_signed() const {
  // Range handling is left to Integer; any non-Integer value yields nullopt.
  if (const auto* i = std::get_if<Integer>(&v_)) return i->as_signed();
  return std::nullopt;
}
std::optional<std::uint64_t> Value::as_unsigned() const {
  if (const auto* i = std::get_if<Integer>(&v_)) return i->as_unsigned();
  return std::nullopt;
}
std::optional<double> Value::as_real() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}
std::optional<bool> Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}
std::optional<Date> Value::as_date() const {
  if (const auto* d = std::get_if<Date>(&v_)) return *d;
  return std::nullopt;
}
std::optional<Uid> Value::as_uid() const {
  if (const auto* u = std::get_if<Uid>(&v_)) return *u;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Renderings

namespace {

void quote(std::string& out, std::string_view text) { out += support::debug_quoted(text); }

std::string real_text(double d) {
  char buf[64];
  // %.17g gives enough significant digits for any double to read back as the same value.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// indent < 0: one line.
void render(std::string& out, const Value& value, int indent) {
  // A negative indent means one line with ", " between items. Zero or more means one item per
  // line, indented two spaces per level.
  const bool multi = indent >= 0;
  auto newline = [&](int level) {
    if (!multi) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    case Type::Dictionary: {
      const Dictionary& d = *value.as_dictionary();
      out += "Dictionary{";
      bool first = true;
      for (const auto& [key, v] : d) {
        // The separator goes before every item after the first, so no trailing comma appears.
        if (!first) out += multi ? "," : ", ";
        first = false;
        newline(indent + 1);
        quote(out, key);
        out += ": ";
        // In one-line mode the child also gets -1, so the whole subtree stays on one line.
        render(out, v, multi ? indent + 1 : -1);
      }
      // Empty containers close right after the opening bracket, giving Dictionary{} or Array[]
      // with no line break.
      if (!d.empty()) newline(indent);
      out += '}';
      break;
    }
    case Type::Array: {
      const Array& a = *value.as_array();
      out += "Array[";
      bool first = true;
      for (const auto& v : a) {
        if (!first) out += multi ? "," : ", ";
        first = false;
        newline(indent + 1);
        render(out, v, multi ? indent + 1 : -1);
      }
      if (!a.empty()) newline(indent);
      out += ']';
      break;
    }
    case Type::String:
      out += "String(";
      quote(out, *value.as_string());
      out += ')';
      break;
    case Type::Integer: out += "Integer(" + value.as_integer()->to_string() + ")"; break;
    case Type::Real: out += "Real(" + real_text(*value.as_real()) + ")"; break;
    case Type::Boolean: out += *value.as_bool() ? "Boolean(true)" : "Boolean(false)"; break;
    case Type::Date:
      // The stored offset prints as a real, with no conversion to a calendar date.
      out += "Date(" + real_text(value.as_date()->seconds_since_2001) + " s since 2001)";
      break;
    // Data shows only its byte count, which keeps large blobs out of logs.
    case Type::Data: out += "Data(" + std::to_string(value.as_data()->size()) + " bytes)"; break;
    case Type::Uid: out += "Uid(" + std::to_string(value.as_uid()->value) + ")"; break;
  }
}

}  // namespace

std::string debug_string(const Value& value) {
  std::string out;
  render(out, value, -1);
  return out;
}

// A one-entry Dictionary holding Integer 1 comes out here as three lines: the opening, the entry
// indented two spaces, and the closing brace. debug_string puts the same thing on one line.
std::string pretty_string(const Value& value) {
  std::string out;
  render(out, value, 0);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
  return out << debug_string(value);
}

}  // namespace mobrix::plist
