#include "app/window_chrome.hpp"

#include "app/app.hpp"
#include "app/log.hpp"

namespace halcyra::app {

void apply_window_chrome(App& app, const std::string& label) {
  if (!app.windows().set_decorations(label, false))
    log::warn("set_decorations(false) failed: window not found: " + label);
}

void apply_window_chrome_to_all(App& app) {
  for (const auto& label : app.windows().labels()) apply_window_chrome(app, label);
}

}  // namespace halcyra::app
