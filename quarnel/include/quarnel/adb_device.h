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
#include "quarnel/models/adb_stat_extended_response.h"
#include "quarnel/models/maintenance.h"
#include "quarnel/models/sync.h"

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
  // reports one; the USB device always returns none. An empty command (which would open the
  // phone's interactive shell, waiting for commands that never come) is refused (`IOError`,
  // InvalidInput).
  virtual Result<std::optional<uint8_t>> shell_command(std::string_view command, ByteSink* out,
                                                       ByteSink* err) = 0;

  // An interactive shell on the phone (with a terminal): what `input` yields is sent to it,
  // what it prints goes to `output`. Both are taken over; `input` may be read on another
  // thread and may outlive the call. The exchange ends when the phone closes the stream: the
  // end of `input` is not passed on (a terminal has no end of input), so the input should
  // end the phone's side itself ("exit"); a command that reads its input to the end (cat)
  // never ends by itself. An `input` that fails ends the exchange at once, with its error.
  virtual Result<void> shell(std::unique_ptr<ByteSource> input,
                             std::unique_ptr<ByteSink> output) = 0;

  // The same exchange for one command, without a terminal. Through an ADB server that reports
  // "shell_v2" for the phone, the end of `input` reaches the command as the end of its
  // standard input, so a command that reads its input to the end (cat > file, sort) ends;
  // standard output and standard error both go to `output`. On USB, and through a server
  // without "shell_v2", it is the phone's "exec:" service and the end of `input` is not
  // passed on, as for `shell`.
  virtual Result<void> exec(std::string_view command, std::unique_ptr<ByteSource> input,
                            std::unique_ptr<ByteSink> output) = 0;

  // Requests a phone could not read as given are refused (`IOError`, InvalidInput) before
  // anything is sent, on both kinds of device: a text holding a NUL byte (a service request,
  // a phone path, the local path of `install`), which the phone or the server would read only
  // up to there; and on USB a service request (with its NUL) longer than the phone's maximum
  // payload, which the phone would answer by dropping the link. Longer sync requests go in
  // several messages; the phone answers a path over 1024 bytes with FAIL "path too long".
  //
  // File sync. `stat` of a path that does not exist gives an all-zero SyncStat.
  virtual Result<SyncStat> stat(std::string_view path) = 0;
  // The phone's `stat` command, parsed; none when the file does not exist. Its body is shared
  // by every kind of device and runs through `shell_command`; the path goes in quoted. An
  // answer of more than 64 KiB is refused ("answer of more than 65536 bytes").
  virtual Result<std::optional<AdbStatExtendedResponse>> stat_extended(std::string_view path);
  // Writes the file's bytes into `destination` (borrowed).
  virtual Result<void> pull(std::string_view source, ByteSink& destination) = 0;
  // Sends everything `source` (borrowed) yields into a new file, mode 0777.
  virtual Result<void> push(ByteSource& source, std::string_view destination) = 0;
  // The entries in the order the phone sends them.
  virtual Result<std::vector<SyncDirEntry>> list(std::string_view path) = 0;

  // Maintenance. A phone that drops the link while it restarts counts as success. A service's
  // answer or verdict of more than 64 KiB is refused (`ADBRequestFailed` "answer of more than
  // 65536 bytes") rather than held.
  virtual Result<void> reboot(RebootType kind) = 0;
  virtual Result<std::vector<RemountInfo>> remount() = 0;
  virtual Result<void> root() = 0;
  // Starts `activity` of `package` ("am start", the component quoted) and returns what the
  // phone printed. Shared by every kind of device; runs through `shell_command`. A package or
  // activity that is not a plain name is refused (`IOError`, invalid input) before anything is
  // sent. An answer of more than 64 KiB is refused, as for `stat_extended`.
  virtual Result<std::vector<uint8_t>> run_activity(std::string_view package,
                                                    std::string_view activity);
  // Sends exactly the file's measured size ("-S"); a file that turns out shorter fails.
  // `user`: digits, "all" or "current"; packages: letters, digits, "." and "_".
  virtual Result<void> install(const std::string& apk_path,
                               std::optional<std::string_view> user) = 0;
  virtual Result<void> uninstall(std::string_view package,
                                 std::optional<std::string_view> user) = 0;
  virtual Result<void> enable_verity() = 0;
  virtual Result<void> disable_verity() = 0;

  // Forwarding texts: no endpoint text may hold ';' (the separator of a request's two
  // endpoints), NUL or another control byte, nor begin with "norebind:" (the option word of the
  // server and the phone, which they would read as the option and not as the endpoint), and a
  // "tcp:" port is plain decimal 0..65535 with no sign and no leading zero ("tcp:00", "tcp:+80"
  // are refused). A text that breaks these rules is refused (`ADBRequestFailed`, "unsupported
  // host endpoint '...'") before anything is sent.
  //
  // Port forwarding: connections to the loopback port `local` ("tcp:<port>", 0 for any free
  // one) lead to the phone's service `remote`. Returns the endpoint listened on ("tcp:<port>").
  // Through an ADB server `local` may also be any other endpoint the server accepts
  // ("localabstract:x"), which is then returned as given; on USB only "tcp:".
  // `remote` is opened as given and may name any service of the phone ("tcp:8000",
  // "localabstract:x", but also "shell:<command>", which runs the command for every local
  // connection): pass only a text of the caller's own choosing.
  virtual Result<std::string> forward(std::string_view remote, std::string_view local) = 0;
  virtual Result<void> forward_remove(std::string_view local) = 0;
  virtual Result<void> forward_remove_all() = 0;
  // Reverse forwarding: connections the phone accepts on `remote` lead to the computer's
  // loopback endpoint `local`, which must be "tcp:<port>" (anything else is refused before
  // anything is sent), on both kinds of device.
  virtual Result<void> reverse(std::string_view remote, std::string_view local) = 0;
  virtual Result<void> reverse_remove(std::string_view remote) = 0;
  virtual Result<void> reverse_remove_all() = 0;
};

}  // namespace quarnel
