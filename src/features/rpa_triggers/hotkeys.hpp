// Hotkey triggers: a system-wide key combination, registered with the app's global-shortcut
// plug-in, that fires its workflow on every press.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/poison_mutex.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::rpa_triggers {

// "ctrl + shift + r" and "CTRL,SHIFT,R" give "Ctrl+Shift+R": pieces cut at "+", "," and
// blanks, one to four of them, modifier names made canonical, other pieces capitalised.
// "热键不能为空", "热键格式示例：Ctrl+Shift+R".
std::string normalize_hotkey(std::string_view keys);

class HotkeyTriggers {
 public:
  static HotkeyTriggers& of(app::App& app);

  // The workflow id rule, normalisation, the plug-in's parse ("热键格式不合法：…"); a text
  // registered here already is "热键 X 已注册"; the plug-in's refusal "注册热键失败：…".
  void register_trigger(app::App& app, const std::string& workflow_id, const std::string& keys);
  // Unregisters the combination whichever workflow it fires ("解除热键失败：…").
  void unregister_trigger(app::App& app, const std::string& keys);
  // For deletion: the combination released when this list holds it; nothing otherwise (a
  // registration that failed left nothing to release).
  void release_if_registered(app::App& app, const std::string& keys);
  std::vector<std::string> registered();

 private:
  app::PoisonMutex<std::vector<std::string>> registered_;
};

}  // namespace halcyra::rpa_triggers
