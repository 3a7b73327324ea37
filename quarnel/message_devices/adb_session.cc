/*
 * Implements one ADB stream's reads and writes on top of a per-stream channel fed by the reader
 * thread and a USB transport shared with other streams. Every read path drains `pending_` first,
 * which holds messages the phone sent while a write was waiting for its OKAY, and only then takes
 * from the channel. `recv` adds the OKAY for each WRTE, while `next_item` leaves acknowledging to
 * its caller. A CLSE seen on any path sets the shared closed flag, and `close` sends at most one
 * CLSE per flag. The sync helpers read records spread across payloads through these same read
 * paths.
 */
#include "message_devices/adb_session.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "models/service_answer.h"
#include "support/utf8.h"

namespace quarnel {

ADBSession::ADBSession(USBTransport transport, RequestSender request_sender,
                       std::shared_ptr<std::atomic<bool>> closed, uint32_t local_id,
                       uint32_t remote_id, SessionReceiver receiver, uint32_t max_payload,
                       bool local_id_announced)
    : transport_(std::move(transport)),
      request_sender_(std::move(request_sender)),
      closed_(std::move(closed)),
      local_id_(local_id),
      remote_id_(remote_id),
      receiver_(std::move(receiver)),
      max_payload_(max_payload),
      local_id_announced_(local_id_announced) {}

ADBSession::~ADBSession() {
  if (!receiver_) return;  // moved from
  (void)close();
  // Close runs first, so any CLSE goes out before `local_id_` is unregistered from the reader. Its
  // result is dropped because a destructor has no way to report it.
  request_sender_.send(SessionRequest{SessionRequest::Kind::Unregister, local_id_, {}, {}});
}

Result<void> ADBSession::send(MessageCommand command, std::span<const uint8_t> payload) {
  // A CLSE for a stream whose local id the phone was never told carries 0 as arg0; every other
  // message carries `local_id_`. For example, on a phone-opened stream before
  // `set_local_id_announced`, the CLSE is (0, remote_id_).
  const uint32_t arg0 = command == MessageCommand::Clse && !local_id_announced_ ? 0 : local_id_;
  auto message = ADBTransportMessage::try_new(command, arg0, remote_id_, payload);
  if (!message) return fail(message.error());
  return transport_.write_message(std::move(*message), kWriteTimeout);
}

namespace {

// Turns a channel item into a result. No item means the channel has ended, and an ADBError item is
// passed on as the failure. A CLSE sets the shared flag before it is returned, so writers and
// `is_closed` see it at once.
Result<ADBTransportMessage> taken(std::optional<SessionItem> item,
                                  const std::shared_ptr<std::atomic<bool>>& closed) {
  if (!item) return fail(connection_lost("message reader stopped"));
  if (auto* error = std::get_if<ADBError>(&*item)) return fail(std::move(*error));
  auto message = std::move(std::get<ADBTransportMessage>(*item));
  if (message.command() == MessageCommand::Clse) closed->store(true);
  return message;
}

}  // namespace

Result<ADBTransportMessage> ADBSession::next_item() {
  if (!pending_.empty()) {
    ADBTransportMessage m = std::move(pending_.front());
    pending_.pop_front();
    return m;
  }
  return taken(receiver_.recv(), closed_);
}

Result<ADBTransportMessage> ADBSession::next_item(Timeout limit) {
  // Held messages are returned without waiting, so the limit only applies to an empty queue.
  if (!pending_.empty()) return next_item();
  bool timed_out = false;
  // A timeout is reported through the flag rather than the item, so the flag is checked before the
  // item is read.
  auto item = receiver_.recv_for(limit, timed_out);
  if (timed_out)
    return fail(ADBError::io(IoErrorKind::TimedOut, "no answer from the device within " +
                                                        std::to_string(limit.count()) + " ms"));
  return taken(std::move(item), closed_);
}

Result<ADBTransportMessage> ADBSession::recv() {
  auto message = next_item();
  if (!message) return message;
  // Data of a stream that either side has closed already waits for no acknowledgement.
  if (message->command() == MessageCommand::Write && !closed_->load()) {
    // If the OKAY cannot be sent, the message is not handed out and the read fails with the send
    // error.
    if (auto r = send(MessageCommand::Okay); !r) return fail(r.error());
  }
  return message;
}

Result<void> ADBSession::write(std::span<const uint8_t> bytes) {
  // The phone reads no message past its maximum payload: longer data goes in pieces, each
  // acknowledged before the next.
  const size_t step = std::max<size_t>(max_payload_, 1);
  size_t sent = 0;
  // Do-while: empty `bytes` still sends one empty WRTE and waits for its OKAY.
  do {
    const size_t piece = std::min(bytes.size() - sent, step);
    if (auto r = write_piece(bytes.subspan(sent, piece)); !r) return r;
    sent += piece;
  } while (sent < bytes.size());
  return {};
}

Result<void> ADBSession::write_piece(std::span<const uint8_t> bytes) {
  if (auto r = send(MessageCommand::Write, bytes); !r) return r;
  for (;;) {
    // Reads the channel directly rather than through `next_item`, because the queue being filled
    // here must not be read back. For that reason this loop sets `closed_` itself.
    auto item = receiver_.recv();
    if (!item) return fail(connection_lost("message reader stopped"));
    if (auto* error = std::get_if<ADBError>(&*item)) return fail(std::move(*error));
    auto message = std::move(std::get<ADBTransportMessage>(*item));
    switch (message.command()) {
      case MessageCommand::Okay: return {};
      case MessageCommand::Write:
        // The phone may send before it acknowledges ours: its data is kept for the next read
        // and acknowledged when taken, which holds the phone's next message back until then.
        if (pending_.size() >= kUnacknowledgedWindow) {
          (void)close();
          return fail(flooded_stream_error());
        }
        pending_.push_back(std::move(message));
        continue;
      case MessageCommand::Clse:
        closed_->store(true);
        // The CLSE is queued after the data that came before it, so later reads see that data
        // first and then the close.
        pending_.push_back(std::move(message));
        return fail(ADBError::wrong_response("CLSE", "OKAY"));
      default: return fail(ADBError::wrong_response(command_word(message.command()), "OKAY"));
    }
  }
}

IoResult ADBSession::write_all(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  // The ADB error is flattened to an IoError of kind Other that carries its display text.
  if (auto r = write(bytes); !r)
    return support::unexpected(IoError{IoErrorKind::Other, r.error().display()});
  return {};
}

Result<ADBSession::ServiceAnswer> ADBSession::read_to_end(std::optional<size_t> limit) {
  ServiceAnswer answer;
  for (;;) {
    // `recv` acknowledges each WRTE. A failed `recv` ends the loop with what was gathered and the
    // error in `lost`, not as a failure.
    auto message = recv();
    if (!message) {
      answer.lost = message.error();
      return answer;
    }
    switch (message->command()) {
      case MessageCommand::Write:
        // Without a limit, payloads are acknowledged and dropped.
        if (!limit) break;
        // `answer.bytes` never exceeds `*limit`, so the subtraction cannot wrap. For example, with
        // limit 100, 90 bytes held and a 20-byte payload, 20 > 10 fails.
        if (message->payload.size() > *limit - answer.bytes.size())
          return fail(service_answer_too_long());
        answer.bytes.insert(answer.bytes.end(), message->payload.begin(), message->payload.end());
        break;
      case MessageCommand::Okay: break;
      case MessageCommand::Clse: return answer;
      default:
        return fail(ADBError::request_failed(std::string("Wrong command received ") +
                                             command_word(message->command())));
    }
  }
}

Result<std::vector<uint8_t>> ADBSession::read_until_close() {
  // A lost connection turns into a failure here, unlike `read_service_answer`, which returns it as
  // `lost`.
  auto answer = read_to_end(kMaxServiceAnswer);
  if (!answer) return fail(answer.error());
  if (answer->lost) return fail(std::move(*answer->lost));
  return std::move(answer->bytes);
}

Result<void> ADBSession::drain_until_close() {
  auto answer = read_to_end(std::nullopt);
  if (!answer) return fail(answer.error());
  if (answer->lost) return fail(std::move(*answer->lost));
  return {};
}

Result<ADBSession::ServiceAnswer> ADBSession::read_service_answer() {
  return read_to_end(kMaxServiceAnswer);
}

Result<void> ADBSession::close() {
  // `exchange` lets only the first caller that flips the flag send CLSE. If the phone's CLSE
  // already set the flag, nothing is sent.
  if (closed_->exchange(true)) return {};
  return send(MessageCommand::Clse);
}

Result<void> TransportSlot::write_message(ADBTransportMessage message, Timeout timeout) {
  // The lock is held across the whole write, which is what makes `empty()` wait for a write in
  // progress.
  std::lock_guard lock(mutex_);
  if (!transport_) return fail(ADBError::io(IoErrorKind::BrokenPipe, "device closed"));
  return transport_->write_message(std::move(message), timeout);
}

void TransportSlot::empty() {
  std::optional<USBTransport> taken;
  {
    std::lock_guard lock(mutex_);
    // The transport is moved out under the lock and destroyed at scope end, after the lock is
    // released.
    taken.swap(transport_);
  }
}

ADBSessionWriter ADBSession::writer() const {
  // The writer gets its own slot around a copy of this session's transport, but shares the closed
  // flag so it sees a CLSE taken by the reading side.
  return ADBSessionWriter(std::make_shared<TransportSlot>(transport_), closed_, max_payload_,
                          local_id_, remote_id_);
}

support::expected<uint64_t, IoError> ADBSessionWriter::copy_from(ByteSource& source) {
  // Reads at most 8192 bytes at a time; an Interrupted read is retried, and a zero-byte read ends
  // the copy with the running total.
  std::vector<uint8_t> buffer(8192);
  uint64_t total = 0;
  for (;;) {
    auto n = source.read(buffer);
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      return support::unexpected(n.error());
    }
    if (*n == 0) return total;
    size_t sent = 0;
    while (sent < *n) {
      // Checked before every piece. For example, an 8192-byte read with max_payload 4096 goes as
      // two WRTE messages, and each may be refused once the phone has closed.
      if (closed_->load())
        return support::unexpected(IoError{IoErrorKind::BrokenPipe, "stream closed by remote"});
      const size_t piece = std::min<size_t>(*n - sent, max_payload_);
      auto message =
          ADBTransportMessage::try_new(MessageCommand::Write, local_id_, remote_id_,
                                       std::span<const uint8_t>(buffer.data() + sent, piece));
      if (!message)
        return support::unexpected(IoError{IoErrorKind::Other, message.error().display()});
      if (auto r = transport_->write_message(std::move(*message), kWriteTimeout); !r)
        return support::unexpected(IoError{IoErrorKind::InvalidData, r.error().display()});
      if (piece == 0)
        return support::unexpected(IoError{IoErrorKind::WriteZero, "failed to write whole buffer"});
      sent += piece;
      total += piece;
    }
  }
}

namespace {

ADBError closed_during_sync() {
  return ADBError::request_failed("device closed the session during a sync transfer");
}

}  // namespace

Result<void> SessionSyncInput::refill() {
  // Under WhenUsed, the OKAY for the payload just used up goes out only now, when more is needed.
  if (unacknowledged_) {
    unacknowledged_ = false;
    if (auto r = session_.acknowledge(); !r) return r;
  }
  // A phone that closed the stream may have said why before it did.
  if (session_.is_closed() && !session_.holds_unread()) return fail(closed_during_sync());
  auto message = ack_ == Ack::OnReceive ? session_.recv() : session_.next_item();
  if (!message) return fail(message.error());
  switch (message->command()) {
    case MessageCommand::Write:
      buffer_ = std::move(message->payload);
      at_ = 0;
      unacknowledged_ = ack_ == Ack::WhenUsed;
      return {};
    // An OKAY leaves the buffer empty, so `read_exact` loops back into another refill.
    case MessageCommand::Okay: return {};
    case MessageCommand::Clse: return fail(closed_during_sync());
    default:
      return fail(ADBError::request_failed(std::string("Wrong command received ") +
                                           command_word(message->command())));
  }
}

void SessionSyncInput::release_held() {
  // Nothing is owed once the stream is closed, and nothing is sent then.
  if (!unacknowledged_ || session_.is_closed()) return;
  unacknowledged_ = false;
  (void)session_.acknowledge();
}

// Copies across payload boundaries. For example, asking for 12 bytes from payloads of 5 and 10
// copies 5, refills, copies 7, and leaves 3 held.
Result<void> SessionSyncInput::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (at_ == buffer_.size()) {
      if (auto r = refill(); !r) return r;
      continue;
    }
    const size_t n = std::min(out.size() - done, buffer_.size() - at_);
    std::memcpy(out.data() + done, buffer_.data() + at_, n);
    at_ += n;
    done += n;
  }
  return {};
}

ADBError sync_request_failure(ADBSession& session, ADBError write_error) {
  // Only a closed stream with queued messages can hold a FAIL. Because the stream is closed,
  // `recv` sends no OKAY while reading them.
  if (!session.is_closed() || !session.holds_unread()) return write_error;
  SessionSyncInput reply(session, SessionSyncInput::Ack::OnReceive);
  std::array<uint8_t, 4> id;
  // If the id cannot be read, or it is not FAIL, the original write error is what comes back.
  if (!reply.read_exact(id)) return write_error;
  if (std::string_view(reinterpret_cast<const char*>(id.data()), id.size()) != "FAIL")
    return write_error;
  return read_sync_fail_message(reply);
}

Result<SyncStat> sync_stat(ADBSession& session, std::string_view path) {
  // The path length must fit the header's 32-bit length field.
  if (path.size() > UINT32_MAX)
    return fail(ADBError::integer_conversion(ADBError::IntOverflow::TooLarge));
  auto header = SyncHeader::make("STAT", static_cast<uint32_t>(path.size())).to_bytes();
  if (auto r = session.write(header); !r) return fail(sync_request_failure(session, r.error()));
  if (auto r = session.write(std::span(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
      !r)
    return fail(sync_request_failure(session, r.error()));
  // "STAT" and the 12-byte record, or "FAIL" and the phone's message, read across as many
  // payloads as the phone cuts them into.
  SessionSyncInput reply(session, SessionSyncInput::Ack::OnReceive);
  std::array<uint8_t, 4> id;
  if (auto r = reply.read_exact(id); !r) return fail(r.error());
  const std::string_view word(reinterpret_cast<const char*>(id.data()), id.size());
  if (word == "STAT") {
    std::array<uint8_t, 12> body;
    if (auto r = reply.read_exact(body); !r) return fail(r.error());
    // The record is all the phone says until our next request.
    if (reply.held() != 0) return fail(ADBError::conversion());
    return SyncStat::from_body(body);
  }
  if (word == "FAIL") return fail(read_sync_fail_message(reply));
  return fail(
      ADBError::unknown_response_type("unexpected sync response " + support::lossy_utf8(id)));
}

}  // namespace quarnel
