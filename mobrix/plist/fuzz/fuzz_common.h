// Shared checks of the two fuzz targets: whatever a reader accepts, the writer either refuses
// cleanly or writes XML that reads back to an equal value.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "mobrix/plist.h"

namespace mobrix::plist::fuzz {

// Values for which write-then-read is not the identity: NaN (never equal), UIDs (written as
// CF$UID dictionaries), fractional dates (XML keeps whole seconds).
inline bool exact_in_xml(const Value& v) {
  switch (v.type()) {
    case Type::Dictionary:
      for (const auto& [k, item] : *v.as_dictionary()) {
        if (!exact_in_xml(item)) return false;
      }
      return true;
    case Type::Array:
      for (const auto& item : *v.as_array()) {
        if (!exact_in_xml(item)) return false;
      }
      return true;
    case Type::Real: return !std::isnan(*v.as_real());
    case Type::Date: {
      const double s = v.as_date()->seconds_since_2001;
      return std::floor(s) == s;
    }
    case Type::Uid: return false;
    default: return true;
  }
}

// Values and string/data bytes in a value, to keep the round trip cheap: a small binary input
// can name one object many times and expand far (within the reader's limits), and writing and
// re-reading that under the sanitizers would take longer than the fuzzer's time-out.
inline void measure(const Value& v, std::size_t& values, std::size_t& bytes) {
  ++values;
  if (const auto* d = v.as_dictionary()) {
    for (const auto& [k, item] : *d) {
      bytes += k.size();
      measure(item, values, bytes);
    }
  } else if (const auto* a = v.as_array()) {
    for (const auto& item : *a) measure(item, values, bytes);
  } else if (const auto* s = v.as_string()) {
    bytes += s->size();
  } else if (const auto* b = v.as_data()) {
    bytes += b->size();
  }
}

inline void check_round_trip(const Value& value) {
  std::size_t values = 0, bytes = 0;
  measure(value, values, bytes);
  if (values > 20000 || bytes > (std::size_t{1} << 18)) return;
  auto xml = write_xml(value);
  if (!xml) return;
  auto back = read_xml(*xml);
  if (!back) {
    std::fprintf(stderr, "written XML does not read back: %s\n%s\n",
                 back.error().to_string().c_str(), xml->c_str());
    std::abort();
  }
  if (exact_in_xml(value) && !(*back == value)) {
    std::fprintf(stderr, "round trip changed the value:\n%s\n%s\n", pretty_string(value).c_str(),
                 pretty_string(*back).c_str());
    std::abort();
  }
}

}  // namespace mobrix::plist::fuzz
