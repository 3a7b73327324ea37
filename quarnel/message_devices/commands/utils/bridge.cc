/*
 * Relays one USB stream and one local socket both ways at once. The calling thread takes the
 * session's items, writes each phone WRTE payload to the socket and only then answers OKAY. A
 * writer thread reads the socket, sends each chunk as one WRTE and waits for an Ack, passed on
 * from the phone's OKAY, before reading again. RelayTracker counts running relays and keeps their
 * socket descriptors under one mutex, so that teardown can shut them down and wait on idle_ until
 * the count is zero.
 */
#include "message_devices/commands/utils/bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "message_devices/commands/utils/local_socket.h"
#include "utils/channel.h"
#include "utils/log.h"
#include "utils/thread_name.h"

namespace quarnel {
namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto l = logger("Quarnel::message_devices::commands::utils::bridge");
  return l;
}

// The writer takes one Ack after each WRTE it sends, so at most one WRTE of ours is ever
// unacknowledged.
struct Ack {};

// Owned by the writer thread alone and reset when it ends; buffer_size is the session's max
// payload, so one recv never fills more than one WRTE.
struct WriterState {
  RequestSender request_sender;
  USBTransport transport;
  std::shared_ptr<std::atomic<bool>> closed;
  uint32_t local_id = 0;
  uint32_t remote_id = 0;
  Channel<Ack>::Receiver acks;
  Socket socket;  // a second handle on the relayed connection
  uint32_t buffer_size = 0;
};

void bridge_writer(WriterState& state) {
  std::vector<uint8_t> buffer(state.buffer_size);
  for (;;) {
    auto n = recv_some(state.socket.fd(), buffer);
    if (!n) {
      log()->debug("cannot read relayed connection: {}", n.error().display());
      break;
    }
    // The client ended its sending side; the stream is closed below.
    if (*n == 0) break;
    // The phone closed the stream, or another party already sent CLSE: no more WRTEs may go under
    // these ids.
    if (state.closed->load()) {
      log()->debug("cannot send relayed data to device: {}", "session closed");
      break;
    }
    auto message =
        ADBTransportMessage::try_new(MessageCommand::Write, state.local_id, state.remote_id,
                                     std::span<const uint8_t>(buffer.data(), *n));
    if (!message) {
      log()->debug("cannot send relayed data to device: {}", message.error().display());
      break;
    }
    if (auto r = state.transport.write_message(std::move(*message), kWriteTimeout); !r) {
      log()->debug("cannot send relayed data to device: {}", r.error().display());
      break;
    }
    // recv fails once bridge_relay resets the Ack sender after its own loop ended.
    if (!state.acks.recv()) break;  // the other direction has ended
  }
  // exchange lets exactly one party send CLSE; the reader's close of a flooded stream sets the
  // same flag and so suppresses this one.
  if (!state.closed->exchange(true)) {
    auto clse = ADBTransportMessage::try_new(MessageCommand::Clse, state.local_id, state.remote_id);
    (void)state.transport.write_message(std::move(*clse), kWriteTimeout);
  }
  // Drops the stream from the reader's table, which ends a wait on it that no CLSE may end.
  state.request_sender.send(
      SessionRequest{SessionRequest::Kind::Unregister, state.local_id, {}, {}});
}

}  // namespace

// For example, with a cap of 64 and 64 live relays the answer is false; each true is given back
// once, through RelaySlot.
bool RelayTracker::try_acquire() {
  std::lock_guard lock(mutex_);
  if (closed_ || live_ >= cap_) return false;
  ++live_;
  return true;
}

// The wake-up at zero is what ends end_all's wait.
void RelayTracker::release() {
  std::lock_guard lock(mutex_);
  if (live_ > 0) --live_;
  if (live_ == 0) idle_.notify_all();
}

size_t RelayTracker::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::string RelayTracker::refusal() const {
  std::lock_guard lock(mutex_);
  if (closed_) return "the device is being released";
  return "too many relayed connections (at most " + std::to_string(cap_) + ")";
}

void RelayTracker::add_socket(int fd) {
  std::lock_guard lock(mutex_);
  sockets_.insert(fd);
  // Teardown may have passed already: end this one as the others were ended.
  if (closed_) ::shutdown(fd, SHUT_RDWR);
}

void RelayTracker::remove_socket(int fd) {
  std::lock_guard lock(mutex_);
  sockets_.erase(fd);
}

void RelayTracker::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool RelayTracker::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// With closed_ set, try_acquire refuses new relays and add_socket shuts down any late socket; the
// predicate returns true at once when no relay runs.
bool RelayTracker::end_all(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  // Under the lock: a socket leaves the set before it is closed, so its number is still ours.
  for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  return idle_.wait_for(lock, limit, [&] { return live_ == 0; });
}

void bridge_relay(ADBSession session, int socket) {
  const uint32_t local = session.local_id();
  const uint32_t remote = session.remote_id();
  USBTransport transport = session.transport();
  // The writer gets its own descriptor, which it closes on its own; a shutdown through either
  // handle ends the same connection.
  Socket writer_socket(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
  if (!writer_socket) {
    log()->warn("cannot relay connection: {}", IoError::from_errno(errno).display());
    return;
  }
  auto [ack_sender, ack_receiver] = Channel<Ack>::make();
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  std::thread writer;
  try {
    // If the thread cannot start, the state, with the duplicate socket, is destroyed and nothing
    // is relayed.
    auto state = std::make_unique<WriterState>(
        WriterState{session.request_sender(), transport, session.closed_flag(), local, remote,
                    std::move(ack_receiver), std::move(writer_socket), session.max_payload()});
    writer = std::thread([state = std::move(state), panicked]() mutable {
      set_current_thread_name("adb-bridge-writer");
      try {
        bridge_writer(*state);
      } catch (...) {
        panicked->store(true);
      }
      state.reset();
    });
  } catch (const std::system_error& e) {
    log()->warn("cannot relay connection: {}", IoError::from_errno(e.code().value()).display());
    return;
  }

  std::optional<ADBError> ended;
  for (bool running = true; running;) {
    auto item = session.next_item();
    if (!item) {
      ended = std::move(item.error());
      break;
    }
    switch (item->command()) {
      // OKAY goes only after the whole payload is written, so a client that does not read stalls
      // the phone; end_all's shutdown ends that wait.
      case MessageCommand::Write: {
        if (auto w = send_all(socket, item->payload); !w) {
          ended = ADBError::io(w.error());
          running = false;
          break;
        }
        auto okay = ADBTransportMessage::try_new(MessageCommand::Okay, local, remote);
        if (auto r = transport.write_message(std::move(*okay), kWriteTimeout); !r) {
          ended = std::move(r.error());
          running = false;
        }
        break;
      }
      case MessageCommand::Okay: ack_sender.send(Ack{}); break;
      case MessageCommand::Clse:
        running = false;  // next_item marked the stream closed
        break;
      default:
        ended =
            ADBError::request_failed(std::string("unexpected ") + command_word(item->command()) +
                                     " message received during session");
        running = false;
        break;
    }
  }
  if (ended) log()->debug("relayed session ended: {}", ended->display());
  ::shutdown(socket, SHUT_RDWR);  // ends a read the writer is blocked in
  ack_sender.reset();             // ends its wait for an acknowledgement
  writer.join();
  if (panicked->load()) log()->error("relay writer thread panicked");
}

}  // namespace quarnel
