// A phone reached through a running ADB server.
//
// A request goes to the server whole, up to the 65,535 bytes its framing can announce. But
// the server hands a phone's service request (shell, exec, uninstall, reverse, and a
// forward's remote at each connection) to the phone as one message, which the phone's
// maximum payload bounds, and the server reports no phone's payload: Debian's adb server
// aborts on a request longer than the phone's payload, which ends every client's session
// with it. A phone whose features lack "shell_v2" (older Android versions) is taken to read
// 4096 bytes, as the adb program takes it for shell: such a service request that with its
// NUL would pass 4096 bytes is refused before anything is sent. With "shell_v2" the request
// goes as given.
//
// Every operation opens its own connection to the server, has the server switch it to the
// phone ("host:transport:<serial>"), sends one request and closes the connection when it
// returns; the device holds no connection between operations. Operations block and have no
// time-outs. Once set up (`set_transport_id` included), one device may be used from several
// threads: the only state that changes then, the feature cache, is behind a mutex held only
// while the cache is read or replaced, never across network traffic.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarnel/adb_device.h"
#include "quarnel/adb_local_command.h"
#include "quarnel/server/host_feature.h"
#include "quarnel/server/socket_address.h"
#include "quarnel/server/tcp_server_transport.h"

namespace quarnel {

class ADBServerDevice final : public ADBDevice {
 public:
  // `identifier`: the serial the server lists (none: any single phone). `address`: the server,
  // 127.0.0.1:5037 when none. Opens nothing, cannot fail.
  explicit ADBServerDevice(std::optional<std::string> identifier,
                           std::optional<Ipv4SocketAddress> address = std::nullopt);

  // Selects the phone by the server's transport id instead of its serial.
  void set_transport_id(std::optional<uint32_t> id) { transport_id_ = id; }
  const std::optional<std::string>& identifier() const { return identifier_; }

  // A connection to the server already switched to the phone. `IOError` when the server does
  // not answer (no server is started from here), `ADBRequestFailed` when it lists no such
  // phone. The caller owns the transport.
  Result<TcpServerTransport> select_transport();
  // `select_transport`, then `request` sent on it: the connection now carries the phone's
  // service. A request a phone without "shell_v2" could not read in one message is refused
  // first (`IOError`, InvalidInput), nothing sent. `shell_v2`: whether the phone has the
  // feature, when the caller knows; else it is asked of the server (a failed query counts as
  // no), and only for a request long enough for it to matter.
  Result<TcpServerTransport> open_service(const ADBLocalCommand& request,
                                          std::optional<bool> shell_v2 = std::nullopt);

  // The server's features for the phone, asked once per serial and transport id and cached.
  Result<std::vector<HostFeature>> host_features();
  void clear_host_features();

  // With the server's "shell_v2" feature: the shell protocol, standard output to `out`,
  // standard error to `err` (or to `out` when `err` is null), and the exit code. Without it:
  // the plain shell service, both streams mixed into `out`, no exit code. A phone that goes
  // away mid-command ends the command with what arrived so far.
  Result<std::optional<uint8_t>> shell_command(std::string_view command, ByteSink* out,
                                               ByteSink* err) override;
  // The shell protocol's packets on `stream` until it ends: standard output to `out`, standard
  // error to `err` (or `out`), and the exit code.
  static Result<std::optional<uint8_t>> shell_v2(TcpStream& stream, ByteSink* out, ByteSink* err);
  Result<void> shell(std::unique_ptr<ByteSource> input, std::unique_ptr<ByteSink> output) override;
  // With the server's "shell_v2" feature for the phone: the shell protocol in raw form
  // ("shell,v2,raw:<command>"), so the end of `input` reaches the command as the end of its
  // standard input, and the exit packet ends the exchange (its code is not kept). Standard
  // output and standard error go to `output` in the order they come. Without the feature:
  // "exec:<command>", and the end of `input` is not passed on.
  Result<void> exec(std::string_view command, std::unique_ptr<ByteSource> input,
                    std::unique_ptr<ByteSink> output) override;
  Result<SyncStat> stat(std::string_view path) override;
  Result<void> pull(std::string_view source, ByteSink& destination) override;
  Result<void> push(ByteSource& source, std::string_view destination) override;
  Result<std::vector<SyncDirEntry>> list(std::string_view path) override;
  Result<void> reboot(RebootType kind) override;
  Result<std::vector<RemountInfo>> remount() override;
  Result<void> root() override;
  Result<void> install(const std::string& apk_path, std::optional<std::string_view> user) override;
  Result<void> uninstall(std::string_view package, std::optional<std::string_view> user) override;
  Result<void> enable_verity() override;
  Result<void> disable_verity() override;
  Result<std::string> forward(std::string_view remote, std::string_view local) override;
  Result<void> forward_remove(std::string_view local) override;
  Result<void> forward_remove_all() override;
  Result<void> reverse(std::string_view remote, std::string_view local) override;
  Result<void> reverse_remove(std::string_view remote) override;
  Result<void> reverse_remove_all() override;

  enum class InteractiveFraming {
    Raw,      // the bytes as they are; the end of `input` leaves the stream open
    ShellV2,  // shell protocol packets; the end of `input` goes as close-stdin
  };
  // The body of `shell` and `exec`: `input` is copied to the phone by a thread of its own
  // (which may outlive the call until `input` ends), the phone's output to `output`, until
  // the phone closes the stream (or, framed, sends its exit packet). A failed `input` ends
  // the exchange at once and is the call's error.
  Result<void> run_interactive(const ADBLocalCommand& request, std::unique_ptr<ByteSource> input,
                               std::unique_ptr<ByteSink> output, InteractiveFraming framing);

 private:
  struct FeatureCache {
    std::optional<std::string> identifier;
    std::optional<uint32_t> transport_id;
    std::vector<HostFeature> features;
  };

  Result<std::optional<uint8_t>> shell_plain(TcpStream& stream, ByteSink* out);
  bool has_shell_v2();
  // A text the phone opens as a service (`what`: "shell request", "forward's remote", ...)
  // refused as `open_service` refuses a request.
  Result<void> check_phone_reads(std::string_view what, std::string_view request,
                                 std::optional<bool> shell_v2 = std::nullopt);

  std::optional<std::string> identifier_;  // constant after construction
  std::optional<uint32_t> transport_id_;
  Ipv4SocketAddress server_address_;  // constant after construction
  std::mutex cache_mutex_;
  std::optional<FeatureCache> cache_;  // guarded by cache_mutex_
};

}  // namespace quarnel
