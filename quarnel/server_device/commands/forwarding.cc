// Port and reverse forwarding through the ADB server: the server (forward) or the phone
// (reverse) listens; these requests only set them up and take them down.
#include <cctype>
#include <string>

#include "quarnel/server_device/adb_server_device.h"
#include "support/utf8.h"
#include "utils/endpoints.h"

namespace quarnel {

namespace {

std::string text_of(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What the request's connection is left for: nothing is read after the status.
Result<void> one_shot(ADBServerDevice& device, const ADBLocalCommand& request) {
  auto transport = device.select_transport();
  if (!transport) return fail(transport.error());
  auto sent = transport->send_request(request);
  (void)transport->disconnect();
  return sent;
}

// The server's status for the stream, then the phone's own verdict in the same framing: a
// phone that refuses answers "FAIL" with a hex length and its message.
Result<void> reverse_request(ADBServerDevice& device, const ADBLocalCommand& request) {
  auto transport = device.open_service(request);
  if (!transport) return fail(transport.error());
  auto sent = transport->read_status();
  (void)transport->disconnect();
  return sent;
}

Result<uint32_t> parse_hex_length(std::span<const uint8_t> field) {
  if (auto bad = support::utf8_fault(field)) return fail(ADBError::utf8_str(*bad));
  std::string_view digits(reinterpret_cast<const char*>(field.data()), field.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(ADBError::parse_int("invalid digit found in string"));
  uint32_t value = 0;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return fail(ADBError::parse_int("invalid digit found in string"));
    value = value * 16 +
            static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                      ? c - '0'
                                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  }
  return value;
}

// The port the server chose for "tcp:0": ["OKAY"] hex length, decimal port.
Result<std::string> read_allocated_port(TcpServerTransport& transport) {
  auto stream = transport.stream();
  if (!stream) return fail(stream.error());
  uint8_t word[4];
  if (auto got = (*stream)->read_exact(word); !got) return fail(io_failure(got.error()));
  uint32_t length = 0;
  const std::string head = text_of(word);
  if (head == "OKAY") {
    auto n = transport.read_hex_length();
    if (!n) return fail(n.error());
    length = *n;
  } else if (head == "FAIL") {
    // The server could not listen after all: its message, as any status would give it.
    auto n = transport.read_hex_length();
    if (!n) return fail(n.error());
    std::vector<uint8_t> message(*n);
    if (*n > 0) {
      if (auto got = (*stream)->read_exact(message); !got) return fail(io_failure(got.error()));
    }
    if (auto bad = support::utf8_fault(message)) return fail(ADBError::utf8_from_bytes(*bad));
    return fail(ADBError::request_failed(text_of(message)));
  } else {
    auto n = parse_hex_length(word);
    if (!n) return fail(n.error());
    length = *n;
  }
  std::vector<uint8_t> body(length);  // at most 0xFFFF: four hex digits
  if (length > 0) {
    if (auto got = (*stream)->read_exact(body); !got) return fail(io_failure(got.error()));
  }
  if (auto bad = support::utf8_fault(body)) return fail(ADBError::utf8_str(*bad));
  std::string text = text_of(body);
  size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  std::string trimmed = begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
  bool valid = !trimmed.empty() && trimmed.size() <= 5;
  uint32_t port = 0;
  for (char c : trimmed) {
    valid = valid && c >= '0' && c <= '9';
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!valid || port > 65535)
    return fail(ADBError::request_failed("invalid allocated port " + text));
  return "tcp:" + std::to_string(port);
}

}  // namespace

Result<std::string> ADBServerDevice::forward(std::string_view remote, std::string_view local) {
  if (auto checked = check_endpoint_text(remote); !checked) return fail(checked.error());
  if (auto checked = check_server_local_endpoint(local); !checked) return fail(checked.error());
  // The server opens `remote` on the phone at each connection to the port.
  if (auto r = check_phone_reads("forward's remote", remote); !r) return fail(r.error());
  auto transport = select_transport();
  if (!transport) return fail(transport.error());
  Result<std::string> result = std::string(local);
  if (auto sent = transport->send_request(
          ADBLocalCommand::forward(std::string(remote), std::string(local)));
      !sent)
    result = fail(sent.error());
  else if (local == "tcp:0")
    result = read_allocated_port(*transport);
  (void)transport->disconnect();
  return result;
}

Result<void> ADBServerDevice::forward_remove(std::string_view local) {
  if (auto checked = check_server_local_endpoint(local); !checked) return checked;
  return one_shot(*this, ADBLocalCommand::forward_remove(std::string(local)));
}

Result<void> ADBServerDevice::forward_remove_all() {
  return one_shot(*this, ADBLocalCommand::forward_remove_all());
}

Result<void> ADBServerDevice::reverse(std::string_view remote, std::string_view local) {
  // The server would connect the phone to any local endpoint it names (a Unix socket,
  // "localfilesystem:<path>"): only a loopback TCP port, as over USB.
  if (auto checked = check_endpoint_text(remote); !checked) return checked;
  if (auto port = parse_host_endpoint(local); !port) return fail(port.error());
  return reverse_request(*this, ADBLocalCommand::reverse(std::string(remote), std::string(local)));
}

Result<void> ADBServerDevice::reverse_remove(std::string_view remote) {
  if (auto checked = check_endpoint_text(remote); !checked) return checked;
  return reverse_request(*this, ADBLocalCommand::reverse_remove(std::string(remote)));
}

Result<void> ADBServerDevice::reverse_remove_all() {
  return reverse_request(*this, ADBLocalCommand::reverse_remove_all());
}

}  // namespace quarnel
