/*
 * Blocking TCP over POSIX sockets, and on top of it the ADB server framing: each request goes out
 * as four hex length digits plus its text, and each reply begins with a four-byte status word.
 * TcpServerTransport holds at most one TcpStream; connect or adopt installs it, send_request
 * writes a frame and then calls read_status, and send_request_with_reply follows that with
 * read_hex_length and a body read. Operating-system failures become ADB errors through io_failure,
 * and a FAIL reply becomes a request-failed error carrying the server's message.
 */
#include "quarnel/server/tcp_server_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/utf8.h"
#include "utils/log.h"
#include "utils/request_checks.h"

namespace quarnel {

namespace {

const std::string kTarget = "Quarnel::server::tcp_server_transport";

// errno has to be read straight after the failing call, before anything else can overwrite it.
IoError last_os_error() { return IoError::from_errno(errno); }

IoError not_connected() { return IoError::make(IoErrorKind::NotConnected, "not connected"); }

// Copies the bytes unchanged; callers run the UTF-8 check before this.
std::string text_of(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// ---- TcpStream ----

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  // Without this guard a self-move would close the descriptor and then go on holding it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

support::expected<TcpStream, IoError> TcpStream::connect(const Ipv4SocketAddress& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return support::unexpected(last_os_error());
  // The descriptor is owned from here on, so every early return below closes it.
  TcpStream stream(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(address.port);
  std::memcpy(&sa.sin_addr, address.ip.data(), 4);
  int rc;
  // A connect interrupted by a signal is tried again.
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return support::unexpected(last_os_error());
  // TCP_NODELAY sends the small request frames at once instead of holding them back to join later
  // data.
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
    return support::unexpected(last_os_error());
  return stream;
}

support::expected<size_t, IoError> TcpStream::read_some(std::span<uint8_t> buffer) {
  // An empty buffer returns 0 without calling recv, which a caller would take for the end of the
  // stream; read_exact never passes one, because its loop stops first.
  if (buffer.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return support::unexpected(last_os_error());
  }
}

support::expected<void, IoError> TcpStream::read_exact(std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    auto n = read_some(buffer.subspan(done));
    if (!n) return support::unexpected(n.error());
    // A 0 from recv means the peer ended the stream before the buffer was full.
    if (*n == 0)
      return support::unexpected(
          IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    done += *n;
  }
  return {};
}

support::expected<void, IoError> TcpStream::write_all(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::unexpected(last_os_error());
    }
    // A send that moves nothing ends the loop with an error, so it cannot spin forever.
    if (n == 0)
      return support::unexpected(
          IoError::make(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

support::expected<void, IoError> TcpStream::shutdown(Shutdown how) {
  int h = how == Shutdown::Read ? SHUT_RD : how == Shutdown::Write ? SHUT_WR : SHUT_RDWR;
  if (::shutdown(fd_, h) < 0) return support::unexpected(last_os_error());
  return {};
}

support::expected<TcpStream, IoError> TcpStream::try_clone() const {
  // The duplicate is close-on-exec like the original. Both handles name the same socket, so a
  // shutdown through either one affects both.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return support::unexpected(last_os_error());
  return TcpStream(fd);
}

std::string TcpStream::peer_text() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // An unconnected socket or a peer that is not IPv4 gives "unknown".
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) < 0 || sa.sin_family != AF_INET)
    return "unknown";
  Ipv4SocketAddress address;
  std::memcpy(address.ip.data(), &sa.sin_addr, 4);
  address.port = ntohs(sa.sin_port);
  return address.to_string();
}

// ---- TcpServerTransport ----

Result<void> TcpServerTransport::connect() {
  // The old connection is shut down first; its error is ignored, since it is being replaced either
  // way.
  if (stream_) (void)stream_->shutdown(TcpStream::Shutdown::Both);
  auto fresh = TcpStream::connect(server_address_);
  if (!fresh) return fail(io_failure(fresh.error()));
  // Move-assigning closes the old descriptor. If the new connect failed above, the old stream
  // stays held, but already shut down.
  stream_ = std::move(*fresh);  // closes the old one
  logger(kTarget)->trace("Successfully connected to {}", server_address_.to_string());
  return {};
}

Result<void> TcpServerTransport::disconnect() {
  if (!stream_) return {};
  // The peer is read while the connection is still whole, for the trace line below.
  std::string peer = stream_->peer_text();
  // The stream stays held after the shutdown; its descriptor closes only when it is replaced or
  // destroyed, and stream() goes on returning it.
  if (auto done = stream_->shutdown(TcpStream::Shutdown::Both); !done)
    return fail(io_failure(done.error()));
  logger(kTarget)->trace("Disconnected from {}", peer);
  return {};
}

Result<TcpStream*> TcpServerTransport::stream() {
  if (!stream_) return fail(io_failure(not_connected()));
  // The pointer stays valid until connect or adopt replaces stream_.
  return &*stream_;
}

Result<std::vector<uint8_t>> TcpServerTransport::frame(std::string_view text) {
  // Four hex digits cannot announce more; a longer field would be misread by the server.
  if (text.size() > kMaxRequestLength)
    return fail(ADBError::io(IoErrorKind::InvalidInput,
                             "request of " + std::to_string(text.size()) +
                                 " bytes is longer than the 65535 bytes a request may have"));
  // The server reads the request as a C string: past a NUL it would act on a shorter one
  // (another phone's serial, another service).
  if (auto r = check_no_nul("server request", text); !r) return fail(r.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<uint8_t> out;
  out.reserve(4 + text.size());
  // Traced: "host:version" is 12 bytes, and shifts 12, 8, 4 and 0 pick the digits 0, 0, 0 and c,
  // giving "000chost:version".
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(text.size() >> shift) & 0xF]);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Result<void> TcpServerTransport::send_request(const ADBServerRequest& request) {
  if (!stream_) return fail(io_failure(not_connected()));
  // The frame is built and checked before any write, so a refused request puts no bytes on the
  // wire and the connection stays usable for the next request.
  auto framed = frame(request_text(request));
  if (!framed) return fail(framed.error());
  if (auto written = stream_->write_all(*framed); !written)
    return fail(io_failure(written.error()));
  return read_status();
}

Result<std::vector<uint8_t>> TcpServerTransport::send_request_with_reply(
    const ADBServerRequest& request, bool with_reply) {
  // Without `with_reply` an OKAY alone is success and the body comes back empty.
  if (auto sent = send_request(request); !sent) return fail(sent.error());
  std::vector<uint8_t> body;
  if (!with_reply) return body;
  auto length = read_hex_length();
  if (!length) return fail(length.error());
  // The length comes from four hex digits, so it is at most 0xFFFF and a body never exceeds 65535
  // bytes.
  body.resize(*length);
  if (*length > 0) {
    if (auto got = stream_->read_exact(body); !got) return fail(io_failure(got.error()));
  }
  return body;
}

Result<void> TcpServerTransport::read_status() {
  if (!stream_) return fail(io_failure(not_connected()));
  uint8_t word[4];
  if (auto got = stream_->read_exact(word); !got) return fail(io_failure(got.error()));
  // The status bytes must be valid UTF-8 first: "\xff" followed by "KAY" fails as Utf8StrError at
  // index 0.
  if (auto bad = support::utf8_fault(word)) return fail(ADBError::utf8_str(*bad));
  std::string status = text_of(word);
  // Only ASCII letters are lowered, so "OkAy" matches, and an unknown word is reported in lower
  // case ("OKEY" as "okey").
  for (char& c : status)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (status == "okay") return {};
  if (status != "fail") return fail(ADBError::unknown_response_type(status));
  // After FAIL come a hex length and the message. Every path below returns a failure, even when
  // the message is read whole.
  auto length = read_hex_length();
  if (!length) return fail(length.error());
  std::vector<uint8_t> message(*length);
  if (*length > 0) {
    if (auto got = stream_->read_exact(message); !got) return fail(io_failure(got.error()));
  }
  // The message gets its own UTF-8 check, with an error kind different from that of the status and
  // length fields.
  if (auto bad = support::utf8_fault(message)) return fail(ADBError::utf8_from_bytes(*bad));
  return fail(ADBError::request_failed(text_of(message)));
}

Result<uint32_t> TcpServerTransport::read_hex_length() {
  if (!stream_) return fail(io_failure(not_connected()));
  uint8_t field[4];
  if (auto got = stream_->read_exact(field); !got) return fail(io_failure(got.error()));
  if (auto bad = support::utf8_fault(field)) return fail(ADBError::utf8_str(*bad));
  std::string_view digits(reinterpret_cast<const char*>(field), 4);
  // A single leading '+' is skipped and the three remaining characters are read as digits: "+003"
  // gives 3. Any other sign, as in "00-1", fails as an invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(ADBError::parse_int("invalid digit found in string"));
  uint32_t value = 0;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return fail(ADBError::parse_int("invalid digit found in string"));
    // Traced: "000A" gives 10 and "ffff" gives 65535. Four digits cannot overflow uint32_t.
    value = value * 16 + d;
  }
  return value;
}

}  // namespace quarnel
