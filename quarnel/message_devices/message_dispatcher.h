// The one reader of an open USB connection: a thread ("adb-message-reader") that reads every
// message after the handshake and hands each stream's messages to that stream's channel.
// Writing does not go through it: streams write to the transport themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "message_devices/adb_transport_message.h"
#include "message_devices/usb/usb_transport.h"
#include "quarnel/adb_error.h"
#include "utils/channel.h"

namespace quarnel {

// What a stream receives: a message of its own, or the reason the connection ended.
using SessionItem = std::variant<ADBTransportMessage, ADBError>;
using SessionSender = Channel<SessionItem>::Sender;
using SessionReceiver = Channel<SessionItem>::Receiver;

struct SessionRequest {
  enum class Kind { Register, Unregister, Stop };
  Kind kind = Kind::Stop;
  uint32_t local_id = 0;
  SessionSender sender;                       // Register only
  std::shared_ptr<std::atomic<bool>> closed;  // Register only: the stream's own flag
};
using RequestSender = Channel<SessionRequest>::Sender;

class ADBSession;

// Takes over a stream the phone opened (reverse forwarding) with its service name. Called on
// the reader thread: it must return at once.
using StreamAcceptor = std::function<void(ADBSession&&, std::string)>;

// What the reader accepts of the streams the phone opens: one per reverse forwarding, the
// device-side service text -> the host endpoint ("tcp:<port>") the phone opens its streams to.
struct ReverseRegistrations {
  std::mutex mutex;
  std::map<std::string, std::string> entries;  // guarded by mutex
  StreamAcceptor acceptor;                     // guarded by mutex; none refuses every stream
};

// IOError(ConnectionAborted) "connection lost: " + reason.
ADBError connection_lost(const std::string& reason);

// Fetch-and-add on the counter, skipping 0: ids run r, r+1, ..., 0xFFFFFFFF, 1, 2, ...
uint32_t allocate_local_id(std::atomic<uint32_t>& next_local_id);

// A fresh local id registered with the reader through `requests`, and its channel; what
// `MessageDispatcher::register_session` does, for holders of clones of the dispatcher's parts.
// `closed` is the stream's own flag: the reader sets it when it closes the stream itself, so
// that nobody sends a second CLSE.
Result<std::pair<uint32_t, SessionReceiver>> register_session(
    const RequestSender& requests, std::atomic<uint32_t>& next_local_id,
    std::shared_ptr<std::atomic<bool>> closed);

inline constexpr Timeout kReaderPollTimeout{100};

// Data messages a stream may hold that it has not taken (and so not acknowledged) yet. A
// phone sends the next one only after our OKAY, so a well-behaved one never has more than one
// waiting; a phone past this window ignores flow control, and its stream is closed with an
// error instead of queueing without limit. The same number bounds the OKAYs a stream takes
// that no OPEN or WRTE of ours asked for.
inline constexpr size_t kUnacknowledgedWindow = 4;

// What a stream gets when the phone sent it more data than flow control allows.
ADBError flooded_stream_error();

class MessageDispatcher {
 public:
  // Starts the reader on a copy of `transport`. IOError when the thread cannot start.
  static Result<std::unique_ptr<MessageDispatcher>> start(USBTransport transport,
                                                          uint32_t max_payload);
  // For tests: the first local id instead of a random one.
  static Result<std::unique_ptr<MessageDispatcher>> start_with_first_id(USBTransport transport,
                                                                        uint32_t max_payload,
                                                                        uint32_t first_id);
  ~MessageDispatcher();
  MessageDispatcher(const MessageDispatcher&) = delete;
  MessageDispatcher& operator=(const MessageDispatcher&) = delete;

  // A fresh local id registered with the reader, and the channel its messages arrive on.
  // "connection lost: message reader stopped" once the reader has ended. Any thread.
  Result<std::pair<uint32_t, SessionReceiver>> register_session(
      std::shared_ptr<std::atomic<bool>> closed);

  // Tells the reader to stop and joins it; streams still registered get
  // "connection lost: connection closed". A second call does nothing. Owner's thread only.
  void stop();

  const RequestSender& request_sender() const { return request_sender_; }
  const std::shared_ptr<std::atomic<uint32_t>>& next_local_id() const { return next_local_id_; }
  const std::shared_ptr<ReverseRegistrations>& reverse_registrations() const {
    return reverse_registrations_;
  }

 private:
  MessageDispatcher() = default;

  RequestSender request_sender_;                                 // constant after start
  std::shared_ptr<std::atomic<uint32_t>> next_local_id_;         // constant after start
  std::shared_ptr<ReverseRegistrations> reverse_registrations_;  // constant after start
  std::thread reader_;
  std::shared_ptr<std::atomic<bool>> reader_failed_;
};

}  // namespace quarnel
