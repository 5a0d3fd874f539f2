// Where the application's packaged resources lie (helpers such as ripgrep, built-in plug-ins).
#pragma once

#include <optional>
#include <string>

namespace halcyra::app {

class App;

// The application's resource directory: HALCYRA_RESOURCE_DIR when set, else the folder of
// the running program when it holds "resources", else the build folder, which the build
// lays out with the packaged helpers (the ripgrep link).
std::optional<std::string> resolve_resource_dir(App& app);

}  // namespace halcyra::app
