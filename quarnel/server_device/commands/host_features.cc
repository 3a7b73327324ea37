/*
 * Translates between the comma-separated feature list an ADB server returns and HostFeature
 * values. Names are matched exactly, byte for byte, and parse_host_features keeps the recognised
 * ones in order while logging each unknown piece with its bytes in debug form.
 */
#include "quarnel/server/host_feature.h"

#include <string>

#include "utils/log.h"

namespace quarnel {

namespace {

// A byte list in debug form: "[115, 116]".
std::string byte_list(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

}  // namespace

const char* host_feature_text(HostFeature feature) {
  // Only two features exist here, so anything other than ShellV2 is given the text "cmd".
  return feature == HostFeature::ShellV2 ? "shell_v2" : "cmd";
}

std::optional<HostFeature> parse_host_feature(std::span<const uint8_t> name) {
  std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
  if (text == "shell_v2") return HostFeature::ShellV2;
  if (text == "cmd") return HostFeature::Cmd;
  return std::nullopt;
}

std::vector<HostFeature> parse_host_features(std::span<const uint8_t> reply) {
  static const auto log = logger("Quarnel::server_device::commands::host_features");
  std::vector<HostFeature> features;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < reply.size() && reply[end] != ',') ++end;
    auto piece = reply.subspan(start, end - start);
    if (auto feature = parse_host_feature(piece))
      features.push_back(*feature);
    else
      log->warn("cannot create new feature: {}", "unknown feature " + byte_list(piece));
    // The loop runs at least once, so an empty reply gives one empty piece that is logged as
    // unknown, and so does a trailing comma; "shell_v2,cmd" gives ShellV2 then Cmd.
    if (end == reply.size()) break;
    start = end + 1;
  }
  return features;
}

}  // namespace quarnel
