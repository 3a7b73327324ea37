// The Android bridge seam over the real client: the ADB server at its default address
// (ANDROID_ADB_SERVER_PORT honoured) and phones on direct USB.
#pragma once

#include <memory>

#include "android/bridge.h"

namespace sweepio::android {

std::unique_ptr<Bridge> make_quarnel_bridge();

}  // namespace sweepio::android
