#pragma once

#include <string>

namespace quarnel {

// Names the calling thread; Linux keeps at most 15 characters, so longer names are cut.
void set_current_thread_name(const std::string& name);

}  // namespace quarnel
