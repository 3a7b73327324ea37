// File sync on the USB device: one "sync:" stream per operation, the sync records inside its
// WRTE payloads.
#include <ctime>
#include <limits>

#include "message_devices/adb_message_device_internal.h"
#include "support/utf8.h"
#include "utils/request_checks.h"

namespace quarnel {

namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

Result<void> write_request(ADBSession& session, std::string_view id, std::string_view data) {
  auto bytes = sync_request_bytes(id, bytes_of(data));
  if (!bytes) return fail(bytes.error());
  if (auto r = session.write(*bytes); !r) return fail(sync_request_failure(session, r.error()));
  return {};
}

// QUIT, then whatever the phone says until it closes the stream, read and dropped: it is no
// answer of ours, and a phone may go on long after it.
Result<void> sync_end(ADBSession& session) {
  if (auto r = session.write(SyncHeader::make("QUIT", 0).to_bytes()); !r) return r;
  return session.drain_until_close();
}

Result<uint32_t> transfer_time() {
  const std::time_t now = std::time(nullptr);
  if (now < 0) return fail(ADBError::request_failed("SystemTime before unix epoch"));
  if (static_cast<uint64_t>(now) > std::numeric_limits<uint32_t>::max())
    return fail(ADBError::integer_conversion(ADBError::IntOverflow::TooLarge));
  return static_cast<uint32_t>(now);
}

// DATA chunks packed into WRTE messages of at most max_payload bytes, then DONE and the
// phone's verdict.
Result<void> sync_send_data(ADBSession& session, ByteSource& source, uint32_t max_payload) {
  std::vector<uint8_t> read_buffer(kSyncMaxDataChunk);
  std::vector<uint8_t> outgoing;
  outgoing.reserve(max_payload);
  bool end = false;
  while (!end) {
    outgoing.clear();
    while (outgoing.size() + 8 < max_payload) {
      const size_t want = std::min<size_t>(max_payload - outgoing.size() - 8, kSyncMaxDataChunk);
      auto n = source.read(std::span(read_buffer.data(), want));
      if (!n) {
        if (n.error().kind == IoErrorKind::Interrupted) continue;
        return fail(ADBError::io(n.error()));
      }
      if (*n == 0) {
        end = true;
        break;
      }
      auto header = SyncHeader::make("DATA", static_cast<uint32_t>(*n)).to_bytes();
      outgoing.insert(outgoing.end(), header.begin(), header.end());
      outgoing.insert(outgoing.end(), read_buffer.begin(),
                      read_buffer.begin() + static_cast<long>(*n));
    }
    if (!outgoing.empty()) {
      if (auto r = session.write(outgoing); !r) return r;
    }
  }
  auto now = transfer_time();
  if (!now) return fail(now.error());
  if (auto r = session.write(SyncHeader::make("DONE", *now).to_bytes()); !r) return r;
  // The phone's verdict: "OKAY", or "FAIL" with its message.
  SessionSyncInput input(session, SessionSyncInput::Ack::OnReceive);
  std::array<uint8_t, 4> id;
  if (auto r = input.read_exact(id); !r) return r;
  auto verdict = SyncHeader::make(std::string_view(reinterpret_cast<char*>(id.data()), 4), 0);
  if (verdict.is("OKAY")) {
    std::array<uint8_t, 4> ignored;
    return input.read_exact(ignored);
  }
  if (verdict.is("FAIL")) return fail(read_sync_fail_message(input));
  return fail(
      ADBError::unknown_response_type("unexpected sync response " + support::lossy_utf8(id)));
}

}  // namespace

Result<SyncStat> ADBMessageDevice::stat(std::string_view path) {
  if (auto r = check_no_nul("phone path", path); !r) return fail(r.error());
  auto session = open_session(*this, ADBLocalCommand::sync());
  if (!session) return fail(session.error());
  auto stat = sync_stat(*session, path);
  if (!stat) return stat;
  if (auto r = sync_end(*session); !r) return fail(r.error());
  return stat;
}

Result<std::vector<SyncDirEntry>> ADBMessageDevice::list(std::string_view path) {
  if (auto r = check_no_nul("phone path", path); !r) return fail(r.error());
  auto session = open_session(*this, ADBLocalCommand::sync());
  if (!session) return fail(session.error());
  Result<std::vector<SyncDirEntry>> result = std::vector<SyncDirEntry>{};
  if (auto r = write_request(*session, "LIST", path); !r) {
    result = fail(r.error());
  } else {
    SessionSyncInput input(*session, SessionSyncInput::Ack::WhenUsed);
    result = read_sync_listing(input, UnknownSyncRecord::Skip);
    // A failed listing ends with the stream's close (its release), as on the server: the
    // phone may be mid-reply, or behind a record we refused, and a QUIT it never answers would
    // hold the caller with the error in hand.
    if (!result) return result;
    // DONE's body may still wait behind the payload that held "DONE": the phone sends it, and
    // reads our QUIT, only once that payload is acknowledged.
    input.release_held();
  }
  // A stream the phone closed takes no QUIT.
  if (session->is_closed()) return result;
  auto ended = sync_end(*session);
  if (!result) return result;
  if (!ended) return fail(ended.error());
  return result;
}

Result<void> ADBMessageDevice::pull(std::string_view source, ByteSink& destination) {
  if (auto r = check_no_nul("phone path", source); !r) return r;
  auto session = open_session(*this, ADBLocalCommand::sync());
  if (!session) return fail(session.error());
  auto stat = sync_stat(*session, source);
  if (!stat) return fail(stat.error());
  if (stat->mode == 0)
    return fail(ADBError::unknown_response_type("mode is 0: source file does not exist"));
  auto header = SyncHeader::make("RECV", static_cast<uint32_t>(source.size())).to_bytes();
  if (auto r = session->write(header); !r) return fail(sync_request_failure(*session, r.error()));
  if (auto r = session->write(bytes_of(source)); !r)
    return fail(sync_request_failure(*session, r.error()));
  SessionSyncInput input(*session, SessionSyncInput::Ack::OnReceive);
  SyncFileReader reader(input, SyncFileReader::Wording::Usb);
  std::vector<uint8_t> piece(8192);
  for (;;) {
    auto n = reader.read(piece);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = destination.write_all(std::span(piece.data(), *n)); !w)
      return fail(ADBError::io(w.error()));
  }
  return sync_end(*session);
}

Result<void> ADBMessageDevice::push(ByteSource& source, std::string_view destination) {
  if (auto r = check_no_nul("phone path", destination); !r) return r;
  const std::string target = std::string(destination) + ",0777";
  if (target.size() > std::numeric_limits<uint32_t>::max())
    return fail(ADBError::integer_conversion(ADBError::IntOverflow::TooLarge));
  // Each WRTE must hold a DATA header and at least one byte, or the transfer never ends.
  if (max_payload() <= 8)
    return fail(ADBError::request_failed("maximum payload of " + std::to_string(max_payload()) +
                                         " bytes leaves no room for a sync DATA chunk"));
  auto session = open_session(*this, ADBLocalCommand::sync());
  if (!session) return fail(session.error());
  if (auto r = write_request(*session, "SEND", target); !r) return r;
  // The phone judges the target once it has its header and may refuse it while data goes.
  if (auto r = sync_send_data(*session, source, max_payload()); !r)
    return fail(sync_request_failure(*session, r.error()));
  return sync_end(*session);
}

}  // namespace quarnel
