// The seam between the core's Android operations and the Android bridge client: the few
// operations the core needs, each blocking, each failing with the bridge error's display text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.h"

namespace sweepio::android {

template <class T>
using Result = support::expected<T, std::string>;

// The error of a shell command whose output stopped before the command ended.
inline constexpr std::string_view kShellCutShort =
    "the phone stopped answering before the command ended";

// The most a shell command's output may hold: what the core asks for is a few hundred KB on a
// phone with a thousand apps, and a phone must not fill the computer's memory.
inline constexpr size_t kMaxShellOutputBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kShellOutputTooLong =
    "the phone's answer to a command was longer than 16 MiB";

// One open phone. Dropping it closes its connection.
class Device {
 public:
  virtual ~Device() = default;
  // Runs one shell command, error output into the same buffer; the exit status is ignored.
  // Fails with kShellCutShort when the device can tell that the output was cut short, and
  // with kShellOutputTooLong, the command ended, once the output would pass
  // kMaxShellOutputBytes.
  virtual Result<void> shell_command(const std::string& command, std::string& output) = 0;
  // The longest command line the phone reads, its service's prefix left out. A USB phone says
  // its maximum payload; behind the ADB server, which reports no phone's, it is the payload
  // every phone reads. Debian's server ends itself, and every client's session with it, on a
  // request longer than the phone reads.
  virtual size_t max_command_bytes() const { return kAnyPhoneCommandBytes; }

  static constexpr size_t kServiceOverhead = 256;          // "shell,v2,TERM=<up to 128>,raw:", NUL
  static constexpr size_t kPayloadEveryPhoneReads = 4096;  // the first ADB protocol version's
  static constexpr size_t kAnyPhoneCommandBytes = kPayloadEveryPhoneReads - kServiceOverhead;
};

enum class ServerState { Ready, NotAllowed, Other };

struct ServerEntry {
  std::string serial;
  ServerState state = ServerState::Other;
};

struct UsbPhone {
  std::string description;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

class Bridge {
 public:
  virtual ~Bridge() = default;
  // True when something accepts a TCP connection at the server's address within the timeout.
  virtual bool probe_server(std::chrono::milliseconds timeout) = 0;
  virtual Result<std::vector<ServerEntry>> server_devices() = 0;
  virtual std::unique_ptr<Device> server_device(const std::string& serial) = 0;
  virtual Result<std::vector<UsbPhone>> find_usb_devices() = 0;
  // Error text is the bridge error's display text, before any hint is applied.
  virtual Result<std::unique_ptr<Device>> open_usb(std::uint16_t vendor_id,
                                                   std::uint16_t product_id,
                                                   std::filesystem::path key_file) = 0;
};

}  // namespace sweepio::android
