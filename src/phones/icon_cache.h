// The on-disk icon cache: one PNG per (bundle id, version), named by a SHA-256 of the two.
//
// No index and no lock: readers take any non-empty file as an icon, so writers put the whole
// file beside the target and rename it into place. Pruning deletes files last written more
// than sixty days before the pass began.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sweepio {

inline constexpr std::chrono::seconds kIconMaxAge{5'184'000};

// <folder>/<64 lower-case hex digits of SHA-256(bundle_id + version)>.png; touches no file.
std::filesystem::path icon_cache_path(const std::filesystem::path& folder,
                                      std::string_view bundle_id, std::string_view version);

// The cache folder inside the application's cache folder.
std::filesystem::path icon_cache_folder(const std::filesystem::path& app_cache_dir);

// Creates the cache folder and its missing parents, private to the user (0700): the file
// names tell which apps are on the phone. A folder of ours left open by an older version is
// closed to others too. Failures are ignored (the writes then fail quietly).
void make_icon_cache_folder(const std::filesystem::path& folder);

// The whole file, or nothing when it is missing, unreadable or empty.
std::optional<std::string> read_cached_icon(const std::filesystem::path& file);

// Writes the bytes to a new file beside `file` and renames it over `file`; false on failure.
bool write_cached_icon(const std::filesystem::path& file, std::string_view bytes);

// Deletes every entry of `folder` whose last write is more than kIconMaxAge before `now`.
// A missing folder, unreadable entries and failed deletions are passed over silently.
void remove_stale_icons(const std::filesystem::path& folder, std::filesystem::file_time_type now);
void remove_stale_icons(const std::filesystem::path& folder);

// Body of the pruning thread: remove_stale_icons on the cache folder of app_cache_dir.
void prune_icon_cache(std::filesystem::path app_cache_dir);

}  // namespace sweepio
