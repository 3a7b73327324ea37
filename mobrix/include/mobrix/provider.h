// Providers: how the device-service clients reach one iPhone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mobrix/async.h"
#include "mobrix/connection.h"
#include "mobrix/pairing_file.h"
#include "mobrix/usbmuxd.h"

namespace mobrix {

// Opens connections to ports on one device and fetches its pairing record. Shared read-only:
// several operations may run at once on one provider from any thread; each operation owns
// copies of what it needs, so the provider may go away while they run.
class MobrixProvider {
 public:
  virtual ~MobrixProvider() = default;
  virtual std::string debug_text() const = 0;
  virtual Task<Mobrix> connect(std::uint16_t port) const = 0;
  virtual std::string_view label() const = 0;
  virtual Task<PairingFile> get_pairing_file() const = 0;
};

// Reaches a device through usbmuxd: each operation opens its own usbmuxd connection to `addr`
// with `tag` in every header; nothing is cached.
class UsbmuxdProvider final : public MobrixProvider {
 public:
  UsbmuxdProvider(UsbmuxdAddr addr, std::uint32_t tag, std::string udid, std::uint32_t device_id,
                  std::string label)
      : addr(std::move(addr)),
        tag(tag),
        udid(std::move(udid)),
        device_id(device_id),
        label_(std::move(label)) {}

  // UsbmuxdProvider { addr: UnixSocket("/var/run/usbmuxd"), tag: 7, udid: "...", device_id: 7,
  // label: "sweepio" }
  std::string debug_text() const override;
  // usbmuxd "Connect" to `port`; on success the usbmuxd stream is the device connection.
  Task<Mobrix> connect(std::uint16_t port) const override;
  std::string_view label() const override { return label_; }
  // usbmuxd "ReadPairRecord" for `udid`.
  Task<PairingFile> get_pairing_file() const override;

  const UsbmuxdAddr addr;
  const std::uint32_t tag;
  const std::string udid;
  const std::uint32_t device_id;

 private:
  const std::string label_;
};

}  // namespace mobrix
