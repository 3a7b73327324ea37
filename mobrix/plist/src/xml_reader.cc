#include "mobrix/plist.h"
namespace mobrix::plist {
Result<Value> read_xml(std::string_view) {
  return support::unexpected(PlistError{PlistErrorKind::Malformed, "XML reader not built yet"});
}
}  // namespace mobrix::plist
