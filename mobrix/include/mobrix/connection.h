// Mobrix: one open connection to a service on an iPhone, exchanging property lists framed by
// a 4-byte big-endian length.
//
// Frame (both directions, back to back):  u32 N (big-endian) | N bytes: one property list.
// Sent bodies are XML; received ones XML or binary ("bplist00").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mobrix/async.h"
#include "mobrix/error.h"
#include "mobrix/plist.h"

namespace mobrix {

class DeviceSocket;  // internal: src/device_socket.h

// Owned by exactly one service client. One operation at a time (each is awaited before the
// next); between operations it may move to another thread. Dropping it closes the stream; drop
// it before the io_context (or pool) whose executor it was opened on.
class Mobrix {
 public:
  // Largest frame body accepted: the biggest replies are an app list chunk and an icon PNG.
  static constexpr std::size_t kMaxFrameBody = 32 * 1024 * 1024;

  Mobrix(std::unique_ptr<DeviceSocket> socket, std::string_view label);
  Mobrix();  // no socket: every operation fails with NoEstablishedConnection
  ~Mobrix();
  Mobrix(Mobrix&&) noexcept;
  Mobrix& operator=(Mobrix&&) noexcept;

  // Writes one frame: the dictionary as XML, keys in insertion order, then a flush.
  Task<void> send_plist(plist::Dictionary request);
  // Reads one frame; a reply holding "Error" becomes the matching MobrixError.
  Task<plist::Dictionary> read_plist();

  const std::string& label() const { return label_; }
  const std::optional<std::string>& udid() const { return udid_; }
  void set_udid(std::string udid) { udid_ = std::move(udid); }

  // The TLS seam: take the stream out (leaving none, so sends and reads fail with
  // NoEstablishedConnection until a socket is put back) and put a wrapping stream in.
  bool has_socket() const { return socket_ != nullptr; }
  std::unique_ptr<DeviceSocket> take_socket();
  void replace_socket(std::unique_ptr<DeviceSocket> socket);

 private:
  std::unique_ptr<DeviceSocket> socket_;
  std::string label_;
  std::optional<std::string> udid_;
};

// Maps a device's "Error" text (with the whole reply, for "DetailedError" and
// "ErrorDescription") to its MobrixError; none for a text it does not know.
std::optional<MobrixError> from_device_error_type(std::string_view text,
                                                  const plist::Dictionary& reply);

// The frame length codec.
std::array<std::uint8_t, 4> encode_frame_length(std::uint32_t length);
std::uint32_t decode_frame_length(std::span<const std::uint8_t, 4> bytes);
// Fails (UnexpectedResponse) for a length above Mobrix::kMaxFrameBody.
Result<std::size_t> check_frame_length(std::uint32_t length);
// A reply dictionary as read_plist gives it: unchanged without "Error", else the device's
// error mapped to a MobrixError.
Result<plist::Dictionary> check_device_reply(plist::Dictionary reply);
// Parses one received frame body and applies check_device_reply.
Result<plist::Dictionary> read_frame_body(std::span<const std::uint8_t> body);

}  // namespace mobrix
