// Store links: which links the core opens outside the window, and opening them.
#pragma once

#include <string>
#include <string_view>

#include "support/expected.h"

namespace sweepio {

inline constexpr std::string_view kAppStorePrefix = "https://apps.apple.com/";
inline constexpr std::string_view kPlayStorePrefix =
    "https://play.google.com/store/apps/details?id=";
inline constexpr std::string_view kAppleDevicesLink =
    "https://apps.microsoft.com/detail/9np83lwlpz9k";

// True for an App Store page, a Google Play details page or the one Microsoft Store page,
// every character an ASCII letter, digit or one of "-._~:/?#[]@!$&'()*+,;=%".
bool is_store_link(std::string_view url);

// Starts `program` (looked up on PATH, no shell) with the link as its one argument and reaps
// it in the background. Errors: "Not a store link", "program not found", or the system's
// message with " (os error N)".
support::expected<void, std::string> open_store(std::string_view url,
                                                const char* program = "xdg-open");

}  // namespace sweepio
