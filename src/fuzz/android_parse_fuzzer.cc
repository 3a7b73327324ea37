// The core's readers of an Android phone's shell output (getprop, "pm list packages",
// "dumpsys diskstats", stat): any text gives a phone, lists and tables, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "android/parse.h"

using namespace sweepio::android;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)phone_from_getprop("adb:s:fuzz", text);
  const auto packages = parse_package_list(text);
  const SizeTable sizes = diskstats_table(text);
  const ApkSizeTable apk_sizes = parse_stat_output(text);
  for (const auto& entry : packages) {
    if (entry.package.empty() && entry.apk_path.empty()) continue;
    (void)android_app(entry, sizes, apk_sizes);
  }
  return 0;
}
