/*
 * Builds the request strings for ADB services. Each named constructor records a Kind and fills the
 * few fields that kind uses (a_, b_, args_, user_, number_), and text() joins them into the
 * service string with no quoting of the stored values. An interactive shell adds the TERM
 * environment variable only when it passes is_plain_terminal_name.
 */
#include "quarnel/adb_local_command.h"

#include <cstdlib>
#include <string_view>
#include <utility>

namespace quarnel {
namespace {}  // namespace

// A non-empty args list selects the form "shell,<args>,raw:<command>" in text(), while an empty
// one gives "shell:<command>".
ADBLocalCommand ADBLocalCommand::shell_command(std::string command, std::vector<std::string> args) {
  ADBLocalCommand c(Kind::ShellCommand);
  c.a_ = std::move(command);
  c.args_ = std::move(args);
  return c;
}
ADBLocalCommand ADBLocalCommand::shell() { return ADBLocalCommand(Kind::Shell); }
ADBLocalCommand ADBLocalCommand::exec(std::string command) {
  ADBLocalCommand c(Kind::Exec);
  c.a_ = std::move(command);
  return c;
}
ADBLocalCommand ADBLocalCommand::sync() { return ADBLocalCommand(Kind::Sync); }
ADBLocalCommand ADBLocalCommand::reboot(std::string kind_text) {
  ADBLocalCommand c(Kind::Reboot);
  c.a_ = std::move(kind_text);
  return c;
}
// Remote goes in a_ and local in b_. text() prints local first for host forwards but remote first
// for reverse ones, so forward("tcp:1", "tcp:2") becomes "host:forward:tcp:2;tcp:1".
ADBLocalCommand ADBLocalCommand::forward(std::string remote, std::string local) {
  ADBLocalCommand c(Kind::Forward);
  c.a_ = std::move(remote);
  c.b_ = std::move(local);
  return c;
}
ADBLocalCommand ADBLocalCommand::forward_remove(std::string local) {
  ADBLocalCommand c(Kind::ForwardRemove);
  c.b_ = std::move(local);
  return c;
}
ADBLocalCommand ADBLocalCommand::forward_remove_all() {
  return ADBLocalCommand(Kind::ForwardRemoveAll);
}
ADBLocalCommand ADBLocalCommand::reverse(std::string remote, std::string local) {
  ADBLocalCommand c(Kind::Reverse);
  c.a_ = std::move(remote);
  c.b_ = std::move(local);
  return c;
}
ADBLocalCommand ADBLocalCommand::reverse_remove(std::string remote) {
  ADBLocalCommand c(Kind::ReverseRemove);
  c.a_ = std::move(remote);
  return c;
}
ADBLocalCommand ADBLocalCommand::reverse_remove_all() {
  return ADBLocalCommand(Kind::ReverseRemoveAll);
}
ADBLocalCommand ADBLocalCommand::reconnect() { return ADBLocalCommand(Kind::Reconnect); }
ADBLocalCommand ADBLocalCommand::remount() { return ADBLocalCommand(Kind::Remount); }
ADBLocalCommand ADBLocalCommand::disable_verity() { return ADBLocalCommand(Kind::DisableVerity); }
ADBLocalCommand ADBLocalCommand::enable_verity() { return ADBLocalCommand(Kind::EnableVerity); }
ADBLocalCommand ADBLocalCommand::uninstall(std::string package, std::optional<std::string> user) {
  ADBLocalCommand c(Kind::Uninstall);
  c.a_ = std::move(package);
  c.user_ = std::move(user);
  return c;
}
// The byte count is stored in number_ and sent after -S.
ADBLocalCommand ADBLocalCommand::install(uint64_t size, std::optional<std::string> user) {
  ADBLocalCommand c(Kind::Install);
  c.number_ = size;
  c.user_ = std::move(user);
  return c;
}
// The port shares number_ with install's size; text() prints it in decimal, so port 5555 gives
// "tcpip:5555".
ADBLocalCommand ADBLocalCommand::tcpip(uint16_t port) {
  ADBLocalCommand c(Kind::TcpIp);
  c.number_ = port;
  return c;
}
ADBLocalCommand ADBLocalCommand::usb() { return ADBLocalCommand(Kind::Usb); }
ADBLocalCommand ADBLocalCommand::root() { return ADBLocalCommand(Kind::Root); }
ADBLocalCommand ADBLocalCommand::raw(std::string text) {
  ADBLocalCommand c(Kind::Raw);
  c.a_ = std::move(text);
  return c;
}

// Accepts 1 to 128 characters of ASCII letters, digits, '-', '_', '.' and '+'. This keeps commas
// and colons out, since the value sits between "shell," and ",pty:". "xterm-256color" passes, but
// "xterm 256" and the empty string fail.
bool is_plain_terminal_name(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// An unset or rejected TERM gives nullopt, and text() then sends "shell,pty:" with no terminal
// name.
std::optional<std::string> plain_term_from_environment() {
  const char* term = std::getenv("TERM");
  if (term == nullptr || !is_plain_terminal_name(term)) return std::nullopt;
  return std::string(term);
}

std::string ADBLocalCommand::text() const {
  switch (kind_) {
    case Kind::ShellCommand: {
      // For example, shell_command("ls", {"v2", "TERM=x"}) gives "shell,v2,TERM=x,raw:ls".
      if (args_.empty()) return "shell:" + a_;
      std::string joined;
      for (size_t i = 0; i < args_.size(); ++i) {
        if (i) joined += ',';
        joined += args_[i];
      }
      return "shell," + joined + ",raw:" + a_;
    }
    case Kind::Shell: {
      if (auto term = plain_term_from_environment()) return "shell,TERM=" + *term + ",pty:";
      return "shell,pty:";
    }
    case Kind::Exec: return "exec:" + a_;
    case Kind::Sync: return "sync:";
    case Kind::Reboot: return "reboot:" + a_;
    case Kind::Forward: return "host:forward:" + b_ + ";" + a_;
    case Kind::ForwardRemove: return "host:killforward:" + b_;
    case Kind::ForwardRemoveAll: return "host:killforward-all";
    case Kind::Reverse: return "reverse:forward:" + a_ + ";" + b_;
    case Kind::ReverseRemove: return "reverse:killforward:" + a_;
    case Kind::ReverseRemoveAll: return "reverse:killforward-all";
    case Kind::Reconnect: return "reconnect";
    case Kind::Remount: return "remount:";
    case Kind::DisableVerity: return "disable-verity:";
    case Kind::EnableVerity: return "enable-verity:";
    case Kind::Uninstall: {
      // The user and package are appended as given, after the quoted subcommand.
      std::string s = "exec:cmd package 'uninstall'";
      if (user_) s += " --user " + *user_;
      return s + " " + a_;
    }
    case Kind::Install: {
      std::string s = "exec:cmd package 'install'";
      if (user_) s += " --user " + *user_;
      return s + " -S " + std::to_string(number_);
    }
    case Kind::TcpIp: return "tcpip:" + std::to_string(number_);
    case Kind::Usb: return "usb:";
    case Kind::Root: return "root:";
    case Kind::Raw: return a_;
  }
  // Reached only by a kind value outside the enumerators; it returns the stored text, as Raw does.
  return a_;
}

}  // namespace quarnel
