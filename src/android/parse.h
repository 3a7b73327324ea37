// Pure readers and writers of the text exchanged with an Android phone's shell: package lists,
// storage reports, file-size output, getprop output, udids, and the command lines we send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "phones/records.h"
#include "quarnel/models/shell_words.h"
#include "support/expected.h"

namespace sweepio::android {

inline constexpr std::string_view kGetpropCommand =
    "getprop ro.product.marketname; getprop ro.product.model; getprop ro.build.version.release";
inline constexpr std::string_view kListPackagesCommand = "pm list packages -3 -f";
inline constexpr std::string_view kDiskstatsCommand = "dumpsys diskstats";

struct PackageEntry {
  std::string apk_path;
  std::string package;
  bool operator==(const PackageEntry&) const = default;
};

struct Sizes {
  std::uint64_t app = 0;
  std::uint64_t data = 0;
  bool operator==(const Sizes&) const = default;
};
using SizeTable = std::unordered_map<std::string, Sizes>;
using ApkSizeTable = std::unordered_map<std::string, std::uint64_t>;

// Splits at "\n", dropping a "\r" right before each "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// "package:" + APK path + "=" + package name, split at the last "=".
std::optional<PackageEntry> parse_package_line(std::string_view line);
std::vector<PackageEntry> parse_package_list(std::string_view output);

// An unsigned decimal with an optional "+"; anything else, or a value past u64, is 0.
std::uint64_t parse_size_text(std::string_view text);

std::vector<std::string> diskstats_list(std::string_view report, std::string_view label);
std::string diskstats_item(std::string_view piece);
// The data size is "App Data Sizes" alone: the storage service already counts the cache in it.
SizeTable diskstats_sizes(const std::vector<std::string>& names,
                          const std::vector<std::string>& app_sizes,
                          const std::vector<std::string>& data_sizes,
                          const std::vector<std::string>& cache_sizes);
SizeTable diskstats_table(std::string_view report);

bool is_plain_apk_path(std::string_view path);

// Single-quote shell quoting, from the bridge: the text reaches the command as one word.
using quarnel::shell_quote;
// The file-size query for the given APK paths: "stat -c '%s %n' -- " and the quoted paths.
std::string stat_command(const std::vector<std::string>& paths);
// The file-size queries for `paths`, in order, each command line within `max_bytes`. A path
// too long for any command is left out (its app keeps size 0).
std::vector<std::string> stat_commands(const std::vector<std::string>& paths, size_t max_bytes);
// Lines "<size> <path>" into the APK size table.
ApkSizeTable parse_stat_output(std::string_view output);

PhoneApp android_app(const PackageEntry& entry, const SizeTable& sizes,
                     const ApkSizeTable& apk_sizes);
std::string android_app_name(std::string_view package);
bool is_common_segment(std::string_view part);

// Name and os of a ready phone from the getprop command's output.
Phone phone_from_getprop(std::string udid, std::string_view output);

// A valid Android package name (the bridge's check): non-empty, only ASCII letters, digits,
// "." and "_".
using quarnel::is_valid_package_name;
std::string uninstall_command(std::string_view package);
// Success when the trimmed output begins with "Success"; otherwise the trimmed output.
support::expected<void, std::string> uninstall_outcome(std::string_view output);

// The text the user sees for a failed USB open: the note when the text mentions "auth".
std::string auth_hint(std::string_view error_text);

struct ServerId {
  std::string serial;
};
struct UsbId {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};
struct AndroidId {
  bool server = false;
  ServerId server_id;
  UsbId usb_id;
};
// Reads "adb:s:<serial>" or "adb:u:<vendor hex>:<product hex>".
support::expected<AndroidId, std::string> parse_android_udid(std::string_view udid);
std::string usb_udid(std::uint16_t vendor_id, std::uint16_t product_id);

}  // namespace sweepio::android
