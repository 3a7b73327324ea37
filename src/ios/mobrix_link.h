// The iOS device link seam over the real client: usbmuxd at its default address.
#pragma once

#include <memory>

#include "ios/link.h"

namespace sweepio::ios {

std::shared_ptr<Link> make_mobrix_link();

}  // namespace sweepio::ios
