// Form detection and the dictionary-root convenience readers.
#include <cstring>

#include "mobrix/plist.h"

namespace mobrix::plist {

namespace {
constexpr std::string_view kBinaryMagic = "bplist00";
}

Result<Value> read(std::span<const std::uint8_t> bytes) {
  // Empty input is refused here, before either reader sees it.
  if (bytes.empty()) {
    return support::unexpected(PlistError{PlistErrorKind::Malformed, "empty input"});
  }
  // Only an exact eight-byte prefix selects the binary reader; anything else, including input
  // shorter than the prefix, goes to the XML reader, which reports its own errors.
  if (bytes.size() >= kBinaryMagic.size() &&
      std::memcmp(bytes.data(), kBinaryMagic.data(), kBinaryMagic.size()) == 0) {
    return read_binary(bytes);
  }
  return read_xml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Value> read(std::string_view bytes) {
  return read(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size()));
}

Result<Dictionary> read_dictionary(std::span<const std::uint8_t> bytes) {
  auto value = read(bytes);
  // Parse errors are passed on as they are; only a successful parse is checked for its root type,
  // and any other type becomes WrongRootType naming the type found.
  if (!value) return support::unexpected(std::move(value).error());
  if (Dictionary* d = value->as_dictionary()) return std::move(*d);
  return support::unexpected(
      PlistError{PlistErrorKind::WrongRootType,
                 "root is " + std::string(type_name(value->type())) + ", not Dictionary"});
}

Result<Dictionary> read_dictionary(std::string_view bytes) {
  return read_dictionary(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace mobrix::plist
