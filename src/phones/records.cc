#include "phones/records.h"

#include <openssl/evp.h>

#include <exception>
#include <nlohmann/json.hpp>

namespace sweepio {
namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json to_json(const Phone& p) {
  Json j = Json::object();
  j["udid"] = p.udid;
  j["name"] = p.name;
  j["os"] = p.os;
  j["platform"] = p.platform;
  j["note"] = p.note ? Json(*p.note) : Json(nullptr);
  return j;
}

Json to_json(const PhoneApp& a) {
  Json j = Json::object();
  j["bundle_id"] = a.bundle_id;
  j["name"] = a.name;
  j["version"] = a.version;
  j["app_bytes"] = a.app_bytes;
  j["data_bytes"] = a.data_bytes;
  return j;
}

template <class T>
support::expected<std::string, std::string> serialize_list(const std::vector<T>& items) {
  try {
    std::string out;
    out.reserve(128);
    out.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out.push_back(',');
      out += dump(to_json(items[i]));
    }
    out.push_back(']');
    return out;
  } catch (const std::exception& e) {
    return support::unexpected(std::string(e.what()));
  }
}

}  // namespace

support::expected<std::string, std::string> serialize_phones(std::vector<Phone> phones) {
  return serialize_list(phones);
}

support::expected<std::string, std::string> serialize_apps(std::vector<PhoneApp> apps) {
  return serialize_list(apps);
}

std::string icon_event_json(const IconEvent& e) {
  Json j = Json::object();
  j["udid"] = e.udid;
  j["bundle_id"] = e.bundle_id;
  j["data"] = e.data;
  return dump(j);
}

std::string png_data_url(std::string_view png) {
  static constexpr std::string_view kPrefix = "data:image/png;base64,";
  std::string out(kPrefix);
  size_t encoded = 4 * ((png.size() + 2) / 3);
  out.resize(kPrefix.size() + encoded + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + kPrefix.size()),
                          reinterpret_cast<const unsigned char*>(png.data()),
                          static_cast<int>(png.size()));
  out.resize(kPrefix.size() + static_cast<size_t>(n));
  return out;
}

std::string json_string(std::string_view text) { return dump(Json(std::string(text))); }

bool is_android_udid(std::string_view udid) { return udid.substr(0, 4) == "adb:"; }

}  // namespace sweepio
