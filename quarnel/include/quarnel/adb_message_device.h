// An Android phone spoken to directly over USB: ADB messages on its bulk endpoints, the
// CNXN/AUTH handshake with the host's RSA key, and streams multiplexed by a reader thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quarnel/adb_device.h"
#include "quarnel/adb_error.h"

namespace quarnel {

class ADBMessageDevice final : public ADBDevice {
 public:
  // Finds the first attached device with these ids, claims its ADB interface, authenticates
  // with the PKCS#8 PEM key at `key_path` (a throw-away key when the file does not exist; it
  // is never written) and starts the reader. Blocking. A phone that does not answer the
  // handshake in time gives UsbError(Timeout); one that keeps refusing the key gives
  // WrongResponseReceived(AUTH, CNXN).
  static Result<std::unique_ptr<ADBMessageDevice>> open(uint16_t vendor_id, uint16_t product_id,
                                                        std::string key_path);

  // Stops the forward listeners, stops and joins the reader, sends CLSE(0, 0) and releases
  // the interface. Streams still open get "connection lost: connection closed"; relays of
  // forwarded connections end with it and are waited for (at most 2 s).
  ~ADBMessageDevice() override;

  Result<std::optional<uint8_t>> shell_command(std::string_view command, ByteSink* out,
                                               ByteSink* err) override;
  Result<void> shell(std::unique_ptr<ByteSource> input, std::unique_ptr<ByteSink> output) override;
  Result<void> exec(std::string_view command, std::unique_ptr<ByteSource> input,
                    std::unique_ptr<ByteSink> output) override;
  Result<SyncStat> stat(std::string_view path) override;
  Result<void> pull(std::string_view source, ByteSink& destination) override;
  Result<void> push(ByteSource& source, std::string_view destination) override;
  Result<std::vector<SyncDirEntry>> list(std::string_view path) override;
  Result<void> reboot(RebootType kind) override;
  Result<std::vector<RemountInfo>> remount() override;
  Result<void> root() override;
  Result<void> install(const std::string& apk_path, std::optional<std::string_view> user) override;
  Result<void> uninstall(std::string_view package, std::optional<std::string_view> user) override;
  Result<void> enable_verity() override;
  Result<void> disable_verity() override;
  // Forwarding: loopback listeners (127.0.0.1, and [::1] where it can be had) and the phone's
  // own streams to registered endpoints, each connection relayed by threads of its own; at
  // most 64 relays run at once, further connections are refused.
  Result<std::string> forward(std::string_view remote, std::string_view local) override;
  Result<void> forward_remove(std::string_view local) override;
  Result<void> forward_remove_all() override;
  Result<void> reverse(std::string_view remote, std::string_view local) override;
  Result<void> reverse_remove(std::string_view remote) override;
  Result<void> reverse_remove_all() override;

  uint16_t vendor_id() const;
  uint16_t product_id() const;
  // The negotiated largest payload: min(the phone's, 1048576).
  uint32_t max_payload() const;

 private:
  // The transport, the dispatcher and the negotiated values; the library reaches them
  // through MessageDeviceAccess (message_devices/adb_message_device_internal.h).
  struct Impl;
  friend struct MessageDeviceAccess;
  explicit ADBMessageDevice(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel
