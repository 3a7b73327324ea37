/*
 * Carries out the core's Android work over a Bridge: listing phones, opening one by its udid,
 * listing its apps with their sizes, and uninstalling one. Listing takes the ADB server's phones
 * when something answers at the server's address, and the phones on direct USB otherwise. A USB
 * udid names only a vendor and product id, so two attached phones that share it are refused rather
 * than picking either one. Each shell command is measured against the phone's max_command_bytes
 * before it is sent, and the apps' sizes come from diskstats first, with stat of the APK paths
 * filling the gaps.
 */
#include "android/android.h"

#include <algorithm>

#include "android/parse.h"
#include "phones/orderings.h"
#include "phones/text.h"

namespace sweepio::android {
namespace {

// The key is found, or created, before the USB device is touched, so a key failure never opens the
// phone. An open error goes through auth_hint, which turns any error mentioning authorization into
// the USB debugging note.
Result<std::unique_ptr<Device>> open_usb_phone(Bridge& bridge, UsbId id) {
  auto key = android_key_path();
  if (!key) return support::unexpected(key.error());
  auto device = bridge.open_usb(id.vendor_id, id.product_id, std::move(*key));
  if (!device) return support::unexpected(auth_hint(device.error()));
  return device;
}

}  // namespace

std::string command_too_long(size_t bytes, size_t max_bytes) {
  return "the command is " + std::to_string(bytes) + " bytes, longer than the " +
         std::to_string(max_bytes) + " bytes this phone can read";
}

std::string package_name_too_long(size_t bytes, size_t max_bytes) {
  return "the package name is too long for this phone: " + std::to_string(bytes) +
         " bytes, at most " + std::to_string(max_bytes);
}

// The length check runs before anything is sent. The exit status is never looked at, so a command
// that fails still returns its output as success, converted lossily to UTF-8.
Result<std::string> run_shell(Device& device, std::string_view command) {
  if (command.size() > device.max_command_bytes())
    return support::unexpected(command_too_long(command.size(), device.max_command_bytes()));
  std::string output;
  auto status = device.shell_command(std::string(command), output);
  if (!status) return support::unexpected(status.error());
  return lossy_utf8(output);
}

// A failed getprop does not fail the listing; with empty output the phone is named "Android phone"
// and its os is "Android".
Phone android_phone(std::string udid, Device& device) {
  auto output = run_shell(device, kGetpropCommand);
  return phone_from_getprop(std::move(udid),
                            output ? std::string_view(*output) : std::string_view());
}

Result<std::vector<Phone>> list_android_phones(Bridge& bridge) {
  std::vector<Phone> phones;
  // Once the server answers, USB is not scanned at all, even when the server lists no phones.
  if (bridge.probe_server(kAdbProbeTimeout)) {
    auto entries = bridge.server_devices();
    if (!entries) return support::unexpected(entries.error());
    for (const auto& e : *entries) {
      // The "adb:s:" prefix is what parse_android_udid later reads back as a server udid.
      std::string udid = "adb:s:" + e.serial;
      if (e.state == ServerState::Ready) {
        auto device = bridge.server_device(e.serial);
        phones.push_back(android_phone(std::move(udid), *device));
      } else if (e.state == ServerState::NotAllowed) {
        phones.push_back(Phone{std::move(udid), "Android phone", "Android", "android",
                               std::string(kUsbDebuggingNote)});
      }
    }
    return phones;
  }
  auto found = bridge.find_usb_devices();
  if (!found) return support::unexpected(found.error());
  for (const auto& usb : *found) {
    std::string udid = usb_udid(usb.vendor_id, usb.product_id);
    // The count includes the phone itself, so it is at least 1, and each of two phones sharing an
    // id gets kSharedUsbIdError without being opened.
    size_t same = 0;
    for (const auto& other : *found)
      if (other.vendor_id == usb.vendor_id && other.product_id == usb.product_id) ++same;
    Result<std::unique_ptr<Device>> device =
        same > 1
            ? Result<std::unique_ptr<Device>>(support::unexpected(std::string(kSharedUsbIdError)))
            : open_usb_phone(bridge, UsbId{usb.vendor_id, usb.product_id});
    if (device) {
      phones.push_back(android_phone(std::move(udid), **device));
      // The reset keeps two USB connections from being open at once.
      device->reset();  // closed before the next phone is opened
    } else {
      // A phone that cannot be opened is still listed, under its trimmed USB description, with the
      // error as its note.
      phones.push_back(Phone{std::move(udid), std::string(trim_white_space(usb.description)),
                             "Android", "android", device.error()});
    }
  }
  return phones;
}

Result<std::unique_ptr<Device>> open_android(Bridge& bridge, std::string_view udid) {
  auto id = parse_android_udid(udid);
  if (!id) return support::unexpected(id.error());
  if (id->server) return bridge.server_device(id->server_id.serial);
  // The udid names a model, not a phone: with two such phones attached it must not act on
  // whichever the enumeration happens to give first.
  auto found = bridge.find_usb_devices();
  // When enumeration fails, the duplicate check is skipped and the open is tried anyway.
  if (found) {
    size_t same = 0;
    for (const auto& usb : *found)
      if (usb.vendor_id == id->usb_id.vendor_id && usb.product_id == id->usb_id.product_id) ++same;
    if (same > 1) return support::unexpected(std::string(kSharedUsbIdError));
  }
  return open_usb_phone(bridge, id->usb_id);
}

Result<std::vector<PhoneApp>> list_android_apps(Bridge& bridge, std::string_view udid) {
  auto device = open_android(bridge, udid);
  if (!device) return support::unexpected(device.error());
  auto packages = run_shell(**device, kListPackagesCommand);
  if (!packages) return support::unexpected(packages.error());
  auto report = run_shell(**device, kDiskstatsCommand);
  SizeTable sizes = diskstats_table(report ? std::string_view(*report) : std::string_view());
  std::vector<PackageEntry> entries = parse_package_list(*packages);

  // Only apps that diskstats did not size are queried, and only through paths made of plain
  // characters, since they end up in a shell line.
  std::vector<std::string> query;
  for (const auto& e : entries)
    if (!sizes.contains(e.package) && is_plain_apk_path(e.apk_path)) query.push_back(e.apk_path);
  ApkSizeTable apk_sizes;
  // A phone with dozens of unsized apps needs more than one command line: one longer than the
  // phone reads is refused whole, and every app would get size 0.
  for (const auto& command : stat_commands(query, (*device)->max_command_bytes())) {
    auto out = run_shell(**device, command);
    // A failed batch is skipped: its apps keep no APK size.
    if (!out) continue;
    for (auto& [path, size] : parse_stat_output(*out)) apk_sizes[path] = size;
  }
  std::vector<PhoneApp> apps;
  apps.reserve(entries.size());
  for (const auto& e : entries) apps.push_back(android_app(e, sizes, apk_sizes));
  sort_by_name(apps);
  return apps;
}

Result<void> uninstall_android_app(Bridge& bridge, std::string_view udid,
                                   std::string_view package) {
  // The name goes into a shell command line: only a valid package name may get there.
  if (!is_valid_package_name(package)) return support::unexpected(std::string("bad package name"));
  auto device = open_android(bridge, udid);
  if (!device) return support::unexpected(device.error());
  std::string command = uninstall_command(package);
  size_t max_command = (*device)->max_command_bytes();
  if (command.size() > max_command) {
    // Room is what the "pm uninstall " prefix leaves; with 3840 bytes and a 13-byte prefix that is
    // 3827. std::min keeps the subtraction from wrapping when the prefix alone is longer.
    size_t room = max_command - std::min(max_command, uninstall_command("").size());
    return support::unexpected(package_name_too_long(package.size(), room));
  }
  auto out = run_shell(**device, command);
  if (!out) return support::unexpected(out.error());
  // The outcome is read from the text, since run_shell ignores the exit status.
  return uninstall_outcome(*out);
}

}  // namespace sweepio::android
