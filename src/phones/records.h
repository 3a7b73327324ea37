// The records that cross from the core to the front end, and their JSON form.
//
// JSON is compact, keys in field order, an absent note written as null, byte counts as plain
// unsigned 64-bit numbers. Text that is not UTF-8 is written with U+FFFD in place of the bad
// bytes rather than failing the whole answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.h"

namespace sweepio {

// The USB-debugging note shown for an Android phone that has not allowed this computer yet.
inline constexpr std::string_view kUsbDebuggingNote =
    "Unlock the phone and tap Allow on \xE2\x80\x9C"
    "Allow USB debugging?\xE2\x80\x9D";

struct Phone {
  std::string udid;
  std::string name;
  std::string os;
  std::string platform;  // "ios" or "android"
  std::optional<std::string> note;
  bool operator==(const Phone&) const = default;
};

struct PhoneApp {
  std::string bundle_id;
  std::string name;
  std::string version;
  std::uint64_t app_bytes = 0;
  std::uint64_t data_bytes = 0;
  bool operator==(const PhoneApp&) const = default;
};

struct IconEvent {
  std::string udid;
  std::string bundle_id;
  std::string data;  // "data:image/png;base64," + base64 of the PNG bytes
};

// The JSON array text of the list, or the JSON writer's message.
support::expected<std::string, std::string> serialize_phones(std::vector<Phone> phones);
support::expected<std::string, std::string> serialize_apps(std::vector<PhoneApp> apps);
std::string icon_event_json(const IconEvent& event);
// The same event text written straight from the PNG bytes, with no data URL in between.
std::string png_icon_event_json(std::string_view udid, std::string_view bundle_id,
                                std::string_view png);

// "data:image/png;base64," followed by the bytes in standard padded base64.
std::string png_data_url(std::string_view png);

// A text as a JSON string value (used for error answers).
std::string json_string(std::string_view text);

// True when the udid names an Android phone: its first four bytes are "adb:".
bool is_android_udid(std::string_view udid);

}  // namespace sweepio
