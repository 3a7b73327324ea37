#include "mobrix/plist.h"
namespace mobrix::plist {
Result<std::string> write_xml(const Value&) {
  return support::unexpected(PlistError{PlistErrorKind::Unwritable, "XML writer not built yet"});
}
}  // namespace mobrix::plist
