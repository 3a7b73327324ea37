// What the core needs of the application framework for one command call: the arguments, a
// responder answered exactly once, and the application handle for events and paths. The real
// framework and the tests' stand-in host both supply these.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/command.h"

namespace sweepio {

// May be answered from any thread; the core answers each call exactly once.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json) = 0;  // success, a JSON text
  virtual void reject(std::string json) = 0;   // failure, a JSON value (always a string here)
};

// The application as commands use it. Shared by every command task; callable from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Broadcasts an event to every window's web view; failures are the framework's to drop.
  virtual void emit(std::string_view event, std::string json_payload) = 0;
  // The application's cache folder, or nothing when it cannot be resolved.
  virtual std::optional<std::filesystem::path> app_cache_dir() = 0;
};

struct Call {
  std::string command;
  // The JSON arguments; nothing when the page sent a raw bytes payload.
  std::optional<host::Json> args;
  std::shared_ptr<AppHandle> app;
  std::unique_ptr<Responder> responder;
};

// The call as the framework's argument readers (host::arg_text, ...) see it.
inline host::ArgsView args_of(const Call& call) {
  return {call.command, call.args ? &*call.args : nullptr};
}

// Wraps a responder so that only the first answer goes through, whatever else tries later.
class OnceResponder {
 public:
  explicit OnceResponder(std::unique_ptr<Responder> r) : responder_(std::move(r)) {}
  void resolve(std::string json) {
    if (auto r = take()) r->resolve(std::move(json));
  }
  void reject_text(std::string_view text);
  bool answered() const { return !responder_; }

 private:
  std::unique_ptr<Responder> take() { return std::move(responder_); }
  std::unique_ptr<Responder> responder_;
};

}  // namespace sweepio
