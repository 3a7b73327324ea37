// File sync through the ADB server: after "sync:" the connection carries the sync records as
// raw bytes.
#include <ctime>
#include <limits>

#include "quarnel/server_device/adb_server_device.h"
#include "support/utf8.h"
#include "utils/log.h"
#include "utils/request_checks.h"

namespace quarnel {

namespace {

// This is the size of the pull and push buffers and the most bytes one DATA request carries; e.g.
// a 150000-byte push goes as 65535, 65535 and 18930.
constexpr size_t kBufferSize = 65535;

// Views the characters as bytes without copying, so the span is valid only while the text lives.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// SyncInput and ByteSource report IoError, so an ADBError that is not already an I/O error
// survives only as its display text under IoErrorKind::Other.
IoError as_io_error(const ADBError& error) {
  if (error.kind() == ADBError::Kind::IOError) return error.io_error();
  return IoError{IoErrorKind::Other, error.display()};
}

class StreamInput final : public SyncInput {
 public:
  explicit StreamInput(TcpStream& stream) : stream_(stream) {}
  Result<void> read_exact(std::span<uint8_t> out) override {
    if (auto r = stream_.read_exact(out); !r) return fail(ADBError::io(r.error()));
    return {};
  }

 private:
  TcpStream& stream_;
};

}  // namespace

// One sync conversation on a connection switched to the phone. A failed exchange leaves the
// session unusable; the end sends QUIT only after exchanges that succeeded.
class ServerSyncSession {
 public:
  // Sends "sync:" through open_service, so on success the connection is switched to the phone and
  // in sync mode, and the session owns the transport.
  static Result<ServerSyncSession> open(ADBServerDevice& device) {
    auto transport = device.open_service(ADBLocalCommand::sync());
    if (!transport) return fail(transport.error());
    return ServerSyncSession(std::move(*transport));
  }
  // Marking the moved-from session ended keeps its destructor from sending QUIT on a transport it
  // no longer holds.
  ServerSyncSession(ServerSyncSession&& other) noexcept
      : transport_(std::move(other.transport_)), ended_(other.ended_) {
    other.ended_ = true;
  }
  // QUIT is best effort: its result is discarded, and nothing is sent once a request failed or the
  // session already ended.
  ~ServerSyncSession() { end(); }

  Result<SyncStat> stat(std::string_view path) {
    return guarded([&]() -> Result<SyncStat> {
      if (auto r = request("STAT", bytes_of(path)); !r) return fail(r.error());
      StreamInput input(stream());
      std::array<uint8_t, 4> id;
      if (auto r = input.read_exact(id); !r) return fail(r.error());
      // The reply is a 4-byte id and, for STAT, a 12-byte body; any other id becomes an error
      // through failure.
      if (!is(id, "STAT")) return fail(failure(input, id));
      std::array<uint8_t, 12> body;
      if (auto r = input.read_exact(body); !r) return fail(r.error());
      return SyncStat::from_body(body);
    });
  }

  Result<std::vector<SyncDirEntry>> list(std::string_view path) {
    return guarded([&]() -> Result<std::vector<SyncDirEntry>> {
      if (auto r = request("LIST", bytes_of(path)); !r) return fail(r.error());
      StreamInput input(stream());
      return read_sync_listing(input, UnknownSyncRecord::Fail);
    });
  }

  Result<void> receive(std::string_view source, ByteSink& destination);
  Result<void> send(ByteSource& source, std::string_view destination);

  // sync_request_bytes frames id and data into one record and can itself fail, in which case
  // nothing is written.
  Result<void> request(std::string_view id, std::span<const uint8_t> data) {
    auto bytes = sync_request_bytes(id, data);
    if (!bytes) return fail(bytes.error());
    if (auto r = stream().write_all(*bytes); !r) return fail(ADBError::io(r.error()));
    return {};
  }
  // Connected from `open` on: select_transport hands over a connected transport.
  TcpStream& stream() { return **transport_.stream(); }

  // The failure that a reply id other than the expected one stands for.
  static ADBError failure(SyncInput& input, const std::array<uint8_t, 4>& id) {
    // After FAIL the phone's message follows and is consumed here, so the error carries the
    // phone's text; any other id is reported with its 4 bytes as lossy UTF-8.
    if (is(id, "FAIL")) return read_sync_fail_message(input);
    return ADBError::unknown_response_type("unexpected sync response " + support::lossy_utf8(id));
  }
  static bool is(const std::array<uint8_t, 4>& id, std::string_view word) {
    return std::string_view(reinterpret_cast<const char*>(id.data()), 4) == word;
  }

 private:
  explicit ServerSyncSession(TcpServerTransport transport) : transport_(std::move(transport)) {}

  // Runs an exchange only on a live session and marks it ended on failure, since the stream may be
  // left mid-record; later calls then fail without touching the network.
  template <class F>
  auto guarded(F exchange) -> decltype(exchange()) {
    if (ended_)
      return fail(ADBError::request_failed(
          "sync session cannot be used anymore: it has been ended, or a previous request failed"));
    auto result = exchange();
    if (!result) ended_ = true;
    return result;
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    (void)request("QUIT", {});
  }

  TcpServerTransport transport_;
  bool ended_ = false;
};

// The file data of a pull as a byte source.
class SyncDataReader final : public ByteSource {
 public:
  // input_ is declared before reader_, so it is constructed first and the reader gets a live
  // reference.
  explicit SyncDataReader(ServerSyncSession& session)
      : input_(session.stream()), reader_(input_, SyncFileReader::Wording::Server) {}
  support::expected<size_t, IoError> read(std::span<uint8_t> buffer) override {
    auto n = reader_.read(buffer);
    if (!n) return support::unexpected(as_io_error(n.error()));
    return *n;
  }

 private:
  StreamInput input_;
  SyncFileReader reader_;
};

// The pushed bytes as DATA chunks of at most 65535 bytes; small writes are gathered.
class SyncDataWriter final : public ByteSink {
 public:
  explicit SyncDataWriter(ServerSyncSession& session) : session_(session) {
    pending_.reserve(kBufferSize);
  }
  IoResult write_all(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      // Copies only what fits; e.g. with 65000 bytes pending and 1000 written, 535 fill the buffer
      // and go as one DATA, and the other 465 start the next chunk.
      const size_t n = std::min(data.size(), kBufferSize - pending_.size());
      pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<long>(n));
      data = data.subspan(n);
      if (pending_.size() == kBufferSize) {
        if (auto r = flush(); !r) return r;
      }
    }
    return {};
  }
  // Called at the end of a push to send the last, shorter chunk. The buffer is cleared even when
  // the request fails.
  IoResult flush() override {
    if (pending_.empty()) return {};
    auto r = session_.request("DATA", pending_);
    pending_.clear();
    if (!r) return support::unexpected(as_io_error(r.error()));
    return {};
  }

 private:
  ServerSyncSession& session_;
  std::vector<uint8_t> pending_;
};

// RECV is answered by data records; SyncDataReader yields their payload until it reports 0 bytes,
// after which the destination is flushed.
Result<void> ServerSyncSession::receive(std::string_view source, ByteSink& destination) {
  return guarded([&]() -> Result<void> {
    if (auto r = request("RECV", bytes_of(source)); !r) return fail(r.error());
    SyncDataReader reader(*this);
    std::vector<uint8_t> buffer(kBufferSize);
    for (;;) {
      auto n = reader.read(buffer);
      if (!n) return fail(ADBError::io(n.error()));
      if (*n == 0) break;
      if (auto w = destination.write_all(std::span(buffer.data(), *n)); !w)
        return fail(ADBError::io(w.error()));
    }
    if (auto f = destination.flush(); !f) return fail(ADBError::io(f.error()));
    return {};
  });
}

Result<void> ServerSyncSession::send(ByteSource& source, std::string_view destination) {
  return guarded([&]() -> Result<void> {
    logger("Quarnel::server_device::commands::sync::send")
        ->debug("Sending data to {}", destination);
    const std::string target = std::string(destination) + ",0777";
    if (auto r = request("SEND", bytes_of(target)); !r) return fail(r.error());
    SyncDataWriter writer(*this);
    std::vector<uint8_t> buffer(kBufferSize);
    for (;;) {
      auto n = source.read(buffer);
      if (!n) {
        // An interrupted read of the source is retried; any other read error ends the push and,
        // through guarded, the session.
        if (n.error().kind == IoErrorKind::Interrupted) continue;
        return fail(ADBError::io(n.error()));
      }
      if (*n == 0) break;
      if (auto w = writer.write_all(std::span(buffer.data(), *n)); !w)
        return fail(ADBError::io(w.error()));
    }
    if (auto f = writer.flush(); !f) return fail(ADBError::io(f.error()));
    // DONE carries the current time as 32-bit seconds; a clock before 1970 or beyond what uint32_t
    // holds fails the push before DONE is sent.
    const std::time_t now = std::time(nullptr);
    if (now < 0) return fail(ADBError::request_failed("SystemTime before UNIX EPOCH!"));
    if (static_cast<uint64_t>(now) > std::numeric_limits<uint32_t>::max())
      return fail(ADBError::integer_conversion(ADBError::IntOverflow::TooLarge));
    auto done = SyncHeader::make("DONE", static_cast<uint32_t>(now)).to_bytes();
    if (auto w = stream().write_all(done); !w) return fail(ADBError::io(w.error()));
    StreamInput input(stream());
    std::array<uint8_t, 4> id;
    if (auto r = input.read_exact(id); !r) return fail(r.error());
    // The phone confirms with OKAY plus 4 bytes that are read and dropped so nothing is left
    // unread; FAIL brings its message instead.
    if (!is(id, "OKAY")) return fail(failure(input, id));
    std::array<uint8_t, 4> ignored;
    return input.read_exact(ignored);
  });
}

// Each public sync operation checks the path for NUL and opens a fresh session for one exchange.
// The session's destructor sends QUIT only if that exchange succeeded.
Result<SyncStat> ADBServerDevice::stat(std::string_view path) {
  if (auto r = check_no_nul("phone path", path); !r) return fail(r.error());
  auto session = ServerSyncSession::open(*this);
  if (!session) return fail(session.error());
  return session->stat(path);
}

Result<std::vector<SyncDirEntry>> ADBServerDevice::list(std::string_view path) {
  if (auto r = check_no_nul("phone path", path); !r) return fail(r.error());
  auto session = ServerSyncSession::open(*this);
  if (!session) return fail(session.error());
  return session->list(path);
}

Result<void> ADBServerDevice::pull(std::string_view source, ByteSink& destination) {
  if (auto r = check_no_nul("phone path", source); !r) return fail(r.error());
  auto session = ServerSyncSession::open(*this);
  if (!session) return fail(session.error());
  return session->receive(source, destination);
}

Result<void> ADBServerDevice::push(ByteSource& source, std::string_view destination) {
  if (auto r = check_no_nul("phone path", destination); !r) return fail(r.error());
  logger("Quarnel::server_device::commands::send")->info("Sending data to {}", destination);
  auto session = ServerSyncSession::open(*this);
  if (!session) return fail(session.error());
  return session->send(source, destination);
}

}  // namespace quarnel
