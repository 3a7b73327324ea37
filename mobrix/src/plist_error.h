// How property-list failures become MobrixError::Plist.
#pragma once

#include <string>

#include "mobrix/error.h"
#include "mobrix/plist.h"

namespace mobrix {

// The reader's or writer's error: Plist(Malformed("...")).
inline MobrixError plist_error(const plist::PlistError& error) {
  return MobrixError::plist(std::string(plist::kind_name(error.kind)) + "(" +
                            debug_quoted(error.text) + ")");
}

// A reply that parsed but lacks the shape a record needs: Plist(Deserialize("...")).
inline MobrixError plist_shape_error(const std::string& text) {
  return MobrixError::plist("Deserialize(" + debug_quoted(text) + ")");
}

}  // namespace mobrix
