#include "phones/records.h"

#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>
#include <span>

#include "support/base64.h"

namespace sweepio {
namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// True when the JSON writer would copy the text unchanged: printable ASCII without quote or
// backslash. Folded without an early exit so the compiler can scan many bytes at a time.
bool is_plain_json_text(std::string_view text) {
  unsigned bad = 0;
  for (unsigned char c : text) bad |= (c < 0x20) | (c == '"') | (c == '\\') | (c >= 0x80);
  return bad == 0;
}

// Appends the text as a JSON string value, byte for byte what the JSON writer gives: plain
// text in one piece, anything else (escapes, UTF-8, bytes to replace) through the writer.
void append_string(std::string& out, std::string_view text) {
  if (is_plain_json_text(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
  } else {
    out += dump(Json(std::string(text)));
  }
}

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

void append_json(std::string& out, const Phone& p) {
  out += "{\"udid\":";
  append_string(out, p.udid);
  out += ",\"name\":";
  append_string(out, p.name);
  out += ",\"os\":";
  append_string(out, p.os);
  out += ",\"platform\":";
  append_string(out, p.platform);
  out += ",\"note\":";
  if (p.note)
    append_string(out, *p.note);
  else
    out += "null";
  out.push_back('}');
}

void append_json(std::string& out, const PhoneApp& a) {
  out += "{\"bundle_id\":";
  append_string(out, a.bundle_id);
  out += ",\"name\":";
  append_string(out, a.name);
  out += ",\"version\":";
  append_string(out, a.version);
  out += ",\"app_bytes\":";
  append_number(out, a.app_bytes);
  out += ",\"data_bytes\":";
  append_number(out, a.data_bytes);
  out.push_back('}');
}

size_t json_size_hint(const Phone& p) {
  return 64 + p.udid.size() + p.name.size() + p.os.size() + p.platform.size() +
         (p.note ? p.note->size() : 0);
}
size_t json_size_hint(const PhoneApp& a) {
  return 112 + a.bundle_id.size() + a.name.size() + a.version.size();
}

template <class T>
support::expected<std::string, std::string> serialize_list(const std::vector<T>& items) {
  try {
    size_t size = 2;
    for (const auto& item : items) size += json_size_hint(item);
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out.push_back(',');
      append_json(out, items[i]);
    }
    out.push_back(']');
    return out;
  } catch (const std::exception& e) {
    return support::unexpected(std::string(e.what()));
  }
}

constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";

size_t base64_size(size_t bytes) { return 4 * ((bytes + 2) / 3); }

void append_base64(std::string& out, std::string_view bytes) {
  support::base64_encode_to(
      out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

support::expected<std::string, std::string> serialize_phones(std::vector<Phone> phones) {
  return serialize_list(phones);
}

support::expected<std::string, std::string> serialize_apps(std::vector<PhoneApp> apps) {
  return serialize_list(apps);
}

std::string icon_event_json(const IconEvent& e) {
  std::string out;
  out.reserve(48 + e.udid.size() + e.bundle_id.size() + e.data.size());
  out += "{\"udid\":";
  append_string(out, e.udid);
  out += ",\"bundle_id\":";
  append_string(out, e.bundle_id);
  out += ",\"data\":";
  append_string(out, e.data);
  out.push_back('}');
  return out;
}

std::string png_icon_event_json(std::string_view udid, std::string_view bundle_id,
                                std::string_view png) {
  // The event is written in one buffer sized up front; base64 needs no JSON escaping, so the
  // encoder writes straight into it.
  std::string out;
  out.reserve(64 + udid.size() + bundle_id.size() + kPngDataPrefix.size() +
              base64_size(png.size()));
  out += "{\"udid\":";
  append_string(out, udid);
  out += ",\"bundle_id\":";
  append_string(out, bundle_id);
  out += ",\"data\":\"";
  out += kPngDataPrefix;
  append_base64(out, png);
  out += "\"}";
  return out;
}

std::string png_data_url(std::string_view png) {
  std::string out;
  out.reserve(kPngDataPrefix.size() + base64_size(png.size()));
  out += kPngDataPrefix;
  append_base64(out, png);
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string(out, text);
  return out;
}

bool is_android_udid(std::string_view udid) { return udid.substr(0, 4) == "adb:"; }

}  // namespace sweepio
