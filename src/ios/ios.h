// The core's iOS phone operations over the device link seam.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ios/link.h"
#include "main/call.h"
#include "phones/records.h"

namespace sweepio::ios {

inline constexpr int kIconWorkers = 4;

// The first listed device with exactly this udid, whatever its connection type.
asio::awaitable<Result<ListedDevice>> find_provider(Link& link, std::string udid);

asio::awaitable<Result<std::vector<Phone>>> list_ios_phones(Link& link);
std::optional<PhoneApp> ios_app(const BrowseEntry& entry);
asio::awaitable<Result<std::vector<PhoneApp>>> list_ios_apps(Link& link, std::string udid);
asio::awaitable<Result<void>> uninstall_ios_app(Link& link, std::string udid,
                                                std::string bundle_id);

// Advanced by every iOS app_icons request; workers of older requests stop at their next job.
std::atomic<std::uint64_t>& icon_generation();

// The iOS branch of app_icons: cache pass, then four workers over one job list.
asio::awaitable<Result<void>> fetch_icons(Link& link, std::shared_ptr<AppHandle> app,
                                          std::string udid, std::vector<std::string> bundle_ids,
                                          std::vector<std::string> versions,
                                          std::optional<std::filesystem::path> cache_folder,
                                          int workers = kIconWorkers);

}  // namespace sweepio::ios
