// The client of one ADB server: its device list, and the start of a server when none answers.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarnel/adb_error.h"
#include "quarnel/server/device_short.h"
#include "quarnel/server/socket_address.h"
#include "quarnel/server/tcp_server_transport.h"

namespace quarnel {

class ADBServer {
 public:
  // No connection is opened here.
  explicit ADBServer(Ipv4SocketAddress address) : server_address_(address) {}
  ADBServer(const ADBServer&) = delete;
  ADBServer& operator=(const ADBServer&) = delete;
  ADBServer(ADBServer&&) = default;
  ADBServer& operator=(ADBServer&&) = default;
  // Disconnects the stored connection, if any (errors ignored).
  ~ADBServer();

  // The program run with "start-server" when no server answers; "adb" (searched on PATH)
  // when unset.
  void set_adb_path(std::string path) { adb_path_ = std::move(path); }
  // Variables added to the inherited environment of that program.
  std::map<std::string, std::string>& environment() { return environment_; }

  // Opens a fresh connection. When it is refused and the address is on this machine
  // (127.x.x.x or 0.0.0.0), starts the server once and connects once more.
  Result<TcpServerTransport*> connect_server();

  // "host:devices", in the server's order.
  Result<std::vector<DeviceShort>> devices();

  // Runs the adb program with "start-server" and waits for it to exit.
  Result<void> start_server();

 private:
  std::optional<Ipv4SocketAddress> server_address_;
  std::optional<TcpServerTransport> transport_;
  std::optional<std::string> adb_path_;
  std::map<std::string, std::string> environment_;
};

// Whether a server accepts connections at `address` within `timeout`: a non-blocking connect,
// the socket closed at once either way; nothing is sent.
bool server_reachable(const Ipv4SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace quarnel
