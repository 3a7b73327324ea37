// The device interface of the Android bridge client: one open Android phone, however it is
// reached (directly on USB: `ADBMessageDevice`; through a local ADB server: `ADBServerDevice`).
//
// The caller owns the device (usually as std::unique_ptr<ADBDevice>); destroying it closes
// the connection. Every operation blocks its caller. A device is used by one thread at a time
// unless its implementation says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/adb_error.h"

namespace quarnel {

using IoResult = support::expected<void, IoError>;

// Where a device operation writes bytes. Implementations may fail with an I/O error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes every byte of `data` or fails.
  virtual IoResult write_all(std::span<const uint8_t> data) = 0;
  virtual IoResult flush() { return {}; }
};

// Where a device operation reads bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `buffer.size()` bytes; returns the count, 0 at the end.
  virtual support::expected<size_t, IoError> read(std::span<uint8_t> buffer) = 0;
};

// A growable buffer as a sink: what the application passes to `shell_command`.
class BufferSink final : public ByteSink {
 public:
  IoResult write_all(std::span<const uint8_t> data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return {};
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::string text() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<uint8_t> bytes_;
};

class ADBDevice {
 public:
  virtual ~ADBDevice() = default;

  // Runs `command` on the phone and copies its output into `out` (read and dropped when null).
  // `err` receives standard error where the device can tell it apart (a server device with
  // shell protocol v2); the USB device never writes it. Returns the exit code when the phone
  // reports one; the USB device always returns none.
  virtual Result<std::optional<uint8_t>> shell_command(std::string_view command, ByteSink* out,
                                                       ByteSink* err) = 0;

  // An interactive shell on the phone (with a terminal): what `input` yields is sent to it,
  // what it prints goes to `output`. Both are taken over; `input` may be read on another
  // thread and may outlive the call.
  virtual Result<void> shell(std::unique_ptr<ByteSource> input,
                             std::unique_ptr<ByteSink> output) = 0;

  // The same exchange for one command run through the phone's "exec:" service.
  virtual Result<void> exec(std::string_view command, std::unique_ptr<ByteSource> input,
                            std::unique_ptr<ByteSink> output) = 0;
};

}  // namespace quarnel
