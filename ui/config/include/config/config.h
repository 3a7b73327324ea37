// The program's built-in configuration and its embedded front end.
#pragma once

#include "host/assets.h"
#include "host/context.h"

namespace config {

// The table of the front end's files, compressed at build time (constants of the program).
host::AssetTable asset_table();

// The built-in AppConfig and window "main", the asset provider, the package information, the
// host's permission catalogue with the grant of window "main", and the host bridge script.
// Copies constants only: nothing fails short of memory exhaustion.
host::Context make_context(host::AssetTable assets);

// The grant of window "main", as permission identifiers before resolution.
const std::vector<std::string>& main_window_permissions();

}  // namespace config
