#include "message_devices/stream_opener.h"

#include <string>
#include <vector>

#include "message_devices/adb_message_device_internal.h"
#include "utils/request_checks.h"

namespace quarnel {

StreamOpener stream_opener(ADBMessageDevice& device) {
  auto& impl = MessageDeviceAccess::impl(device);
  return StreamOpener{impl.transport, impl.dispatcher->request_sender(),
                      impl.dispatcher->next_local_id(), impl.max_payload};
}

Result<ADBSession> StreamOpener::open_session(const ADBLocalCommand& command,
                                              Timeout answer_limit) const {
  // The phone reads the service name up to its first NUL, and no OPEN past its payload (that
  // would end the link for every stream): both are refused before the stream exists.
  const std::string text = command.text();
  if (auto r = check_no_nul("service request", text); !r) return fail(r.error());
  if (auto r = check_fits_open("service request", text, max_payload); !r) return fail(r.error());
  auto closed = std::make_shared<std::atomic<bool>>(true);
  auto registered = register_session(request_sender, *next_local_id, closed);
  if (!registered) return fail(registered.error());
  ADBSession session(transport, request_sender, std::move(closed), registered->first, 0,
                     std::move(registered->second), max_payload, true);
  std::vector<uint8_t> payload(text.begin(), text.end());
  payload.push_back(0);
  auto open =
      ADBTransportMessage::try_new(MessageCommand::Open, session.local_id(), 0, std::move(payload));
  if (!open) return fail(open.error());
  USBTransport writer = transport;
  if (auto r = writer.write_message(std::move(*open), kWriteTimeout); !r) return fail(r.error());
  // Given up on, the stream is only unregistered: a late OKAY then finds no stream and the
  // reader closes it towards the phone.
  auto reply = answer_limit == kNoTimeout ? session.next_item() : session.next_item(answer_limit);
  if (!reply) return fail(reply.error());
  switch (reply->command()) {
    case MessageCommand::Okay: session.set_open(reply->arg0()); return session;
    case MessageCommand::Clse:
      return fail(
          ADBError::request_failed("Open session failed: device closed the stream to " + text));
    default:
      return fail(ADBError::request_failed(std::string("Open session failed: got ") +
                                           command_word(reply->command()) +
                                           " in response instead of OKAY"));
  }
}

}  // namespace quarnel
