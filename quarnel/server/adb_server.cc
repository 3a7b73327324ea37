#include "quarnel/server/adb_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/spawn_attributes.h"

extern char** environ;

namespace quarnel {

namespace {

// "exit code: N"; a program ended by a signal as "signal: N", this platform's form.
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit code: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "exit status: " + std::to_string(status);
}

}  // namespace

bool server_reachable(const Ipv4SocketAddress& address, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(address.port);
  std::memcpy(&sa.sin_addr, address.ip.data(), 4);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

ADBServer::~ADBServer() {
  if (transport_) (void)transport_->disconnect();
}

Result<TcpServerTransport*> ADBServer::connect_server() {
  const Ipv4SocketAddress address = server_address_.value_or(Ipv4SocketAddress{});
  TcpServerTransport fresh(address);
  auto connected = fresh.connect();
  if (!connected) {
    if (server_address_ && !address.is_loopback() && !address.is_unspecified())
      return fail(connected.error());
    if (auto started = start_server(); !started) return fail(started.error());
    if (auto again = fresh.connect(); !again) return fail(again.error());
  }
  transport_.emplace(std::move(fresh));
  return &*transport_;
}

Result<std::vector<DeviceShort>> ADBServer::devices() {
  auto transport = connect_server();
  if (!transport) return fail(transport.error());
  auto body = (*transport)->send_request_with_reply(ADBHostCommand::devices(), true);
  if (!body) return fail(body.error());
  return parse_device_list(*body);
}

Result<void> ADBServer::start_server() {
  const std::string program = adb_path_.value_or("adb");
  const uint16_t port = server_address_.value_or(Ipv4SocketAddress{}).port;

  // The inherited environment, then ours. A server started for another port than the
  // default must listen there, or the second connect cannot reach it: adb takes the port
  // from ANDROID_ADB_SERVER_PORT, so it is set to ours unless the map names it.
  std::map<std::string, std::string> extra = environment_;
  extra.try_emplace("ANDROID_ADB_SERVER_PORT", std::to_string(port));
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (extra.count(name)) continue;
    entries.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string arg0 = program, arg1 = "start-server";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  // The server gets the usual signals, whatever the caller blocks.
  support::SpawnAttributes attributes;
  if (attributes.error() != 0)
    return fail(ADBError::cannot_start_server(program, IoError::from_errno(attributes.error())));
  pid_t pid = -1;
  // posix_spawnp searches PATH only when the name has no slash, as a shell would.
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, attributes.get(), argv, envp.data());
  if (rc != 0) return fail(ADBError::cannot_start_server(program, IoError::from_errno(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return fail(ADBError::cannot_start_server(program, IoError::from_errno(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(ADBError::cannot_start_server(
      program, IoError::make(IoErrorKind::Other, "`start-server` " + exit_status_text(status))));
}

}  // namespace quarnel
