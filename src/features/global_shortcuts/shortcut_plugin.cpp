#include "features/global_shortcuts/shortcut_plugin.hpp"

#include "app/app.hpp"

namespace halcyra::global_shortcuts {

platform::GlobalShortcuts& shortcut_plugin(app::App& app) {
  return app.state_or_make<platform::GlobalShortcuts>();
}

}  // namespace halcyra::global_shortcuts
