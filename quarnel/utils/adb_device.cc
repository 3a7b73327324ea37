// The operations whose bodies the device interface gives every kind of device.
#include "quarnel/adb_device.h"

#include "quarnel/models/shell_words.h"

namespace quarnel {

Result<std::optional<AdbStatExtendedResponse>> ADBDevice::stat_extended(std::string_view path) {
  // Quoted, and after "--", so that the path is one file name whatever it holds.
  BufferSink out;
  if (auto r = shell_command("stat -- " + shell_quote(path), &out, nullptr); !r)
    return fail(r.error());
  return AdbStatExtendedResponse::parse(out.bytes());
}

Result<std::vector<uint8_t>> ADBDevice::run_activity(std::string_view package,
                                                     std::string_view activity) {
  if (auto ok = check_activity(package, activity); !ok) return fail(ok.error());
  const std::string p(package);
  BufferSink out;
  if (auto r =
          shell_command("am start " + p + "/" + p + "." + std::string(activity), &out, nullptr);
      !r)
    return fail(r.error());
  return out.bytes();
}

}  // namespace quarnel
