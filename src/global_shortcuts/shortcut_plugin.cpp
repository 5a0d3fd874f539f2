#include "global_shortcuts/shortcut_plugin.hpp"

#include <memory>
#include <mutex>

#include "app/app.hpp"

namespace halcyra::global_shortcuts {

platform::GlobalShortcuts& shortcut_plugin(app::App& app) {
  static std::mutex creation;
  std::lock_guard<std::mutex> lock(creation);
  if (!app.has_state<platform::GlobalShortcuts>())
    app.manage(std::make_shared<platform::GlobalShortcuts>());
  return app.state<platform::GlobalShortcuts>();
}

}  // namespace halcyra::global_shortcuts
