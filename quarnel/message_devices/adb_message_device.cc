/*
 * Opens and drives an ADB link to a USB phone. open finds the phone and records its ids.
 * open_with_transport reads the host key or generates one, connects, and runs the CNXN handshake
 * with its AUTH and STLS branches. It then limits payloads to the negotiated size, starts the
 * message dispatcher, and stores the transport, dispatcher, forwarding state and an input slot in
 * Impl. Requests open streams through stream_opener: shell_command gathers one command's output
 * until the phone closes, while shell and exec run an exchange in which a detached thread feeds
 * input and the calling thread writes and acknowledges output. The destructor tears these down in
 * a fixed order.
 */
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "message_devices/adb_keys.h"
#include "message_devices/adb_message_device_internal.h"
#include "message_devices/commands/forward.h"
#include "message_devices/stream_opener.h"
#include "support/utf8.h"
#include "utils/log.h"
#include "utils/request_checks.h"
#include "utils/thread_name.h"

namespace quarnel {
namespace {

std::shared_ptr<spdlog::logger> log() {
  // Created once on first use and shared by every call.
  static auto l = logger("Quarnel::message_devices::adb_message_device");
  return l;
}

// Sent as arg0 of our CNXN.
constexpr uint32_t kProtocolVersion = 0x01000000;
constexpr char kBanner[] = "host::Quarnel";
// AUTH arg0 values: the phone's token, our signature over it, and our public key.
constexpr uint32_t kAuthToken = 1;
constexpr uint32_t kAuthSignature = 2;
constexpr uint32_t kAuthPublicKey = 3;

using Clock = std::chrono::steady_clock;

// No terminating NUL is added here; the banner and the public key get one from their callers.
std::vector<uint8_t> bytes_of(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

Result<void> send(USBTransport& transport, MessageCommand command, uint32_t arg0, uint32_t arg1,
                  std::vector<uint8_t> payload = {}) {
  // A message that try_new refuses is reported, and nothing is written.
  auto message = ADBTransportMessage::try_new(command, arg0, arg1, std::move(payload));
  if (!message) return fail(message.error());
  return transport.write_message(std::move(*message), kWriteTimeout);
}

// The next message that is not a leftover of an earlier connection, within `limit` in total.
Result<ADBTransportMessage> read_handshake_message(USBTransport& transport, Timeout limit) {
  // One deadline covers the whole call, so discarded messages never extend the limit. With a 5 s
  // limit and stale messages arriving until 2 s in, the next read waits at most the remaining 3 s.
  const bool bounded = limit != kNoTimeout;
  const auto deadline = bounded ? Clock::now() + limit : Clock::time_point::max();
  for (;;) {
    Timeout wait = kNoTimeout;
    if (bounded) {
      auto left = std::chrono::duration_cast<Timeout>(deadline - Clock::now());
      if (left <= Timeout::zero()) return fail(ADBError::usb(UsbErrorKind::Timeout));
      // A remainder that rounds down to zero still waits one Timeout unit instead of passing 0.
      wait = std::max(left, Timeout{1});
    }
    auto message = transport.read_message(wait);
    if (!message) return message;
    // CLSE, WRTE and OKAY are stream traffic left over from an earlier connection, so they are
    // dropped. CNXN, AUTH, STLS and anything else go to the caller.
    switch (message->command()) {
      case MessageCommand::Clse:
      case MessageCommand::Write:
      case MessageCommand::Okay:
        log()->debug("discarding stale {} message received during handshake",
                     command_word(message->command()));
        continue;
      default: return message;
    }
  }
}

Result<uint32_t> accept_cnxn(const ADBTransportMessage& message) {
  if (auto r = message.assert_command(MessageCommand::Cnxn); !r) return fail(r.error());
  // arg1 is the phone's largest payload, capped at ours. A phone offering 4096 gives 4096; one
  // offering more than kMaxPayload gives kMaxPayload.
  const uint32_t max_payload = std::min(message.arg1(), kMaxPayload);
  // The payload is the phone's banner; it is logged lossily because it need not be UTF-8.
  log()->debug("device info {}, maximum payload size {}", support::lossy_utf8(message.payload),
               max_payload);
  return max_payload;
}

Result<uint32_t> authenticate(USBTransport& transport, const ADBTransportMessage& auth,
                              const RsaKey& key, const HandshakeTimeouts& timeouts) {
  // Only a token request can be answered with a signature.
  if (auth.arg0() != kAuthToken)
    return fail(ADBError::request_failed("Received AUTH message with type != 1 (" +
                                         std::to_string(auth.arg0()) + ")"));
  auto signature = key.sign_token(auth.payload);
  if (!signature) return fail(signature.error());
  if (auto r = send(transport, MessageCommand::Auth, kAuthSignature, 0, std::move(*signature)); !r)
    return fail(r.error());
  auto verdict = read_handshake_message(transport, timeouts.signature_verdict);
  if (!verdict) return fail(verdict.error());
  // CNXN means the phone accepted the signature. Any other reply leads to offering the public key.
  if (verdict->command() == MessageCommand::Cnxn) {
    log()->info("Authentication OK");
    return accept_cnxn(*verdict);
  }
  auto public_key = encode_android_public_key(key);
  if (!public_key) return fail(public_key.error());
  std::vector<uint8_t> payload = bytes_of(*public_key);
  // The phone receives the key text NUL-terminated.
  payload.push_back(0);
  if (auto r = send(transport, MessageCommand::Auth, kAuthPublicKey, 0, std::move(payload)); !r)
    return fail(r.error());
  // This wait has its own limit, key_approval; a reply other than CNXN makes accept_cnxn fail.
  auto approval = read_handshake_message(transport, timeouts.key_approval);
  if (!approval) return fail(approval.error());
  log()->info("Authentication OK");
  return accept_cnxn(*approval);
}

// Steps after the transport is connected; the caller disconnects on failure.
Result<uint32_t> negotiate(USBTransport& transport, const RsaKey& key,
                           const HandshakeTimeouts& timeouts) {
  std::vector<uint8_t> banner = bytes_of(kBanner);
  banner.push_back(0);
  // Our CNXN offers kMaxPayload and the NUL-terminated banner; the phone's reply decides the
  // branch below.
  if (auto r =
          send(transport, MessageCommand::Cnxn, kProtocolVersion, kMaxPayload, std::move(banner));
      !r)
    return fail(r.error());
  auto reply = read_handshake_message(transport, timeouts.first_reply);
  if (!reply) return fail(reply.error());
  switch (reply->command()) {
    case MessageCommand::Auth:
      log()->debug("Authentication required");
      return authenticate(transport, *reply, key, timeouts);
    case MessageCommand::Cnxn:
      log()->debug("Unencrypted connection established");
      return accept_cnxn(*reply);
    case MessageCommand::Stls: {
      // STLS is acknowledged before the transport is upgraded; after the upgrade, only CNXN is
      // accepted.
      if (auto r = send(transport, MessageCommand::Stls, 1, 0); !r) return fail(r.error());
      if (auto r = transport.upgrade(); !r) return fail(r.error());
      log()->debug("Connection successfully upgraded from TCP to TLS");
      auto next = read_handshake_message(transport, timeouts.first_reply);
      if (!next) return fail(next.error());
      return accept_cnxn(*next);
    }
    default:
      return fail(ADBError::wrong_response(command_word(reply->command()),
                                           "Expected CNXN, STLS or AUTH command"));
  }
}

}  // namespace

ADBMessageDevice::ADBMessageDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The reader is stopped and joined here. The input threads of shell() and exec() are detached
// ("adb-usb-input"): each holds the caller's input source and the session's close flag until
// its input ends, and writes through the device's input slot, which is emptied first: from
// then on they can neither write nor keep the USB link open.
ADBMessageDevice::~ADBMessageDevice() {
  if (!impl_) return;
  // Listeners stop first, so no new relay starts during teardown.
  if (impl_->forwarding) stop_forwarding(*impl_->forwarding);
  // Emptying the slot before anything else cuts detached input threads off from the transport.
  if (impl_->input_transport) impl_->input_transport->empty();
  // The reader is stopped and joined before the link goes down.
  if (impl_->dispatcher) impl_->dispatcher->stop();
  impl_->transport.disconnect();
  // Relays are ended only after disconnect, so each one sees the connection as lost.
  if (impl_->forwarding) end_relays(*impl_->forwarding);
  impl_->transport = USBTransport();
  impl_->dispatcher.reset();
}

uint16_t ADBMessageDevice::vendor_id() const { return impl_->vendor_id; }
uint16_t ADBMessageDevice::product_id() const { return impl_->product_id; }
uint32_t ADBMessageDevice::max_payload() const { return impl_->max_payload; }

Result<std::unique_ptr<ADBMessageDevice>> ADBMessageDevice::open(uint16_t vendor_id,
                                                                 uint16_t product_id,
                                                                 std::string key_path) {
  auto transport = USBTransport::find(vendor_id, product_id);
  if (!transport) return fail(transport.error());
  // Ids are read before the transport is moved away. They are stored once the device exists,
  // because open_with_transport does not set them.
  auto ids = transport->device_ids();
  if (!ids) return fail(ids.error());
  auto device = open_with_transport(std::move(*transport), key_path);
  if (!device) return device;
  MessageDeviceAccess::impl(**device).vendor_id = ids->first;
  MessageDeviceAccess::impl(**device).product_id = ids->second;
  return device;
}

Result<std::unique_ptr<ADBMessageDevice>> open_with_transport(USBTransport transport,
                                                              const std::string& key_path,
                                                              HandshakeTimeouts timeouts) {
  auto read = read_private_key(key_path);
  if (!read) return fail(read.error());
  // Only a missing file leads to a generated key; an unreadable or malformed file fails the open.
  std::optional<RsaKey> key = std::move(*read);
  if (!key) {
    log()->warn("No private key found at path {}. Generating a new random.", key_path);
    auto made = RsaKey::generate();
    if (!made) return fail(made.error());
    // The generated key is used for this connection only and is never written out.
    key.emplace(std::move(*made));
  }
  if (auto r = transport.connect(); !r) return fail(r.error());
  auto max_payload = negotiate(transport, *key, timeouts);
  // The key is released as soon as the handshake ends, whether it succeeded or not.
  key.reset();
  if (!max_payload) {
    transport.disconnect();
    return fail(max_payload.error());
  }
  // The transport is limited before the dispatcher starts, so no write exceeds the negotiated
  // size.
  transport.limit_payload(*max_payload);
  auto dispatcher = MessageDispatcher::start(transport, *max_payload);
  if (!dispatcher) {
    transport.disconnect();
    return fail(dispatcher.error());
  }
  auto impl = std::make_unique<MessageDeviceAccess::Impl>();
  impl->transport = std::move(transport);
  impl->dispatcher = std::move(*dispatcher);
  impl->max_payload = *max_payload;
  impl->forwarding = make_forwarding();
  // Built from the transport already inside Impl; the input threads of shell and exec write
  // through it.
  impl->input_transport = std::make_shared<TransportSlot>(impl->transport);
  return MessageDeviceAccess::make(std::move(impl));
}

Result<ADBSession> open_session(ADBMessageDevice& device, const ADBLocalCommand& command) {
  return stream_opener(device).open_session(command);
}

Result<std::optional<uint8_t>> ADBMessageDevice::shell_command(std::string_view command,
                                                               ByteSink* out, ByteSink*) {
  // The command is checked before any stream is opened.
  if (auto r = check_shell_command(command); !r) return fail(r.error());
  auto session = open_session(*this, ADBLocalCommand::shell_command(std::string(command)));
  if (!session) return fail(session.error());
  for (;;) {
    auto message = session->recv();
    if (!message) return fail(message.error());
    switch (message->command()) {
      case MessageCommand::Write:
        // A null `out` discards the output while the stream is still drained to its close.
        if (out) {
          if (auto r = out->write_all(message->payload); !r) return fail(ADBError::io(r.error()));
        }
        break;
      case MessageCommand::Okay: break;
      // The phone's close ends the command; this stream carries no exit status, so none is
      // returned.
      case MessageCommand::Clse: return std::optional<uint8_t>();
      default:
        return fail(ADBError::request_failed(std::string("unexpected ") +
                                             command_word(message->command()) +
                                             " message received during session"));
    }
  }
}

namespace {

Result<void> run_interactive(ADBMessageDevice& device, const ADBLocalCommand& request,
                             std::unique_ptr<ByteSource> input, std::unique_ptr<ByteSink> output) {
  auto session = open_session(device, request);
  if (!session) return fail(session.error());
  // Set once either side has closed the stream, so that our CLSE goes out at most once and
  // the input stops writing. The end of the input sends nothing: a raw stream has no way to
  // say it, and a CLSE would make the phone end the service before it has answered.
  auto shell_closed = std::make_shared<std::atomic<bool>>(false);
  // The input thread's errors come back through this channel and are checked after the exchange
  // ends.
  auto [error_sender, error_receiver] = Channel<ADBError>::make();
  const uint32_t local = session->local_id();
  const uint32_t remote = session->remote_id();
  // std::thread's constructor throws std::system_error when no thread can be started; its code
  // becomes the IoError.
  try {
    ADBSessionWriter writer(MessageDeviceAccess::impl(device).input_transport, shell_closed,
                            device.max_payload(), local, remote);
    // A failed input ends the exchange at once: the phone may wait for more input for ever,
    // and so would we for its close. The error also wakes the calling thread's wait.
    std::thread([writer = std::move(writer), input = std::move(input),
                 errors = std::move(error_sender), wake = session->waker()]() mutable {
      set_current_thread_name("adb-usb-input");
      // Runs until the input ends or a write fails; a broken pipe is not reported.
      auto copied = writer.copy_from(*input);
      if (!copied && copied.error().kind != IoErrorKind::BrokenPipe) {
        errors.send(ADBError::io(copied.error()));
        wake.send(ADBError::io(copied.error()));
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(ADBError::io(IoError::from_errno(e.code().value())));
  }

  Result<void> result;
  for (;;) {
    // Returns the phone's next message, or an error, including one the input thread sent through
    // the waker.
    auto message = session->next_item();
    if (!message) {
      result = fail(message.error());
      break;
    }
    if (message->command() == MessageCommand::Write) {
      // Each payload is written and flushed at once so interactive output is not held back, then
      // acknowledged with OKAY.
      if (auto r = output->write_all(message->payload); !r) {
        result = fail(ADBError::io(r.error()));
        break;
      }
      if (auto r = output->flush(); !r) {
        result = fail(ADBError::io(r.error()));
        break;
      }
      auto okay = ADBTransportMessage::try_new(MessageCommand::Okay, local, remote);
      if (auto r =
              USBTransport(session->transport()).write_message(std::move(*okay), kWriteTimeout);
          !r) {
        result = r;
        break;
      }
      continue;
    }
    if (message->command() == MessageCommand::Okay) continue;
    if (message->command() == MessageCommand::Clse) {
      // exchange makes our CLSE go out at most once, whichever thread sets the flag first.
      if (!shell_closed->exchange(true)) {
        auto clse = ADBTransportMessage::try_new(MessageCommand::Clse, local, remote);
        result = USBTransport(session->transport()).write_message(std::move(*clse), kWriteTimeout);
      }
      break;
    }
    result = fail(ADBError::request_failed(std::string("unexpected ") +
                                           command_word(message->command()) +
                                           " message received during session"));
    break;
  }
  if (!result) {
    // On failure, the stream is closed unless either side already did so.
    if (!shell_closed->exchange(true)) (void)session->close();
  }
  // Whoever set the flag has sent our CLSE: the release must not send another.
  session->closed_flag()->store(true);
  if (!result) return result;
  // A clean close can still hide an input failure; try_recv picks it up without waiting, and a
  // loop error takes precedence over it.
  if (auto reported = error_receiver.try_recv()) return fail(std::move(*reported));
  return {};
}

}  // namespace

Result<void> ADBMessageDevice::shell(std::unique_ptr<ByteSource> input,
                                     std::unique_ptr<ByteSink> output) {
  // An interactive shell with no command.
  return run_interactive(*this, ADBLocalCommand::shell(), std::move(input), std::move(output));
}

Result<void> ADBMessageDevice::exec(std::string_view command, std::unique_ptr<ByteSource> input,
                                    std::unique_ptr<ByteSink> output) {
  // Runs `command` through the exec service with the same exchange as shell().
  return run_interactive(*this, ADBLocalCommand::exec(std::string(command)), std::move(input),
                         std::move(output));
}

}  // namespace quarnel
