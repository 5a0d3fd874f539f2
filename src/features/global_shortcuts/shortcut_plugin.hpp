// The application's global-shortcut plug-in: one platform::GlobalShortcuts per application,
// created on first use and ended with the application.
#pragma once

#include "platform/desktop/global_shortcut.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::global_shortcuts {

platform::GlobalShortcuts& shortcut_plugin(app::App& app);

}  // namespace halcyra::global_shortcuts
