// The service requests that name what a stream is opened for. The text is the OPEN payload
// over USB (a NUL byte is added there) and the request sent after transport selection
// through an ADB server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel {

class ADBLocalCommand {
 public:
  enum class Kind {
    ShellCommand,
    Shell,
    Exec,
    Sync,
    Reboot,
    Forward,
    ForwardRemove,
    ForwardRemoveAll,
    Reverse,
    ReverseRemove,
    ReverseRemoveAll,
    Reconnect,
    Remount,
    DisableVerity,
    EnableVerity,
    Uninstall,
    Install,
    TcpIp,
    Usb,
    Root,
    Raw,
  };

  // "shell:{command}" without args; "shell,{args joined by ','},raw:{command}" with them.
  static ADBLocalCommand shell_command(std::string command, std::vector<std::string> args = {});
  // "shell,TERM={TERM},pty:" when TERM is a plain terminal name (read when the text is
  // formed), otherwise "shell,pty:".
  static ADBLocalCommand shell();
  static ADBLocalCommand exec(std::string command);
  static ADBLocalCommand sync();
  // `kind_text` is the reboot kind's text: empty for a normal restart ("reboot:").
  static ADBLocalCommand reboot(std::string kind_text);
  static ADBLocalCommand forward(std::string remote, std::string local);
  static ADBLocalCommand forward_remove(std::string local);
  static ADBLocalCommand forward_remove_all();
  static ADBLocalCommand reverse(std::string remote, std::string local);
  static ADBLocalCommand reverse_remove(std::string remote);
  static ADBLocalCommand reverse_remove_all();
  static ADBLocalCommand reconnect();
  static ADBLocalCommand remount();
  static ADBLocalCommand disable_verity();
  static ADBLocalCommand enable_verity();
  static ADBLocalCommand uninstall(std::string package, std::optional<std::string> user);
  static ADBLocalCommand install(uint64_t size, std::optional<std::string> user);
  static ADBLocalCommand tcpip(uint16_t port);
  static ADBLocalCommand usb();
  static ADBLocalCommand root();
  static ADBLocalCommand raw(std::string text);

  Kind kind() const { return kind_; }
  // The request text.
  std::string text() const;

 private:
  explicit ADBLocalCommand(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string a_;  // command, remote, local (Forward*), package, raw text, reboot kind
  std::string b_;  // local (Forward/Reverse)
  std::vector<std::string> args_;
  std::optional<std::string> user_;
  uint64_t number_ = 0;
};

// The TERM value fit to go into a shell request's options: the environment's TERM when it is
// a plain terminal name (letters, digits, "-", "_", ".", "+"; at most 128 bytes), else none.
// Anything else could smuggle options or command text into the request (",", ":", blanks).
std::optional<std::string> plain_term_from_environment();
bool is_plain_terminal_name(std::string_view value);

}  // namespace quarnel
