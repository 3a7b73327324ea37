// One TCP connection to an ADB server, with the framing of its requests and replies.
//
// Request: the text's length as four lower-case hexadecimal digits, then the text.
// Reply:   a four-byte status ("OKAY" or "FAIL", any letter case); after FAIL a hex length and
//          the message; some requests are answered by OKAY, a hex length and a body.
//
// Every call blocks; there are no time-outs of our own. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarnel/adb_error.h"
#include "quarnel/server/adb_host_command.h"
#include "quarnel/server/socket_address.h"

namespace quarnel {

// The longest request text that four hex digits can announce.
inline constexpr size_t kMaxRequestLength = 0xFFFF;

// A connected TCP socket (owned). Reads and writes report the operating system's errors;
// a write to a closed peer is a broken-pipe error, never a signal.
class TcpStream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Opens a connection (close-on-exec) and sets TCP_NODELAY.
  static support::expected<TcpStream, IoError> connect(const Ipv4SocketAddress& address);

  // One read of at most buffer.size() bytes; 0 at the end. Interrupted reads are retried.
  support::expected<size_t, IoError> read_some(std::span<uint8_t> buffer);
  // Exactly buffer.size() bytes; an early end is `UnexpectedEof` "failed to fill whole buffer".
  support::expected<void, IoError> read_exact(std::span<uint8_t> buffer);
  support::expected<void, IoError> write_all(std::span<const uint8_t> data);
  enum class Shutdown { Read, Write, Both };
  support::expected<void, IoError> shutdown(Shutdown how);
  // A second handle on the same connection, for another thread.
  support::expected<TcpStream, IoError> try_clone() const;
  // "a.b.c.d:port" of the peer, or "unknown".
  std::string peer_text() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class TcpServerTransport {
 public:
  explicit TcpServerTransport(Ipv4SocketAddress server_address) : server_address_(server_address) {}

  const Ipv4SocketAddress& server_address() const { return server_address_; }

  // Opens a new connection, replacing (after shutting it down) any previous one.
  Result<void> connect();
  // Talks over a stream connected already (tests and fuzzing), replacing any previous one.
  void adopt(TcpStream stream) { stream_ = std::move(stream); }
  // Shuts the connection down in both directions; nothing to do when not connected.
  Result<void> disconnect();

  // Writes one request frame and judges the status of the reply. A request text longer than
  // kMaxRequestLength is refused with `IOError` (InvalidInput) before anything is written.
  Result<void> send_request(const ADBServerRequest& request);
  // send_request, then (with `with_reply`) one hex-length-prefixed body.
  Result<std::vector<uint8_t>> send_request_with_reply(const ADBServerRequest& request,
                                                       bool with_reply);
  Result<void> read_status();
  Result<uint32_t> read_hex_length();

  // The connected stream, for callers that read the rest of a reply themselves;
  // `IOError` "not connected" without one.
  Result<TcpStream*> stream();

  // Renders the frame of a request text; `IOError` InvalidInput when it is too long.
  static Result<std::vector<uint8_t>> frame(std::string_view text);

 private:
  Ipv4SocketAddress server_address_;
  std::optional<TcpStream> stream_;
};

// The errors of this connection as ADB errors.
inline ADBError io_failure(IoError error) { return ADBError::io(std::move(error)); }

}  // namespace quarnel
