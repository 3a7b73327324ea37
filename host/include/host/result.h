#pragma once

#include <string>

#include "support/expected.h"

namespace host {

// Every failure of the host's interface is one text, as the page and the logs see it.
template <class T>
using Result = support::expected<T, std::string>;
using support::unexpected;

}  // namespace host
