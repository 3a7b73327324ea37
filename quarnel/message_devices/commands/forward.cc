#include "message_devices/commands/forward.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "message_devices/adb_message_device_internal.h"
#include "message_devices/stream_opener.h"
#include "utils/log.h"
#include "utils/request_checks.h"
#include "utils/thread_name.h"

namespace quarnel {
namespace {

// Built once on first use (function-local static) and shared by every thread that logs here.
std::shared_ptr<spdlog::logger> log() {
  static auto l = logger("Quarnel::message_devices::commands::forward");
  return l;
}

// The wake timeout bounds the fallback connect in `stop()`; the pause keeps an accept error that
// repeats from spinning the loop.
constexpr std::chrono::milliseconds kWakeConnectTimeout{1000};
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// One accepted connection: a stream to `remote`, relayed until either side ends.
void forward_connection_relay(const StreamOpener& opener, const std::string& remote,
                              Socket& connection, RelayTracker& relays) {
  // The connection's fd stays registered with the tracker until this function returns, for both
  // the open and the relay.
  TrackedSocket tracked(relays, connection.fd());
  auto session = opener.open_session(ADBLocalCommand::raw(remote), kForwardOpenTimeout);
  // On failure the connection is closed when the thread drops its job, so the local client sees
  // its socket closed.
  if (!session) {
    log()->warn("cannot forward connection to {}: {}", remote, session.error().display());
    return;
  }
  bridge_relay(std::move(*session), connection.fd());
}

void start_connection_thread(StreamOpener opener, const std::string& remote, Socket connection,
                             std::shared_ptr<RelayTracker> relays) {
  // The slot is taken before any thread exists; on refusal the connection is closed as this
  // function's `Socket` goes out of scope.
  if (!relays->try_acquire()) {
    log()->warn("cannot forward connection to {}: {}", remote, relays->refusal());
    return;
  }
  struct Job {
    StreamOpener opener;
    std::string remote;
    Socket connection;
  };
  // The job lives on the heap and is moved into the thread, which then solely owns the opener, the
  // remote text and the socket.
  auto job = std::make_unique<Job>(Job{std::move(opener), remote, std::move(connection)});
  try {
    std::thread([job = std::move(job), relays]() mutable {
      RelaySlot slot(relays);  // given back last, after the job's transport and socket
      set_current_thread_name("adb-forward-connection");
      forward_connection_relay(job->opener, job->remote, job->connection, *relays);
      // Reset before `slot` is destroyed, so the stream and the socket are closed before the place
      // is given back.
      job.reset();
    }).detach();
  } catch (const std::system_error& e) {
    // No `RelaySlot` was made, so the place taken above is given back by hand; the job, and with
    // it the connection, dies with this scope.
    relays->release();
    log()->warn("cannot forward connection to {}: {}", remote,
                IoError::from_errno(e.code().value()).display());
  }
}

void forward_accept_loop(std::shared_ptr<Socket> listener, std::string remote,
                         std::shared_ptr<std::atomic<bool>> stop_requested, StreamOpener opener,
                         std::shared_ptr<RelayTracker> relays) {
  for (;;) {
    // `SOCK_CLOEXEC` keeps accepted fds out of any child process started by exec.
    int fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    // Saved at once, because the `Socket` constructor and the atomic load may change `errno`.
    const int error = errno;
    Socket accepted(fd);
    // The flag comes before the result: once `stop()` has shut the socket down or connected to
    // wake it, the loop ends and any wake connection is dropped.
    if (stop_requested->load()) return;
    if (!accepted) {
      // The loop ends only on stop; a failed accept is retried, after a pause unless it was
      // `EINTR`.
      if (error == EINTR) continue;
      log()->warn("cannot accept connection forwarded to {}: {}", remote,
                  IoError::from_errno(error).display());
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    start_connection_thread(opener, remote, std::move(accepted), relays);
  }
}

// 127.0.0.1:port, and [::1] on the same port where it can be had; [::1] alone when 127.0.0.1
// is taken.
IoExpected<std::vector<Socket>> bind_local_listeners(uint16_t port) {
  std::vector<Socket> out;
  auto v4 = listen_loopback({false, port});
  if (!v4) {
    auto v6 = listen_loopback({true, port});
    // When both fail, the error reported is the one from 127.0.0.1.
    if (!v6) return support::unexpected(v4.error());
    out.push_back(std::move(*v6));
    return out;
  }
  auto bound = local_address(*v4);
  if (!bound) return support::unexpected(bound.error());
  out.push_back(std::move(*v4));
  LoopbackAddress second{true, bound->port};
  if (auto v6 = listen_loopback(second)) {
    out.push_back(std::move(*v6));
  } else {
    // A missing [::1] listener is only logged at debug level; the forward still succeeds on
    // 127.0.0.1.
    log()->debug("cannot listen on {}: {}", second.text(), v6.error().display());
  }
  return out;
}

Result<std::pair<std::unique_ptr<ForwardListener>, uint16_t>> start_forward_listeners(
    uint16_t port, const std::string& remote, const StreamOpener& opener,
    const std::shared_ptr<RelayTracker>& relays) {
  auto sockets = bind_local_listeners(port);
  if (!sockets) return fail(ADBError::io(sockets.error()));
  // The first socket decides the port returned to the caller.
  auto first = local_address(sockets->front());
  if (!first) return fail(ADBError::io(first.error()));
  auto entry = std::make_unique<ForwardListener>();
  for (Socket& socket : *sockets) {
    auto address = local_address(socket);
    if (!address) return fail(ADBError::io(address.error()));  // `entry` stops what started
    ForwardListener::Listener listener{*address,
                                       std::make_shared<Socket>(std::move(socket)),
                                       {},
                                       std::make_shared<std::atomic<bool>>(false)};
    try {
      // Each thread holds shared copies of the socket, the stop flag and `panicked`; an exception
      // is recorded there instead of reaching `std::terminate`.
      listener.thread = std::thread(
          [name = "adb-forward-" + address->text(), socket = listener.socket, remote,
           stop = entry->stop_requested(), opener, relays, panicked = listener.panicked]() mutable {
            set_current_thread_name(name);
            try {
              forward_accept_loop(std::move(socket), std::move(remote), std::move(stop),
                                  std::move(opener), std::move(relays));
            } catch (...) {
              panicked->store(true);
            }
          });
    } catch (const std::system_error& e) {
      // Listeners already pushed are joined by `entry`'s destructor.
      return fail(ADBError::io(IoError::from_errno(e.code().value())));
    }
    entry->listeners().push_back(std::move(listener));
  }
  return std::make_pair(std::move(entry), first->port);
}

}  // namespace

void ForwardListener::stop() {
  stop_requested_->store(true);
  for (Listener& listener : listeners_) {
    if (!listener.thread.joinable()) continue;
    // shutdown(2) ends the wait in accept; a connection to the listener is the fallback.
    bool woken = ::shutdown(listener.socket->fd(), SHUT_RDWR) == 0;
    if (!woken) {
      auto wake = connect_loopback(listener.address, kWakeConnectTimeout);
      woken = wake.has_value();
      if (!woken) {
        log()->warn("{} keeps listening until its next connection: {}", listener.address.text(),
                    wake.error().display());
        // The thread keeps its shared socket open until its next accept returns, then exits
        // because the flag is set.
        listener.thread.detach();
        continue;
      }
    }
    listener.thread.join();
    if (listener.panicked->load()) log()->error("forward listener thread panicked");
  }
  // Each socket closes once its accept thread also lets go of it.
  listeners_.clear();
}

std::shared_ptr<Forwarding> make_forwarding() { return std::make_shared<Forwarding>(); }

void stop_forwarding(Forwarding& forwarding) {
  // Closed first, so no relay starts while the listeners are being stopped.
  forwarding.relays->close();
  std::map<uint16_t, std::unique_ptr<ForwardListener>> stopped;
  std::lock_guard lock(forwarding.mutex);
  stopped.swap(forwarding.listeners);
  // This runs under the lock, so every accept thread is joined while `forward` callers wait.
  stopped.clear();
}

void end_relays(Forwarding& forwarding) {
  // Relays still running after `kRelayEndWait` are left running; only their count is logged.
  if (!forwarding.relays->end_all(kRelayEndWait))
    log()->warn("{} relayed connections still running after the device was released",
                forwarding.relays->live());
}

Result<std::string> ADBMessageDevice::forward(std::string_view remote, std::string_view local) {
  if (auto checked = check_endpoint_text(remote); !checked) return fail(checked.error());
  // Each connection opens `remote` on the phone: one that cannot go in an OPEN is refused now,
  // not at the first connection.
  if (auto r = check_fits_open("forward's remote", remote, max_payload()); !r)
    return fail(r.error());
  // The port may be 0, which asks for any free port.
  auto port = parse_host_endpoint(local);
  if (!port) return fail(port.error());
  Forwarding& forwarding = *impl_->forwarding;
  std::lock_guard lock(forwarding.mutex);
  // The old listeners must let go of the port before it is bound again.
  if (*port != 0) forwarding.listeners.erase(*port);
  auto started =
      start_forward_listeners(*port, std::string(remote), stream_opener(*this), forwarding.relays);
  if (!started) return fail(started.error());
  auto& [entry, bound] = *started;
  forwarding.listeners[bound] = std::move(entry);
  // The port actually bound, e.g. "tcp:40123".
  return "tcp:" + std::to_string(bound);
}

Result<void> ADBMessageDevice::forward_remove(std::string_view local) {
  auto port = parse_host_endpoint(local);
  if (!port) return fail(port.error());
  Forwarding& forwarding = *impl_->forwarding;
  std::lock_guard lock(forwarding.mutex);
  auto it = forwarding.listeners.find(*port);
  if (it == forwarding.listeners.end())
    return fail(ADBError::request_failed("listener '" + std::string(local) + "' not found"));
  forwarding.listeners.erase(it);
  return {};
}

Result<void> ADBMessageDevice::forward_remove_all() {
  Forwarding& forwarding = *impl_->forwarding;
  std::lock_guard lock(forwarding.mutex);
  // Accept threads are joined under the lock; connections accepted earlier go on.
  forwarding.listeners.clear();
  return {};
}

}  // namespace quarnel
