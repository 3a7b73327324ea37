#include "quarnel/server_device/adb_server_device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "utils/request_checks.h"
#include "utils/thread_name.h"

namespace quarnel {

namespace {

constexpr size_t kPieceSize = 65535;
// What a phone without "shell_v2" is taken to read in one message: older Android versions
// offer no more, and the server reports no phone's payload.
constexpr uint32_t kOlderPhonePayload = 4096;
constexpr size_t kReadBufferSize = 8192;

// Shell protocol packets: the id, the payload length (u32 little-endian), the payload.
enum PacketId : uint8_t { kStdin = 0, kStdout = 1, kStderr = 2, kExit = 3, kCloseStdin = 4 };
constexpr size_t kPacketHeaderSize = 5;

void put_packet_header(uint8_t* at, uint8_t id, uint32_t length) {
  at[0] = id;
  for (int i = 0; i < 4; ++i) at[1 + i] = static_cast<uint8_t>(length >> (8 * i));
}

// How a refusal names the request.
std::string_view request_name(ADBLocalCommand::Kind kind) {
  switch (kind) {
    case ADBLocalCommand::Kind::ShellCommand: return "shell request";
    case ADBLocalCommand::Kind::Uninstall: return "uninstall request";
    case ADBLocalCommand::Kind::Reverse:
    case ADBLocalCommand::Kind::ReverseRemove: return "reverse request";
    default: return "service request";
  }
}

bool ends_command(const IoError& error) {
  return error.kind == IoErrorKind::BrokenPipe || error.kind == IoErrorKind::UnexpectedEof;
}

// Reads through an 8192-byte buffer; large reads with an empty buffer bypass it.
class BufferedReader {
 public:
  explicit BufferedReader(TcpStream& stream) : stream_(stream) {}

  support::expected<size_t, IoError> read_some(std::span<uint8_t> dest) {
    if (dest.empty()) return size_t{0};
    if (begin_ == end_) {
      if (dest.size() >= sizeof buffer_) return stream_.read_some(dest);
      auto n = stream_.read_some(buffer_);
      if (!n) return n;
      begin_ = 0;
      end_ = *n;
      if (*n == 0) return size_t{0};
    }
    size_t n = std::min(dest.size(), end_ - begin_);
    std::memcpy(dest.data(), buffer_ + begin_, n);
    begin_ += n;
    return n;
  }

  support::expected<void, IoError> read_exact(std::span<uint8_t> dest) {
    size_t done = 0;
    while (done < dest.size()) {
      auto n = read_some(dest.subspan(done));
      if (!n) return support::unexpected(n.error());
      if (*n == 0)
        return support::unexpected(
            IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
      done += *n;
    }
    return {};
  }

 private:
  TcpStream& stream_;
  uint8_t buffer_[kReadBufferSize];
  size_t begin_ = 0, end_ = 0;
};

// What the input thread of an interactive exchange reports to the caller.
struct InputOutcome {
  std::mutex mutex;
  std::optional<ADBError> error;  // guarded by mutex
};

// The caller's output, flushed after every piece, noting whether it was the output that
// failed (and not the connection).
class OutputSink final : public ByteSink {
 public:
  explicit OutputSink(ByteSink& output) : output_(output) {}
  IoResult write_all(std::span<const uint8_t> data) override {
    IoResult r = output_.write_all(data);
    if (r) r = output_.flush();
    failed_ = failed_ || !r;
    return r;
  }
  bool failed() const { return failed_; }

 private:
  ByteSink& output_;
  bool failed_ = false;
};

// Shell protocol packets until the connection ends, or until the exit packet when
// `end_at_exit`: standard output to `out`, standard error to `err` (or `out`). No length the
// phone sends reserves memory: payloads pass through one piece buffer, and an exit packet
// other than 0 or 1 bytes is refused before anything of it is read.
Result<std::optional<uint8_t>> read_shell_packets(BufferedReader& reader, ByteSink* out,
                                                  ByteSink* err, bool end_at_exit) {
  std::vector<uint8_t> piece(kPieceSize);
  std::optional<uint8_t> exit_code;
  for (;;) {
    uint8_t header[kPacketHeaderSize];
    if (auto got = reader.read_exact(header); !got) {
      if (ends_command(got.error())) return exit_code;
      return fail(ADBError::io(got.error()));
    }
    const uint8_t id = header[0];
    const uint32_t length =
        static_cast<uint32_t>(header[1]) | static_cast<uint32_t>(header[2]) << 8 |
        static_cast<uint32_t>(header[3]) << 16 | static_cast<uint32_t>(header[4]) << 24;
    if (id == kStdout || id == kStderr) {
      ByteSink* sink = id == kStdout ? out : (err ? err : out);
      uint32_t remaining = length;
      while (remaining > 0) {
        size_t want = std::min<size_t>(remaining, kPieceSize);
        auto n = reader.read_some(std::span(piece.data(), want));
        if (!n) {
          if (ends_command(n.error())) return exit_code;
          return fail(ADBError::io(n.error()));
        }
        if (*n == 0) return exit_code;  // the connection ended inside the packet
        if (sink) {
          if (auto written = sink->write_all(std::span(piece.data(), *n)); !written)
            return fail(ADBError::io(written.error()));
        }
        remaining -= static_cast<uint32_t>(*n);
      }
    } else if (id == kExit) {
      if (length == 0) continue;
      if (length != 1)
        return fail(ADBError::shell_v2_parse("Spurious exit status packet with size of " +
                                             std::to_string(length) + " (should be 1)"));
      uint8_t code;
      if (auto got = reader.read_exact(std::span(&code, 1)); !got) {
        if (ends_command(got.error())) return exit_code;
        return fail(ADBError::io(got.error()));
      }
      exit_code = code;
      if (end_at_exit) return exit_code;
    } else {
      return fail(ADBError::io(IoErrorKind::InvalidData, "Invalid channel"));
    }
  }
}

}  // namespace

ADBServerDevice::ADBServerDevice(std::optional<std::string> identifier,
                                 std::optional<Ipv4SocketAddress> address)
    : identifier_(std::move(identifier)), server_address_(address.value_or(Ipv4SocketAddress{})) {}

Result<TcpServerTransport> ADBServerDevice::select_transport() {
  ADBHostCommand request = transport_id_ ? ADBHostCommand::transport_id(*transport_id_)
                           : identifier_ ? ADBHostCommand::transport_serial(*identifier_)
                                         : ADBHostCommand::transport_any();
  TcpServerTransport transport(server_address_);
  if (auto connected = transport.connect(); !connected) return fail(connected.error());
  if (auto switched = transport.send_request(request); !switched) {
    (void)transport.disconnect();
    return fail(switched.error());
  }
  return transport;
}

Result<TcpServerTransport> ADBServerDevice::open_service(const ADBLocalCommand& request,
                                                         std::optional<bool> shell_v2) {
  const std::string text = request.text();
  if (auto r = check_phone_reads(request_name(request.kind()), text, shell_v2); !r)
    return fail(r.error());
  auto transport = select_transport();
  if (!transport) return fail(transport.error());
  if (auto sent = transport->send_request(request); !sent) return fail(sent.error());
  return transport;
}

Result<std::vector<HostFeature>> ADBServerDevice::host_features() {
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_ && cache_->identifier == identifier_ && cache_->transport_id == transport_id_)
      return cache_->features;
  }
  auto transport = select_transport();
  if (!transport) return fail(transport.error());
  auto reply = transport->send_request_with_reply(ADBHostCommand::host_features(), true);
  (void)transport->disconnect();
  if (!reply) return fail(reply.error());
  std::vector<HostFeature> features = parse_host_features(*reply);
  std::lock_guard lock(cache_mutex_);
  cache_ = FeatureCache{identifier_, transport_id_, features};
  return features;
}

void ADBServerDevice::clear_host_features() {
  std::lock_guard lock(cache_mutex_);
  cache_.reset();
}

bool ADBServerDevice::has_shell_v2() {
  auto features = host_features();
  return features &&
         std::find(features->begin(), features->end(), HostFeature::ShellV2) != features->end();
}

Result<void> ADBServerDevice::check_phone_reads(std::string_view what, std::string_view request,
                                                std::optional<bool> shell_v2) {
  const size_t bytes = request.size() + 1;  // with its NUL
  if (bytes <= kOlderPhonePayload) return {};
  if (shell_v2 ? *shell_v2 : has_shell_v2()) return {};
  return fail(longer_than_phone_reads(what, bytes, kOlderPhonePayload, "a phone without shell_v2"));
}

Result<std::optional<uint8_t>> ADBServerDevice::shell_command(std::string_view command,
                                                              ByteSink* out, ByteSink* err) {
  if (auto r = check_shell_command(command); !r) return fail(r.error());
  const bool framed = has_shell_v2();
  ADBLocalCommand request = ADBLocalCommand::shell_command(std::string(command));
  if (framed) {
    std::vector<std::string> options = {"v2"};
    if (auto term = plain_term_from_environment()) options.push_back("TERM=" + *term);
    request = ADBLocalCommand::shell_command(std::string(command), std::move(options));
  }
  auto transport = open_service(request, framed);
  if (!transport) return fail(transport.error());
  auto stream = transport->stream();
  // The connection closes with `transport` on every path.
  return framed ? shell_v2(**stream, out, err) : shell_plain(**stream, out);
}

Result<std::optional<uint8_t>> ADBServerDevice::shell_v2(TcpStream& stream, ByteSink* out,
                                                         ByteSink* err) {
  BufferedReader reader(stream);
  return read_shell_packets(reader, out, err, false);
}

Result<std::optional<uint8_t>> ADBServerDevice::shell_plain(TcpStream& stream, ByteSink* out) {
  std::vector<uint8_t> piece(kPieceSize);
  for (;;) {
    auto n = stream.read_some(piece);
    if (!n) {
      if (ends_command(n.error())) break;
      return fail(ADBError::io(n.error()));
    }
    if (*n == 0) break;
    if (out) {
      if (auto written = out->write_all(std::span(piece.data(), *n)); !written)
        return fail(ADBError::io(written.error()));
    }
  }
  return std::optional<uint8_t>{};
}

Result<void> ADBServerDevice::shell(std::unique_ptr<ByteSource> input,
                                    std::unique_ptr<ByteSink> output) {
  auto term = plain_term_from_environment();
  // Built here rather than by the shared request type, so that only a plain TERM goes in.
  std::string text = term ? "shell,TERM=" + *term + ",pty:" : "shell,pty:";
  return run_interactive(ADBLocalCommand::raw(std::move(text)), std::move(input), std::move(output),
                         InteractiveFraming::Raw);
}

Result<void> ADBServerDevice::exec(std::string_view command, std::unique_ptr<ByteSource> input,
                                   std::unique_ptr<ByteSink> output) {
  // Only the shell protocol can tell the phone that the input has ended (close-stdin): a raw
  // stream cannot, as the server closes the whole stream at a half-close.
  if (has_shell_v2())
    return run_interactive(ADBLocalCommand::shell_command(std::string(command), {"v2"}),
                           std::move(input), std::move(output), InteractiveFraming::ShellV2);
  return run_interactive(ADBLocalCommand::exec(std::string(command)), std::move(input),
                         std::move(output), InteractiveFraming::Raw);
}

Result<void> ADBServerDevice::run_interactive(const ADBLocalCommand& request,
                                              std::unique_ptr<ByteSource> input,
                                              std::unique_ptr<ByteSink> output,
                                              InteractiveFraming framing) {
  // The shell protocol's framing goes only to a phone with "shell_v2".
  auto transport = open_service(
      request, framing == InteractiveFraming::ShellV2 ? std::optional(true) : std::nullopt);
  if (!transport) return fail(transport.error());
  TcpStream& stream = **transport->stream();
  auto reader_handle = stream.try_clone();
  if (!reader_handle) return fail(ADBError::io(reader_handle.error()));
  auto writer_handle = stream.try_clone();
  if (!writer_handle) return fail(ADBError::io(writer_handle.error()));

  const bool framed = framing == InteractiveFraming::ShellV2;
  auto outcome = std::make_shared<InputOutcome>();
  // Detached ("adb-srv-input"): it holds the input source, a clone of the server connection
  // and the shared outcome, and ends when the input ends, fails, or finds the connection shut.
  // At the input's end it only stops writing: the server has no half-close on a raw stream
  // and would close the whole stream at once, before the phone has answered. The phone's
  // own close ends the exchange. With the shell protocol the end goes as close-stdin.
  // A failed input ends the exchange at once: the connection is shut down both ways, which
  // ends the caller's wait for a phone that may wait for more input.
  try {
    std::thread([input = std::move(input), connection = std::move(*writer_handle), outcome,
                 framed]() mutable {
      set_current_thread_name("adb-srv-input");
      // Room for a packet header before each piece read.
      std::vector<uint8_t> buffer(kPacketHeaderSize + kReadBufferSize);
      const size_t at = framed ? kPacketHeaderSize : 0;
      std::optional<IoError> failure;
      for (;;) {
        auto n = input->read(std::span(buffer.data() + at, kReadBufferSize));
        if (!n) {
          failure = n.error();
          break;
        }
        if (*n == 0) {
          if (!framed) return;
          uint8_t close_stdin[kPacketHeaderSize];
          put_packet_header(close_stdin, kCloseStdin, 0);
          auto written = connection.write_all(close_stdin);
          if (written || written.error().kind == IoErrorKind::BrokenPipe) return;
          failure = written.error();
          break;
        }
        if (framed) put_packet_header(buffer.data(), kStdin, static_cast<uint32_t>(*n));
        if (auto written = connection.write_all(std::span(buffer.data(), at + *n)); !written) {
          if (written.error().kind == IoErrorKind::BrokenPipe) return;
          failure = written.error();
          break;
        }
      }
      {
        std::lock_guard lock(outcome->mutex);
        outcome->error = ADBError::io(*failure);
      }
      (void)connection.shutdown(TcpStream::Shutdown::Both);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(ADBError::io(IoErrorKind::Other,
                             std::string("cannot start the input thread: ") + e.what()));
  }

  OutputSink sink(*output);
  std::optional<ADBError> failure;
  if (framed) {
    BufferedReader reader(*reader_handle);
    if (auto done = read_shell_packets(reader, &sink, nullptr, true); !done) failure = done.error();
  } else {
    std::vector<uint8_t> piece(kPieceSize);
    for (;;) {
      auto n = reader_handle->read_some(piece);
      if (!n) {
        failure = ADBError::io(n.error());
        break;
      }
      if (*n == 0) break;
      if (auto written = sink.write_all(std::span(piece.data(), *n)); !written) {
        failure = ADBError::io(written.error());
        break;
      }
    }
  }
  (void)stream.shutdown(TcpStream::Shutdown::Both);
  if (failure && sink.failed()) return fail(std::move(*failure));
  {
    // The input's failure ended the exchange: it comes before what that did to the read.
    std::lock_guard lock(outcome->mutex);
    if (outcome->error) return fail(std::move(*outcome->error));
  }
  if (failure) return fail(std::move(*failure));
  return {};
}

}  // namespace quarnel
