/*
 * Frames property-list messages on a device connection: each frame is a 4-byte big-endian length
 * followed by a plist body of that many bytes. send_plist serializes a dictionary to XML, checks
 * that it is UTF-8 and writes the length and body as one buffer. read_plist reads the length,
 * bounds it by kMaxFrameBody, reads the body and hands it to read_frame_body, which parses it and
 * passes it through check_device_reply. check_device_reply turns a reply carrying an "Error" key
 * into a MobrixError, using from_device_error_type for known texts. Both calls need the socket
 * that Mobrix owns; after take_socket they fail with NoEstablishedConnection until replace_socket
 * installs one.
 */
#include "mobrix/connection.h"

#include "device_socket.h"
#include "log.h"
#include "plist_error.h"
#include "support/utf8.h"

namespace mobrix {
namespace {

spdlog::logger& root_log() {
  // The logger is looked up once, on first use, and reused for every later message.
  static spdlog::logger& log = logger("mobrix");
  return log;
}

MobrixError no_socket() { return MobrixError::of(MobrixError::Kind::NoEstablishedConnection); }

}  // namespace

Mobrix::Mobrix(std::unique_ptr<DeviceSocket> socket, std::string_view label)
    : socket_(std::move(socket)), label_(label) {}
Mobrix::Mobrix() = default;
Mobrix::~Mobrix() = default;
Mobrix::Mobrix(Mobrix&&) noexcept = default;
Mobrix& Mobrix::operator=(Mobrix&&) noexcept = default;

// Leaves socket_ empty, so send_plist and read_plist fail at once until replace_socket installs
// another socket.
std::unique_ptr<DeviceSocket> Mobrix::take_socket() { return std::move(socket_); }
void Mobrix::replace_socket(std::unique_ptr<DeviceSocket> socket) { socket_ = std::move(socket); }

// The most significant byte goes first: 261 (0x105) encodes as {0, 0, 1, 5}, which
// decode_frame_length turns back into 261.
std::array<std::uint8_t, 4> encode_frame_length(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

std::uint32_t decode_frame_length(std::span<const std::uint8_t, 4> b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// Called before the body buffer is allocated, so a bad length prefix is refused before read_plist
// allocates a buffer of that size.
Result<std::size_t> check_frame_length(std::uint32_t length) {
  if (length > Mobrix::kMaxFrameBody)
    return unexpected(MobrixError::unexpected_response(
        "device frame of " + std::to_string(length) + " bytes exceeds the limit of " +
        std::to_string(Mobrix::kMaxFrameBody) + " bytes"));
  return std::size_t{length};
}

std::optional<MobrixError> from_device_error_type(std::string_view text,
                                                  const plist::Dictionary& reply) {
  using K = MobrixError::Kind;
  // The first two checks look for a phrase anywhere in the text, because those messages arrive
  // inside a longer description. The remaining checks need an exact match.
  if (text.find("NSDebugDescription=Canceled by user.") != std::string_view::npos)
    return MobrixError::of(K::CanceledByUser);
  if (text.find("Developer mode is not enabled.") != std::string_view::npos)
    return MobrixError::of(K::DeveloperModeNotEnabled);
  if (text == "DeviceLocked") return MobrixError::of(K::DeviceLocked);
  if (text == "GetProhibited") return MobrixError::of(K::GetProhibited);
  if (text == "InvalidHostID") return MobrixError::of(K::InvalidHostID);
  // The detail string decides between a missing-image error and a generic InternalError. The
  // generic error keeps the detail, or "No context" when the reply has none.
  if (text == "InternalError") {
    const std::string* detail = reply.find_string("DetailedError");
    std::string d = detail ? *detail : "No context";
    if (d.find("There is no matching entry in the device map for") != std::string::npos)
      return MobrixError::of(K::ImageNotMounted);
    return MobrixError::with_text(K::InternalError, std::move(d));
  }
  if (text == "SessionInactive") return MobrixError::of(K::SessionInactive);
  if (text == "MalformedCommand") return MobrixError::of(K::MalformedCommand);
  if (text == "UnsupportedWatchKey") return MobrixError::of(K::UnsupportedWatchKey);
  if (text == "ApplicationVerificationFailed") {
    const std::string* description = reply.find_string("ErrorDescription");
    return MobrixError::with_text(K::ApplicationVerificationFailed,
                                  description ? *description : "No context");
  }
  return std::nullopt;
}

Result<plist::Dictionary> read_frame_body(std::span<const std::uint8_t> body) {
  auto parsed = plist::read_dictionary(body);
  if (!parsed) return unexpected(plist_error(parsed.error()));
  // The pretty-printed plist is built only when debug logging is on, so a quiet log pays no
  // formatting cost.
  if (root_log().should_log(spdlog::level::debug))
    root_log().debug("Received plist: {}", plist::pretty_string(plist::Value(*parsed)));
  return check_device_reply(std::move(*parsed));
}

Result<plist::Dictionary> check_device_reply(plist::Dictionary dict) {
  const plist::Value* error = dict.find("Error");
  // A reply without an "Error" key is returned unchanged as success.
  if (!error) return dict;
  std::string text;
  if (const std::string* s = error->as_string()) {
    text = *s;
  } else if (auto number = error->as_integer()) {
    const std::string* error_string = dict.find_string("ErrorString");
    text = error_string ? *error_string : number->to_string();
  } else {
    root_log().error("Error is not a string or integer from read_plist: {}",
                     plist::debug_string(*error));
    return unexpected(MobrixError::unexpected_response("error value is not a string or integer"));
  }
  if (auto mapped = from_device_error_type(text, dict)) return unexpected(std::move(*mapped));
  // An unmapped error keeps its description. For example, Error "Foo" with ErrorDescription "bar"
  // gives UnknownErrorType with the text "Foo (bar)".
  if (const std::string* description = dict.find_string("ErrorDescription"))
    return unexpected(MobrixError::with_text(MobrixError::Kind::UnknownErrorType,
                                             text + " (" + *description + ")"));
  return unexpected(MobrixError::with_text(MobrixError::Kind::UnknownErrorType, std::move(text)));
}

Task<void> Mobrix::send_plist(plist::Dictionary request) {
  if (!socket_) co_return unexpected(no_socket());
  plist::Value value(std::move(request));
  if (root_log().should_log(spdlog::level::debug))
    root_log().debug("Sending plist: {}", plist::pretty_string(value));
  auto xml = plist::write_xml(value);
  if (!xml) co_return unexpected(plist_error(xml.error()));
  std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(xml->data()),
                                     xml->size());
  // The serialized XML is checked as UTF-8 before sending. On failure, the error carries the whole
  // byte string and the offset of the first bad sequence.
  if (auto check = support::check_utf8(text); !check.valid)
    co_return unexpected(MobrixError::utf8(std::vector<std::uint8_t>(text.begin(), text.end()),
                                           check.valid_up_to, check.error_len));
  // A body of 4 GiB or more cannot be described by the 4-byte prefix, so it is refused rather than
  // sent with a truncated length.
  if (xml->size() > 0xFFFFFFFFu)
    co_return unexpected(MobrixError::socket(IoError::with_message(
        IoErrorKind::InvalidInput, "request does not fit a 32-bit frame length")));
  // Length and body go out in one write, so the peer never waits on a lone length prefix.
  std::vector<std::uint8_t> frame(4 + xml->size());
  auto length = encode_frame_length(static_cast<std::uint32_t>(xml->size()));
  std::copy(length.begin(), length.end(), frame.begin());
  std::copy(text.begin(), text.end(), frame.begin() + 4);
  auto written = co_await socket_->write_all(frame);
  if (!written) co_return unexpected(MobrixError::socket(written.error()));
  // flush is awaited after the write so that a socket type which buffers writes actually sends the
  // frame.
  auto flushed = co_await socket_->flush();
  if (!flushed) co_return unexpected(MobrixError::socket(flushed.error()));
  co_return Result<void>{};
}

Task<plist::Dictionary> Mobrix::read_plist() {
  if (!socket_) co_return unexpected(no_socket());
  root_log().debug("Reading response size");
  std::array<std::uint8_t, 4> length_bytes{};
  // read_exact keeps reading until all four bytes arrive; a stream that ends partway through the
  // prefix becomes an early-eof socket error.
  auto got = co_await read_exact(*socket_, length_bytes);
  if (!got) co_return unexpected(MobrixError::socket(got.error()));
  auto length = check_frame_length(decode_frame_length(length_bytes));
  if (!length) co_return unexpected(std::move(length).error());
  std::vector<std::uint8_t> body(*length);
  got = co_await read_exact(*socket_, body);
  if (!got) co_return unexpected(MobrixError::socket(got.error()));
  co_return read_frame_body(body);
}

}  // namespace mobrix
