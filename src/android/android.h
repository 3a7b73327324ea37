// The core's Android phone operations. All are blocking and meant for the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "android/bridge.h"
#include "phones/records.h"

namespace sweepio::android {

inline constexpr std::chrono::milliseconds kAdbProbeTimeout{150};

// The refusal for a udid that two attached USB phones share.
inline constexpr std::string_view kSharedUsbIdError =
    "Two or more phones of this model are attached by USB and share one id: attach one such "
    "phone at a time";

// The refusals of a command line longer than the phone reads (Device::max_command_bytes),
// made before anything is sent: a longer one would end the ADB server or the USB link.
std::string command_too_long(size_t bytes, size_t max_bytes);
std::string package_name_too_long(size_t bytes, size_t max_bytes);

Result<std::vector<Phone>> list_android_phones(Bridge& bridge);
Result<std::unique_ptr<Device>> open_android(Bridge& bridge, std::string_view udid);
Result<std::string> run_shell(Device& device, std::string_view command);
Phone android_phone(std::string udid, Device& device);
Result<std::vector<PhoneApp>> list_android_apps(Bridge& bridge, std::string_view udid);
Result<void> uninstall_android_app(Bridge& bridge, std::string_view udid, std::string_view package);

// The ADB key: <home>/.android/adbkey if present, else <home>/.sweepio/adbkey, created on first
// use with a new RSA key (folder 0700, file 0600). Home is HOME, else USERPROFILE.
Result<std::filesystem::path> android_key_path();

// Stores the key text `pem` as `file` inside `folder`; the text is wiped in memory whatever
// the outcome.
Result<void> store_key(const std::filesystem::path& folder, const std::filesystem::path& file,
                       std::string& pem);

}  // namespace sweepio::android
