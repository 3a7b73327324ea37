/*
 * UsbmuxdProvider opens a fresh usbmuxd connection for each request with its stored address and
 * tag. It then either connects to a port on the stored device ID or fetches the pairing record for
 * the stored UDID.
 */
#include "mobrix/provider.h"

namespace mobrix {
namespace {

// Coroutine parameters are copied into the frame: the operation no longer refers to the
// provider once started.
Task<Mobrix> connect_through_usbmuxd(UsbmuxdAddr addr, std::uint32_t tag, std::uint32_t device_id,
                                     std::uint16_t port, std::string label) {
  auto connection = co_await UsbmuxdConnection::connect(std::move(addr), tag);
  // A failed daemon connection ends the task with that error, and the device is never contacted.
  if (!connection) co_return unexpected(std::move(connection).error());
  co_return co_await connection->connect_to_device(device_id, port, std::move(label));
}

Task<PairingFile> pair_record_through_usbmuxd(UsbmuxdAddr addr, std::uint32_t tag,
                                              std::string udid) {
  auto connection = co_await UsbmuxdConnection::connect(std::move(addr), tag);
  if (!connection) co_return unexpected(std::move(connection).error());
  // The connection serves this one request and is not kept.
  co_return co_await connection->get_pair_record(std::move(udid));
}

}  // namespace

std::string UsbmuxdProvider::debug_text() const {
  return "UsbmuxdProvider { addr: " + addr.debug_text() + ", tag: " + std::to_string(tag) +
         ", udid: " + debug_quoted(udid) + ", device_id: " + std::to_string(device_id) +
         ", label: " + debug_quoted(label_) + " }";
}

Task<Mobrix> UsbmuxdProvider::connect(std::uint16_t port) const {
  return connect_through_usbmuxd(addr, tag, device_id, port, label_);
}

Task<PairingFile> UsbmuxdProvider::get_pairing_file() const {
  return pair_record_through_usbmuxd(addr, tag, udid);
}

}  // namespace mobrix
