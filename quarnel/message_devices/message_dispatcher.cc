#include "message_devices/message_dispatcher.h"

#include "message_devices/adb_session.h"
#include "support/utf8.h"

#include <openssl/rand.h>

#include <random>
#include <system_error>
#include <unordered_map>

#include "utils/log.h"
#include "utils/thread_name.h"

namespace quarnel {
namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto l = logger("Quarnel::message_devices::message_dispatcher");
  return l;
}

// Uniform in 1..0xFFFFFFFE, by rejection.
uint32_t random_first_id() {
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      std::random_device rd;
      v = rd();
    }
    if (v != 0 && v != 0xFFFFFFFFu) return v;
  }
}

// A registered stream as the reader sees it.
struct Route {
  SessionSender sender;
  std::shared_ptr<std::atomic<bool>> closed;  // the stream's own flag
  size_t unasked_okays = 0;                   // OKAYs that no OPEN or WRTE of ours asked for
};

struct Reader {
  Channel<SessionRequest>::Receiver requests;
  RequestSender own_sender;  // keeps the request channel connected while the reader runs
  USBTransport transport;
  uint32_t max_payload = 0;
  std::shared_ptr<std::atomic<uint32_t>> next_local_id;
  std::shared_ptr<ReverseRegistrations> registrations;
  std::unordered_map<uint32_t, Route> sessions;

  // The acceptor when some reverse forwarding names `name` as its host endpoint.
  StreamAcceptor acceptor_for(const std::string& name) {
    std::lock_guard lock(registrations->mutex);
    for (const auto& [remote, local] : registrations->entries)
      if (local == name) return registrations->acceptor;
    return {};
  }

  // A stream the phone opens to a registered endpoint is handed over with a session of its
  // own; whoever takes it answers the phone (OKAY, or CLSE when it cannot serve it).
  void on_open(const ADBTransportMessage& message) {
    std::string name = support::lossy_utf8(message.payload);
    while (!name.empty() && name.back() == '\0') name.pop_back();
    StreamAcceptor accept = acceptor_for(name);
    if (!accept) {
      log()->debug("refusing stream opened by device to {}", name);
      refuse(message.arg0());
      return;
    }
    const uint32_t id = allocate_local_id(*next_local_id);
    auto [sender, receiver] = Channel<SessionItem>::make();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    sessions[id] = Route{std::move(sender), closed};
    ADBSession session(transport, own_sender, std::move(closed), id, message.arg0(),
                       std::move(receiver), max_payload, false);
    accept(std::move(session), std::move(name));
  }

  // False when a Stop was taken.
  bool apply_requests() {
    while (auto request = requests.try_recv()) {
      switch (request->kind) {
        case SessionRequest::Kind::Register:
          sessions[request->local_id] =
              Route{std::move(request->sender), std::move(request->closed)};
          break;
        case SessionRequest::Kind::Unregister:
          sessions.erase(request->local_id);
          transport.forget_stream(request->local_id);
          break;
        case SessionRequest::Kind::Stop: return false;
      }
    }
    return true;
  }

  void answer_unknown(const ADBTransportMessage& message) {
    sessions.erase(message.arg1());
    transport.forget_stream(message.arg1());
    log()->debug("discarding {} received for unknown stream {}", command_word(message.command()),
                 message.arg1());
    if (message.command() == MessageCommand::Clse) return;
    refuse(message.arg0());
  }

  // The stream gets the error after what it holds already, and leaves the table; the phone
  // is told the stream is closed, once: the stream's flag is set with it, so neither the
  // stream's release nor a relay sends another CLSE. Later messages of the stream count as
  // of an unknown one.
  void close_flooded(std::unordered_map<uint32_t, Route>::iterator it,
                     const ADBTransportMessage& message, ADBError error) {
    const uint32_t local_id = message.arg1();
    log()->debug("closing stream {}: {}", local_id, error.display());
    it->second.sender.send(std::move(error));
    const auto closed = std::move(it->second.closed);
    sessions.erase(it);
    transport.forget_stream(local_id);
    if (closed && closed->exchange(true)) return;
    auto clse = ADBTransportMessage::try_new(MessageCommand::Clse, local_id, message.arg0());
    if (auto r = transport.write_message(std::move(*clse), kWriteTimeout); !r)
      log()->debug("cannot close a flooded stream: {}", r.error().display());
  }

  // A WRTE beyond the window of data the stream has not taken, or an OKAY beyond the few
  // that nothing of ours asked for: the phone ignores flow control.
  std::optional<ADBError> flood(Route& route, const ADBTransportMessage& message) {
    if (message.command() == MessageCommand::Write) {
      if (route.sender.counted_waiting() >= kUnacknowledgedWindow) return flooded_stream_error();
    } else if (message.command() == MessageCommand::Okay &&
               !transport.take_expected_okay(message.arg1())) {
      if (++route.unasked_okays > kUnacknowledgedWindow)
        return ADBError::io(IoErrorKind::InvalidData,
                            "stream closed: the phone sent more than " +
                                std::to_string(kUnacknowledgedWindow) +
                                " acknowledgements that nothing of ours asked for");
    }
    return std::nullopt;
  }

  void refuse(uint32_t remote_id) {
    auto clse = ADBTransportMessage::try_new(MessageCommand::Clse, 0, remote_id);
    if (auto r = transport.write_message(std::move(*clse), kWriteTimeout); !r)
      log()->debug("cannot answer a message of an unknown stream: {}", r.error().display());
  }

  static bool is_idle(const ADBError& e) {
    if (e.kind() == ADBError::Kind::UsbError) return e.usb_kind() == UsbErrorKind::Timeout;
    if (e.kind() == ADBError::Kind::IOError)
      return e.io_error().kind == IoErrorKind::TimedOut ||
             e.io_error().kind == IoErrorKind::WouldBlock;
    return false;
  }

  // Returns the reason the loop ended.
  std::string loop() {
    for (;;) {
      auto read = transport.read_message(kReaderPollTimeout);
      std::optional<ADBTransportMessage> message;
      if (read) {
        message = std::move(*read);
      } else if (!is_idle(read.error())) {
        return read.error().display();
      }
      if (!apply_requests()) return "connection closed";
      if (!message) continue;

      switch (message->command()) {
        case MessageCommand::Okay:
        case MessageCommand::Write:
        case MessageCommand::Clse: {
          auto it = sessions.find(message->arg1());
          if (it != sessions.end()) {
            if (auto flooded = flood(it->second, *message)) {
              close_flooded(it, *message, std::move(*flooded));
              break;
            }
            // A failed send drops the message; only its routing fields are needed after it.
            ADBTransportMessage header_only{message->header, {}};
            const bool counted = message->command() == MessageCommand::Write;
            if (!it->second.sender.send(std::move(*message), counted)) {
              answer_unknown(header_only);
              break;
            }
            // The phone's CLSE is the stream's last word: whatever it sends under that id
            // afterwards is an unknown stream's, so that nothing more queues for it.
            if (header_only.command() == MessageCommand::Clse) {
              sessions.erase(it);
              transport.forget_stream(header_only.arg1());
            }
            break;
          }
          answer_unknown(*message);
          break;
        }
        case MessageCommand::Open: on_open(*message); break;
        case MessageCommand::Cnxn:
        case MessageCommand::Auth:
        case MessageCommand::Stls:
          return ADBError::request_failed(std::string("unexpected ") +
                                          command_word(message->command()) +
                                          " message received on an established connection")
              .display();
      }
    }
  }

  void run() {
    const std::string reason = loop();
    log()->debug("message reader stopped: {}", reason);
    apply_requests();
    // From here on nobody can register: a stream that learns of the loss below and opens
    // another one is told at once that the reader is gone.
    requests.reset();
    for (auto& [id, route] : sessions) route.sender.send(connection_lost(reason));
    sessions.clear();
  }
};

}  // namespace

ADBError flooded_stream_error() {
  return ADBError::io(IoErrorKind::InvalidData,
                      "stream closed: the phone sent more than " +
                          std::to_string(kUnacknowledgedWindow) +
                          " messages without waiting for their acknowledgement");
}

ADBError connection_lost(const std::string& reason) {
  return ADBError::io(IoErrorKind::ConnectionAborted, "connection lost: " + reason);
}

uint32_t allocate_local_id(std::atomic<uint32_t>& next_local_id) {
  uint32_t id = next_local_id.fetch_add(1);
  if (id == 0) id = next_local_id.fetch_add(1);
  return id;
}

Result<std::unique_ptr<MessageDispatcher>> MessageDispatcher::start(USBTransport transport,
                                                                    uint32_t max_payload) {
  return start_with_first_id(std::move(transport), max_payload, random_first_id());
}

Result<std::unique_ptr<MessageDispatcher>> MessageDispatcher::start_with_first_id(
    USBTransport transport, uint32_t max_payload, uint32_t first_id) {
  std::unique_ptr<MessageDispatcher> d(new MessageDispatcher());
  auto [sender, receiver] = Channel<SessionRequest>::make();
  d->request_sender_ = sender;
  d->next_local_id_ = std::make_shared<std::atomic<uint32_t>>(first_id);
  d->reverse_registrations_ = std::make_shared<ReverseRegistrations>();
  d->reader_failed_ = std::make_shared<std::atomic<bool>>(false);
  auto reader = std::make_shared<Reader>();
  reader->requests = std::move(receiver);
  reader->own_sender = std::move(sender);
  reader->transport = std::move(transport);
  reader->max_payload = max_payload;
  reader->next_local_id = d->next_local_id_;
  reader->registrations = d->reverse_registrations_;
  try {
    d->reader_ = std::thread([reader, failed = d->reader_failed_]() mutable {
      set_current_thread_name("adb-message-reader");
      try {
        reader->run();
      } catch (...) {
        failed->store(true);
      }
      reader.reset();
    });
  } catch (const std::system_error& e) {
    return fail(ADBError::io(IoError::from_errno(e.code().value())));
  }
  return d;
}

MessageDispatcher::~MessageDispatcher() { stop(); }

Result<std::pair<uint32_t, SessionReceiver>> MessageDispatcher::register_session(
    std::shared_ptr<std::atomic<bool>> closed) {
  return quarnel::register_session(request_sender_, *next_local_id_, std::move(closed));
}

Result<std::pair<uint32_t, SessionReceiver>> register_session(
    const RequestSender& requests, std::atomic<uint32_t>& next_local_id,
    std::shared_ptr<std::atomic<bool>> closed) {
  const uint32_t id = allocate_local_id(next_local_id);
  auto [sender, receiver] = Channel<SessionItem>::make();
  SessionRequest request{SessionRequest::Kind::Register, id, std::move(sender), std::move(closed)};
  if (!requests.send(std::move(request))) return fail(connection_lost("message reader stopped"));
  return std::make_pair(id, std::move(receiver));
}

void MessageDispatcher::stop() {
  request_sender_.send(SessionRequest{SessionRequest::Kind::Stop, 0, {}, {}});
  if (!reader_.joinable()) return;
  reader_.join();
  if (reader_failed_->load()) log()->error("message reader thread panicked");
}

}  // namespace quarnel
