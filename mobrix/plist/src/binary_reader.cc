#include "mobrix/plist.h"
namespace mobrix::plist {
Result<Value> read_binary(std::span<const std::uint8_t>) {
  return support::unexpected(PlistError{PlistErrorKind::Malformed, "binary reader not built yet"});
}
}  // namespace mobrix::plist
