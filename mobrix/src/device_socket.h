// DeviceSocket: the owned byte stream under a usbmuxd connection and a device connection.
//
// This is the seam for TLS. A Mobrix connection starts on a StreamDeviceSocket (the TCP or
// Unix-domain stream to usbmuxd on which "Connect" succeeded). To switch it to TLS:
//
//   std::unique_ptr<DeviceSocket> plain = mobrix.take_socket();      // Mobrix has none now
//   auto* stream = dynamic_cast<StreamDeviceSocket*>(plain.get());
//   asio::generic::stream_protocol::socket raw = stream->release();  // no bytes are lost:
//       // StreamDeviceSocket never reads ahead, every read stops at the frame's end
//   ... wrap `raw` in asio::ssl::stream<...>, handshake, and on success
//   mobrix.replace_socket(std::make_unique<YourTlsDeviceSocket>(...));
//
// (Or wrap any DeviceSocket generically through its read_some/write_all.) A failed handshake
// leaves the Mobrix without a socket, so later sends and reads give NoEstablishedConnection.
//
// Contract of every implementation: one operation at a time (the owner awaits each before the
// next); read_some gives at least one byte, or 0 at an orderly end of stream, or an error;
// write_all writes the whole buffer or fails; dropping the socket closes the connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "mobrix/error.h"
#include "mobrix/usbmuxd.h"

namespace mobrix {

template <class T>
using IoResult = support::expected<T, IoError>;

class DeviceSocket {
 public:
  virtual ~DeviceSocket() = default;
  // Reads at least one byte into the non-empty buffer; 0 means the peer ended the stream.
  virtual asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  virtual asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual asio::awaitable<IoResult<void>> flush() = 0;
  // Ends the sending direction (a TLS stream sends close_notify first).
  virtual asio::awaitable<IoResult<void>> shutdown() = 0;
  virtual bool supports_vectored_write() const { return true; }
  virtual std::string debug_text() const = 0;
};

// Fills the whole buffer; an end of stream before that is IoError::early_eof().
asio::awaitable<IoResult<void>> read_exact(DeviceSocket& socket, std::span<std::uint8_t> buffer);

// A plain stream socket: TCP or Unix domain, both held as asio's generic stream socket.
class StreamDeviceSocket final : public DeviceSocket {
 public:
  explicit StreamDeviceSocket(asio::generic::stream_protocol::socket socket);
  ~StreamDeviceSocket() override;

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override;
  asio::awaitable<IoResult<void>> flush() override;  // nothing is buffered: does nothing
  asio::awaitable<IoResult<void>> shutdown() override;
  std::string debug_text() const override;

  // Hands the underlying socket over (for a TLS stream over it); this object is then empty.
  asio::generic::stream_protocol::socket release();
  asio::generic::stream_protocol::socket& socket() { return socket_; }

 private:
  asio::generic::stream_protocol::socket socket_;
};

// Opens a stream to usbmuxd at `addr` on the awaiting coroutine's executor, with the
// system's own connect behaviour (no time-out, no retry).
asio::awaitable<IoResult<std::unique_ptr<DeviceSocket>>> connect_socket(const UsbmuxdAddr& addr);

}  // namespace mobrix
