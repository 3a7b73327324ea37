// What opens streams on one USB connection, for threads that outlive the call that started
// them (forward listeners, their connection threads): clones of the transport and of the
// dispatcher's parts, never the device itself. Once the reader has stopped, every opening
// fails with "connection lost: message reader stopped".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "message_devices/adb_session.h"
#include "message_devices/message_dispatcher.h"
#include "message_devices/usb/usb_transport.h"
#include "quarnel/adb_local_command.h"
#include "quarnel/adb_message_device.h"

namespace quarnel {

struct StreamOpener {
  USBTransport transport;
  RequestSender request_sender;
  std::shared_ptr<std::atomic<uint32_t>> next_local_id;
  uint32_t max_payload = 0;

  // A stream to the service named by `command`: OPEN (its text and one NUL), then the phone's
  // OKAY, waited for at most `answer_limit` (kNoTimeout: until the reader stops). Any thread.
  // A text holding a NUL, or too long for one message to the phone (with its NUL, more than
  // max_payload bytes), is refused (`IOError`, InvalidInput) before anything is sent.
  Result<ADBSession> open_session(const ADBLocalCommand& command,
                                  Timeout answer_limit = kNoTimeout) const;
};

StreamOpener stream_opener(ADBMessageDevice& device);

}  // namespace quarnel
