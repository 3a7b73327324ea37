// One ADB stream on a USB connection. The reader thread fills the stream's channel; the
// stream writes its own messages (OPEN, WRTE, OKAY, CLSE) to the shared transport.
//
// A session is used by one thread at a time. Releasing it closes it (CLSE, unless the phone
// closed it or it never opened) and unregisters it from the reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "message_devices/message_dispatcher.h"
#include "quarnel/adb_device.h"
#include "quarnel/models/sync.h"

namespace quarnel {

// A transport its owner can take back: a thread that may outlive the device (the input of an
// interactive exchange) writes through it, and once the device is torn down that thread
// neither writes nor keeps the link open.
class TransportSlot {
 public:
  explicit TransportSlot(USBTransport transport) : transport_(std::move(transport)) {}
  // BrokenPipe "device closed" once emptied.
  Result<void> write_message(ADBTransportMessage message, Timeout timeout);
  // Drops the transport; waits for a write in progress.
  void empty();

 private:
  std::mutex mutex_;
  std::optional<USBTransport> transport_;  // guarded by mutex_
};

// The writing half that a thread other than the session's own copies input through.
class ADBSessionWriter {
 public:
  ADBSessionWriter(std::shared_ptr<TransportSlot> transport,
                   std::shared_ptr<std::atomic<bool>> closed, uint32_t max_payload,
                   uint32_t local_id, uint32_t remote_id)
      : transport_(std::move(transport)),
        closed_(std::move(closed)),
        max_payload_(max_payload),
        local_id_(local_id),
        remote_id_(remote_id) {}

  // Sends what `source` yields as WRTE pieces of at most max_payload bytes without waiting for
  // acknowledgements; BrokenPipe "stream closed by remote" once the stream is closed.
  // Returns the byte count at the end of the source.
  support::expected<uint64_t, IoError> copy_from(ByteSource& source);
  // One message through the same slot.
  Result<void> send(ADBTransportMessage message) const {
    return transport_->write_message(std::move(message), kWriteTimeout);
  }

 private:
  std::shared_ptr<TransportSlot> transport_;
  std::shared_ptr<std::atomic<bool>> closed_;
  uint32_t max_payload_;
  uint32_t local_id_;
  uint32_t remote_id_;
};

class ADBSession {
 public:
  ADBSession(USBTransport transport, RequestSender request_sender,
             std::shared_ptr<std::atomic<bool>> closed, uint32_t local_id, uint32_t remote_id,
             SessionReceiver receiver, uint32_t max_payload, bool local_id_announced);
  ADBSession(ADBSession&&) noexcept = default;
  ADBSession& operator=(ADBSession&&) = delete;
  ADBSession(const ADBSession&) = delete;
  ~ADBSession();

  // The next message of this stream. WRTE is acknowledged with OKAY before it is returned
  // (unless the stream is closed already); CLSE marks the stream closed.
  Result<ADBTransportMessage> recv();
  // One WRTE with all of `bytes` (in pieces of at most max_payload bytes when longer), then
  // waits for its OKAY (each piece's before the next goes). Data that arrives meanwhile is kept
  // for the next read and acknowledged only when it is taken, so that a phone within flow
  // control has at most one message waiting; past a few (a phone that ignores flow control)
  // the stream is closed with an error. A phone that closes the stream meanwhile fails the
  // write, and what it sent before its CLSE stays for the next read (`holds_unread`).
  Result<void> write(std::span<const uint8_t> bytes);
  // `write` for a byte sink: nothing for no bytes, the failure as an I/O error.
  IoResult write_all(std::span<const uint8_t> bytes);
  // What the phone sends until it closes the stream: a service's answer or verdict, at most
  // kMaxServiceAnswer bytes; a longer one fails with `service_answer_too_long` instead of
  // being held.
  Result<std::vector<uint8_t>> read_until_close();
  // Reads until the phone closes the stream and keeps nothing (what a service may still say
  // once it was told to end).
  Result<void> drain_until_close();
  // What a one-shot service wrote before its stream ended. `lost`: the stream ended otherwise
  // than by the phone's close (the connection went away, or an acknowledgement could not be
  // sent); what came before is kept, since a service may end the link on purpose.
  struct ServiceAnswer {
    std::vector<uint8_t> bytes;
    std::optional<ADBError> lost;
  };
  // A one-shot service's answer; one longer than kMaxServiceAnswer fails instead of being held.
  Result<ServiceAnswer> read_service_answer();
  // CLSE unless closed already; at most once per stream.
  Result<void> close();

  // The next item without acknowledging anything (the interactive exchange and the opening
  // use it): a message, or the error that ended the connection. Its taker acknowledges a
  // WRTE once it has used it.
  Result<ADBTransportMessage> next_item();
  // The same, waiting at most `limit`: TimedOut when nothing came.
  Result<ADBTransportMessage> next_item(Timeout limit);

  // OKAY for the phone's latest WRTE, for callers that acknowledge data only once used.
  Result<void> acknowledge() { return send(MessageCommand::Okay); }

  ADBSessionWriter writer() const;
  // A way into this stream's own channel for a thread that must wake whoever waits on it (the
  // input of an interactive exchange, when the input fails). Held, it keeps the channel from
  // ever reporting "disconnected": hold it no longer than that thread runs.
  SessionSender waker() const { return receiver_.sender(); }
  uint32_t local_id() const { return local_id_; }
  uint32_t remote_id() const { return remote_id_; }
  bool is_closed() const { return closed_->load(); }
  // Messages taken while a write waited, not read yet.
  bool holds_unread() const { return !pending_.empty(); }
  const std::shared_ptr<std::atomic<bool>>& closed_flag() const { return closed_; }
  const USBTransport& transport() const { return transport_; }
  const RequestSender& request_sender() const { return request_sender_; }
  uint32_t max_payload() const { return max_payload_; }
  // A stream the phone opened, once our OKAY told it our id: our CLSE then names it.
  void set_local_id_announced() { local_id_announced_ = true; }

  // Opening: the phone's OKAY names its id.
  void set_open(uint32_t remote_id) {
    remote_id_ = remote_id;
    closed_->store(false);
  }

 private:
  Result<void> send(MessageCommand command, std::span<const uint8_t> payload = {});
  Result<void> write_piece(std::span<const uint8_t> bytes);
  // Everything until the stream ends; more than `limit` bytes fail, and without a limit
  // nothing is kept.
  Result<ServiceAnswer> read_to_end(std::optional<size_t> limit);

  USBTransport transport_;
  RequestSender request_sender_;
  std::shared_ptr<std::atomic<bool>> closed_;
  uint32_t local_id_;
  uint32_t remote_id_;
  SessionReceiver receiver_;
  uint32_t max_payload_;
  bool local_id_announced_;
  // Messages taken from the channel while waiting for an acknowledgement, not acknowledged
  // yet: their OKAY goes out when they are taken.
  std::deque<ADBTransportMessage> pending_;
};

// The sync records that arrive in a stream's WRTE payloads, as one byte sequence.
// `OnReceive` acknowledges each payload as it arrives; `WhenUsed` only once it is used up and
// more is needed, so that the phone sends nothing we have not asked for. A stream the phone
// has closed fails at once instead of being waited on.
class SessionSyncInput final : public SyncInput {
 public:
  enum class Ack { OnReceive, WhenUsed };
  SessionSyncInput(ADBSession& session, Ack ack) : session_(session), ack_(ack) {}
  Result<void> read_exact(std::span<uint8_t> out) override;
  // Acknowledges a payload still held, so that a phone left mid-reply may go on to our next
  // request; an error is ignored.
  void release_held();
  // Bytes of the last payload not read yet.
  size_t held() const { return buffer_.size() - at_; }

 private:
  Result<void> refill();

  ADBSession& session_;
  Ack ack_;
  std::vector<uint8_t> buffer_;
  size_t at_ = 0;
  bool unacknowledged_ = false;
};

// What a sync request whose write failed comes to: the phone's FAIL record when it refused the
// request before it was whole (a path past the 1024 bytes it takes) and closed the stream
// after saying so, else `write_error`.
ADBError sync_request_failure(ADBSession& session, ADBError write_error);

// The sync status request: "STAT" with the path length, then the path, in two WRTE messages.
// The reply may come in several payloads. A "FAIL" reply is `ADBRequestFailed` with the
// phone's message, another id `UnknownResponseType`; `ConversionError` for a "STAT" reply
// with more than its 12-byte record.
Result<SyncStat> sync_stat(ADBSession& session, std::string_view path);

}  // namespace quarnel
