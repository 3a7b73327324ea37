// ADB messages read off the USB transport: any bytes from the phone give whole messages whose
// payload matches their header, or an error; never a crash, hang or unbounded allocation.
// The first byte picks the endpoint's packet size and how the bytes are cut into transfers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "message_devices/usb/usb_transport.h"

namespace {

using namespace quarnel;

class FuzzLink final : public BulkLink {
 public:
  FuzzLink(std::span<const uint8_t> bytes, size_t packet, size_t cut)
      : bytes_(bytes), cut_(cut), read_{0, 0x81, packet}, write_{0, 0x01, packet} {}

  Result<size_t> bulk_read(std::span<uint8_t> buffer, uint32_t) override {
    if (bytes_.empty()) return fail(ADBError::usb(UsbErrorKind::NoDevice));
    // A cut of 0 plays a zero-length packet before every transfer that moves bytes.
    if (cut_ == 0 && (zero_ = !zero_)) return size_t{0};
    const size_t n = std::min({buffer.size(), bytes_.size(), cut_ ? cut_ : bytes_.size()});
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_ = bytes_.subspan(n);
    return n;
  }
  Result<size_t> bulk_write(std::span<const uint8_t> data, uint32_t) override {
    return data.size();
  }
  const Endpoint& read_endpoint() const override { return read_; }
  const Endpoint& write_endpoint() const override { return write_; }
  Result<void> release_interface() override { return {}; }

 private:
  std::span<const uint8_t> bytes_;
  size_t cut_;
  bool zero_ = false;
  Endpoint read_, write_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const size_t packet = (control & 0x80) ? 512 : (control & 0x0F) + 1;
  const size_t cut = (control >> 4) & 0x07;  // 0: zero-length packets between transfers
  auto transport = USBTransport::over_link(
      std::make_unique<FuzzLink>(std::span(data + 1, size - 1), packet, cut == 7 ? SIZE_MAX : cut));
  for (;;) {
    auto message = transport.read_message(Timeout{100});
    if (!message) break;
    if (message->payload.size() != message->header.data_length) __builtin_trap();
    if (message->payload.size() > 1048576) __builtin_trap();
  }
  return 0;
}
