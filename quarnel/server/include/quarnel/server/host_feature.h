// Features a server reports for a phone (reply of "host:features"), as far as we use them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarnel {

enum class HostFeature { ShellV2, Cmd };

const char* host_feature_text(HostFeature feature);  // "shell_v2", "cmd"

// Exactly "shell_v2" or "cmd" (case matters); nothing for any other name.
std::optional<HostFeature> parse_host_feature(std::span<const uint8_t> name);

// Splits the reply at ",", keeps the known names in reply order (duplicates too) and logs a
// warning for each other piece. Never fails.
std::vector<HostFeature> parse_host_features(std::span<const uint8_t> reply);

}  // namespace quarnel
