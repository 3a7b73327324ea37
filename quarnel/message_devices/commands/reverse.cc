// Reverse forwarding on a USB phone: the phone listens on a service of its own and opens a
// stream towards the computer for every connection it accepts there; each such stream is
// connected to a loopback port and relayed.
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "message_devices/adb_message_device_internal.h"
#include "message_devices/commands/forward.h"
#include "message_devices/stream_opener.h"
#include "support/utf8.h"
#include "utils/log.h"
#include "utils/thread_name.h"

namespace quarnel {
namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto l = logger("Quarnel::message_devices::commands::reverse");
  return l;
}

// Loopback only, and bounded: a stream of the phone must not wait for ever on a local port.
constexpr std::chrono::milliseconds kLocalConnectTimeout{5000};

std::string text_of(const std::vector<uint8_t>& bytes, size_t from = 0) {
  if (from >= bytes.size()) return {};
  return support::lossy_utf8(std::span<const uint8_t>(bytes).subspan(from));
}

// The phone's verdict on a reverse request: everything it writes until it closes the stream,
// "OKAY" or "FAIL" with four length characters and a message.
Result<void> send_reverse_request(ADBMessageDevice& device, const ADBLocalCommand& command) {
  auto session = open_session(device, command);
  if (!session) return fail(session.error());
  auto answer = session->read_until_close();
  if (!answer) return fail(answer.error());
  const std::string head = text_of(*answer).substr(0, 4);
  if (head == "FAIL") return fail(ADBError::request_failed(text_of(*answer, 8)));
  if (head == "OKAY") return {};
  return fail(
      ADBError::request_failed("unexpected answer to " + command.text() + ": " + text_of(*answer)));
}

// A local connection registered with the relays from before its connect starts, so that
// teardown ends a connect still in progress as it ends a relay. Unregistered before closed.
struct LocalConnection {
  Socket socket;
  std::optional<TrackedSocket> tracked;
};

IoExpected<void> connect_local(uint16_t port, RelayTracker& relays, LocalConnection& out) {
  const auto deadline = std::chrono::steady_clock::now() + kLocalConnectTimeout;
  IoError error;
  for (bool v6 : {false, true}) {
    const LoopbackAddress address{v6, port};
    auto socket = stream_socket(address);
    if (!socket) return support::unexpected(socket.error());
    out.tracked.reset();
    out.socket = std::move(*socket);
    out.tracked.emplace(relays, out.socket.fd());
    auto started = start_connect(out.socket, address);
    // Checked once the connect is under way: a teardown from here on shuts it down.
    if (relays.closed())
      return support::unexpected(
          IoError{IoErrorKind::ConnectionAborted, "the device is being released"});
    if (started) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      started = finish_connect(out.socket, std::max(left, std::chrono::milliseconds(1)));
      if (started) return {};
    }
    error = started.error();
  }
  return support::unexpected(error);
}

void reverse_connection_relay(ADBSession session, const std::string& name, RelayTracker& relays) {
  auto port = parse_host_endpoint(name);
  std::optional<ADBError> error;
  LocalConnection local;
  if (!port) {
    error = port.error();
  } else if (auto connected = connect_local(*port, relays, local); !connected) {
    error = ADBError::io(connected.error());
  } else {
    auto okay =
        ADBTransportMessage::try_new(MessageCommand::Okay, session.local_id(), session.remote_id());
    USBTransport transport = session.transport();
    if (auto r = transport.write_message(std::move(*okay), kWriteTimeout); !r) {
      log()->warn("cannot accept reverse connection to {}: {}", name, r.error().display());
      return;  // the session's release tries CLSE(0, the phone's id)
    }
    session.set_local_id_announced();
    bridge_relay(std::move(session), local.socket.fd());
    return;
  }
  log()->warn("cannot connect reverse connection to {}: {}", name, error->display());
}

// Runs on the reader thread for every stream the phone opens to a registered endpoint.
StreamAcceptor reverse_acceptor(std::shared_ptr<RelayTracker> relays) {
  return [relays](ADBSession&& session, std::string name) {
    if (!relays->try_acquire()) {
      // Released here: CLSE(0, the phone's id) refuses the stream.
      log()->warn("cannot accept reverse connection: {}", relays->refusal());
      ADBSession refused(std::move(session));
      return;
    }
    try {
      std::thread([session = std::move(session), name = std::move(name), relays]() mutable {
        RelaySlot slot(relays);  // given back last, after the session
        set_current_thread_name("adb-reverse-connection");
        reverse_connection_relay(std::move(session), name, *relays);
      }).detach();
    } catch (const std::system_error& e) {
      relays->release();
      log()->warn("cannot accept reverse connection: {}",
                  IoError::from_errno(e.code().value()).display());
    }
  };
}

}  // namespace

Result<void> ADBMessageDevice::reverse(std::string_view remote, std::string_view local) {
  if (auto checked = check_endpoint_text(remote); !checked) return checked;
  if (auto port = parse_host_endpoint(local); !port) return fail(port.error());
  ReverseRegistrations& table = *impl_->dispatcher->reverse_registrations();
  const std::string key(remote);
  std::optional<std::string> previous;
  {
    std::lock_guard lock(table.mutex);
    if (!table.acceptor) table.acceptor = reverse_acceptor(impl_->forwarding->relays);
    if (auto it = table.entries.find(key); it != table.entries.end()) previous = it->second;
    // Registered before the request goes out: the phone may open a stream right after it
    // accepted the request, before its answer reaches us.
    table.entries[key] = std::string(local);
  }
  auto sent = send_reverse_request(*this, ADBLocalCommand::reverse(key, std::string(local)));
  if (sent) return {};
  std::lock_guard lock(table.mutex);
  if (previous)
    table.entries[key] = *previous;
  else
    table.entries.erase(key);
  return sent;
}

Result<void> ADBMessageDevice::reverse_remove(std::string_view remote) {
  if (auto checked = check_endpoint_text(remote); !checked) return checked;
  auto sent = send_reverse_request(*this, ADBLocalCommand::reverse_remove(std::string(remote)));
  if (!sent) return sent;
  ReverseRegistrations& table = *impl_->dispatcher->reverse_registrations();
  std::lock_guard lock(table.mutex);
  table.entries.erase(std::string(remote));
  return {};
}

Result<void> ADBMessageDevice::reverse_remove_all() {
  auto sent = send_reverse_request(*this, ADBLocalCommand::reverse_remove_all());
  if (!sent) return sent;
  ReverseRegistrations& table = *impl_->dispatcher->reverse_registrations();
  std::lock_guard lock(table.mutex);
  table.entries.clear();
  return {};
}

}  // namespace quarnel
